/*
 * Turns flat offer records and host status into ordered groups, differences, text and JSON. The
 * listing and the host summaries both go through groupByHost, which settles what counts as one
 * host and in which order hosts appear. Changes are found by comparing keys: Key() for offers, and
 * the groupKey stored in each summary for hosts. Link details show up only if AttachHostLinks has
 * run on the summaries before they are formatted. Text output escapes the strings that come from a
 * trader, while the JSON values hold them unchanged.
 */
#include "OfferRecord.h"

#include <algorithm>
#include <sstream>
#include <tuple>

#include "ToolCommon.h"

namespace TalixOffers {
namespace {

const char* const kHostIdProperty = "Host_ID";
const char* const kHostProperty = "Host";
const char* const kOfferIdProperty = "Offer_ID";
const char* const kNoValue = "-";

// Only A to Z are folded, whatever the locale, so all other bytes must match exactly.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// When the local identifier is unknown, nothing is local. Without the empty test, every offer
// lacking a Host_ID would match it.
bool isLocal(const tOfferRecord& offer, const std::string& localHostId) {
  return !localHostId.empty() && equalsIgnoringCase(offer.Property(kHostIdProperty), localHostId);
}

// Grouping key: the Host_ID, or the Host name for offers without one.
std::string groupKey(const tOfferRecord& offer) {
  const std::string id = offer.Property(kHostIdProperty);
  // The \x01 prefix keeps a host name apart from a Host_ID with the same text, and sorts these
  // groups ahead of printable identifiers.
  return id.empty() ? "\x01" + offer.Property(kHostProperty) : id;
}

// Identifiers compare as text, so Offer_ID "10" comes before "9". Key() comes last so that offers
// alike in the first three fields still get an order that does not depend on how they arrived.
bool displayOrder(const tOfferRecord& a, const tOfferRecord& b) {
  return std::make_tuple(a.type, a.Property(kHostIdProperty), a.Property(kOfferIdProperty),
                         a.Key()) < std::make_tuple(b.type, b.Property(kHostIdProperty),
                                                    b.Property(kOfferIdProperty), b.Key());
}

std::vector<tOfferRecord> sorted(std::vector<tOfferRecord> offers) {
  std::sort(offers.begin(), offers.end(), displayOrder);
  return offers;
}

// groupByHost creates a group only to add an offer to it, so offers is never empty in its result;
// SummariseHosts relies on this when it calls front().
struct tHostGroup {
  std::string hostId;
  std::string host;
  bool local = false;
  std::vector<tOfferRecord> offers;
};

// Local host first, then by Host_ID, then by host name; offers in display order.
std::vector<tHostGroup> groupByHost(const std::vector<tOfferRecord>& offers,
                                    const std::string& localHostId) {
  std::map<std::string, tHostGroup> byKey;
  for (const tOfferRecord& offer : offers) {
    tHostGroup& group = byKey[groupKey(offer)];
    // An empty list marks a group that operator[] has just created. The identifier and the local
    // flag can come from the first offer because later ones share its key.
    if (group.offers.empty()) {
      group.hostId = offer.Property(kHostIdProperty);
      group.local = isLocal(offer, localHostId);
    }
    // The first offer that carries a host name supplies it, even if earlier offers of the group
    // had none.
    if (group.host.empty()) group.host = offer.Property(kHostProperty);
    group.offers.push_back(offer);
  }
  std::vector<tHostGroup> groups;
  for (auto& entry : byKey) {
    entry.second.offers = sorted(std::move(entry.second.offers));
    groups.push_back(std::move(entry.second));
  }
  // The map has already ordered the groups by key. A stable sort moves the local ones to the front
  // and leaves that order intact otherwise.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const tHostGroup& a, const tHostGroup& b) { return a.local && !b.local; });
  return groups;
}

// Every text shown here came from a trader, possibly a hostile host's.
std::string safe(const std::string& text) {
  return TalixTools::EscapeForTerminal(text);
}

std::string orDash(const std::string& text) {
  return text.empty() ? kNoValue : safe(text);
}

nlohmann::json propertiesJson(const tPropertyList& properties) {
  // Starting from an explicit object makes an empty property list print as {} and not null. If a
  // name occurs twice the last value stays, whereas Property() returns the first.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& property : properties) object[property.first] = property.second;
  return object;
}

nlohmann::json hostJson(const tHostSummary& host) {
  return {{"host", host.host}, {"host_id", host.hostId}, {"local", host.local}};
}

nlohmann::json offerJson(const tOfferRecord& offer) {
  return {{"type", offer.type},
          {"offer_id", offer.Property(kOfferIdProperty)},
          {"reference", offer.reference},
          {"properties", propertiesJson(offer.properties)}};
}

}  // namespace

// A missing property and an empty one both give an empty string, so callers cannot tell them
// apart.
std::string tOfferRecord::Property(const std::string& name) const {
  for (const auto& property : properties)
    if (property.first == name) return property.second;
  return std::string();
}

// The key covers the type, the reference and each property in the order received, so a change in
// any value makes a different key.
std::string tOfferRecord::Key() const {
  std::string key = type + '\n' + reference;
  for (const auto& property : properties) key += '\n' + property.first + '=' + property.second;
  return key;
}

// The host argument may be either a Host_ID or a host name, in any ASCII case. An empty one keeps
// all offers.
std::vector<tOfferRecord> FilterByHost(const std::vector<tOfferRecord>& offers,
                                       const std::string& host) {
  if (host.empty()) return offers;
  std::vector<tOfferRecord> kept;
  for (const tOfferRecord& offer : offers)
    if (equalsIgnoringCase(offer.Property(kHostIdProperty), host) ||
        equalsIgnoringCase(offer.Property(kHostProperty), host))
      kept.push_back(offer);
  return kept;
}

tOfferSnapshot MakeSnapshot(const std::vector<tOfferRecord>& offers) {
  tOfferSnapshot snapshot;
  // emplace keeps the first record for a key, so offers identical in every field count as one.
  for (const tOfferRecord& offer : offers) snapshot.emplace(offer.Key(), offer);
  return snapshot;
}

// Because the key includes the properties, an offer with a changed property is reported twice: its
// new form in appeared and its old form in gone.
tOfferDiff DiffSnapshots(const tOfferSnapshot& before, const tOfferSnapshot& after) {
  tOfferDiff diff;
  for (const auto& entry : after)
    if (before.find(entry.first) == before.end()) diff.appeared.push_back(entry.second);
  for (const auto& entry : before)
    if (after.find(entry.first) == after.end()) diff.gone.push_back(entry.second);
  diff.appeared = sorted(std::move(diff.appeared));
  diff.gone = sorted(std::move(diff.gone));
  return diff;
}

std::vector<tHostSummary> SummariseHosts(const std::vector<tOfferRecord>& offers,
                                         const std::string& localHostId) {
  std::vector<tHostSummary> hosts;
  for (const tHostGroup& group : groupByHost(offers, localHostId)) {
    tHostSummary host;
    // Any offer of the group would do here, as they all produce the same key.
    host.key = groupKey(group.offers.front());
    host.hostId = group.hostId;
    host.host = group.host;
    host.local = group.local;
    // The group's offers are sorted by type first.
    for (const tOfferRecord& offer : group.offers) {
      // Equal types are adjacent, so comparing with the last entry is enough. Types A, A, B give
      // A=2 and B=1; an unsorted group would produce repeated entries.
      if (host.offersPerType.empty() || host.offersPerType.back().first != offer.type)
        host.offersPerType.emplace_back(offer.type, 0);
      ++host.offersPerType.back().second;
    }
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// Only keys are compared, so a host whose offer counts or link changed is neither arrived nor
// departed. Both results keep the order of the list they come from.
tHostDiff DiffHosts(const std::vector<tHostSummary>& before,
                    const std::vector<tHostSummary>& after) {
  const auto contains = [](const std::vector<tHostSummary>& hosts, const std::string& key) {
    return std::any_of(hosts.begin(), hosts.end(),
                       [&key](const tHostSummary& host) { return host.key == key; });
  };
  tHostDiff diff;
  for (const tHostSummary& host : after)
    if (!contains(before, host.key)) diff.arrived.push_back(host);
  for (const tHostSummary& host : before)
    if (!contains(after, host.key)) diff.departed.push_back(host);
  return diff;
}

std::string FormatTypesText(const std::vector<tServiceTypeInfo>& types) {
  std::ostringstream out;
  for (const tServiceTypeInfo& type : types)
    out << safe(type.name) << '\t' << safe(type.interfaceId) << '\n';
  return out.str();
}

std::string FormatListText(const std::vector<tOfferRecord>& offers,
                           const std::string& localHostId) {
  std::ostringstream out;
  for (const tHostGroup& group : groupByHost(offers, localHostId)) {
    out << "Host_ID " << orDash(group.hostId) << " (" << orDash(group.host) << ")"
        << (group.local ? " [local]" : "") << '\n';
    for (const tOfferRecord& offer : group.offers) {
      out << "  " << safe(offer.type) << " Offer_ID " << orDash(offer.Property(kOfferIdProperty))
          << '\n';
      for (const auto& property : offer.properties)
        out << "    " << safe(property.first) << " = " << safe(property.second) << '\n';
    }
  }
  return out.str();
}

std::string FormatEventText(char sign, const tOfferRecord& offer, const std::string& localHostId) {
  std::string line = std::string(1, sign) + ' ' + safe(offer.type) + ' ' +
                     orDash(offer.Property(kOfferIdProperty)) + ' ' +
                     orDash(offer.Property(kHostIdProperty)) + ' ' +
                     orDash(offer.Property(kHostProperty));
  if (isLocal(offer, localHostId)) line += " [local]";
  return line;
}

// Keyed by host identifier for AttachHostLinks. Should an identifier occur twice, the later entry
// replaces the earlier one.
std::map<std::string, tHostLink> HostLinksOf(const TalixTools::tServiceStatus& status) {
  std::map<std::string, tHostLink> links;
  for (const TalixTools::tHostStatus& host : status.hosts) {
    if (!host.lastHeardAgeS) continue;  // never heard: nothing to say of its link
    tHostLink link;
    link.relay = host.relay;
    link.lastHeardAgeS = static_cast<std::int64_t>(*host.lastHeardAgeS);
    link.instance = host.instance;
    links[host.hostId] = link;
  }
  return links;
}

void AttachHostLinks(std::vector<tHostSummary>& hosts,
                     const std::map<std::string, tHostLink>& links) {
  for (tHostSummary& host : hosts) {
    // A host known only by name has no identifier to look up and is left without a link. Hosts
    // that are not found keep whatever link they had.
    const auto it = host.hostId.empty() ? links.end() : links.find(host.hostId);
    if (it != links.end()) host.link = it->second;
  }
}

std::string FormatHostsText(const std::vector<tHostSummary>& hosts) {
  std::ostringstream out;
  for (const tHostSummary& host : hosts) {
    out << orDash(host.host) << ' ' << orDash(host.hostId);
    // The parts of a line run from name and identifier through the type counts to the optional
    // link: "alpha 0a1b Printer=2 (direct, heard 5 s ago, instance 3) [local]". An empty relay
    // means the host is heard directly.
    for (const auto& [type, count] : host.offersPerType) out << ' ' << safe(type) << '=' << count;
    if (host.link)
      out << " (" << (host.link->relay.empty() ? "direct" : "via " + safe(host.link->relay))
          << ", heard " << host.link->lastHeardAgeS << " s ago, instance " << host.link->instance
          << ')';
    out << (host.local ? " [local]" : "") << '\n';
  }
  return out.str();
}

std::string FormatHostEventText(char sign, const tHostSummary& host) {
  return std::string(1, sign) + ' ' + orDash(host.hostId) + ' ' + orDash(host.host) +
         (host.local ? " [local]" : "");
}

nlohmann::json TypesJson(const std::vector<tServiceTypeInfo>& types) {
  // An explicit array makes an empty list print as [] and not null, so readers get the same shape
  // in both cases.
  nlohmann::json list = nlohmann::json::array();
  for (const tServiceTypeInfo& type : types) {
    nlohmann::json properties = nlohmann::json::array();
    for (const auto& property : type.properties)
      properties.push_back(
          {{"name", property.name}, {"type", property.valueType}, {"mode", property.mode}});
    list.push_back(
        {{"name", type.name}, {"interface", type.interfaceId}, {"properties", properties}});
  }
  return {{"types", list}};
}

nlohmann::json ListJson(const std::vector<tOfferRecord>& offers, const std::string& localHostId) {
  nlohmann::json hosts = nlohmann::json::array();
  // Shares the grouping of FormatListText, so hosts and offers come in the same order in both
  // outputs. Missing values stay empty strings here and do not become "-".
  for (const tHostGroup& group : groupByHost(offers, localHostId)) {
    nlohmann::json list = nlohmann::json::array();
    for (const tOfferRecord& offer : group.offers) list.push_back(offerJson(offer));
    hosts.push_back({{"host_id", group.hostId},
                     {"host", group.host},
                     {"local", group.local},
                     {"offers", list}});
  }
  return {{"hosts", hosts}};
}

nlohmann::json EventJson(char sign, const tOfferRecord& offer, const std::string& localHostId) {
  // Starts from the object ListJson uses for an offer and adds the host fields, since an event
  // stands alone without an enclosing host entry.
  nlohmann::json event = offerJson(offer);
  event["event"] = std::string(1, sign);
  event["host_id"] = offer.Property(kHostIdProperty);
  event["host"] = offer.Property(kHostProperty);
  event["local"] = isLocal(offer, localHostId);
  return event;
}

nlohmann::json HostsJson(const std::vector<tHostSummary>& hosts, bool withLinks) {
  nlohmann::json list = nlohmann::json::array();
  for (const tHostSummary& host : hosts) {
    nlohmann::json entry = hostJson(host);
    nlohmann::json perType = nlohmann::json::object();
    for (const auto& [type, count] : host.offersPerType) perType[type] = count;
    entry["offers"] = perType;
    // A reader can tell three cases apart: no "link" member when links were not requested, null
    // when this host has no known link, and an object otherwise. Within that object relay is null
    // for a direct link.
    if (withLinks && host.link)
      entry["link"] = {{"direct", host.link->relay.empty()},
                       {"relay", host.link->relay.empty() ? nlohmann::json(nullptr)
                                                          : nlohmann::json(host.link->relay)},
                       {"last_heard_age_s", host.link->lastHeardAgeS},
                       {"instance", host.link->instance}};
    else if (withLinks)
      entry["link"] = nullptr;
    list.push_back(std::move(entry));
  }
  return {{"hosts", list}};
}

nlohmann::json HostEventJson(char sign, const tHostSummary& host) {
  // Carries only the host's identity and the sign, without the offer counts or link that HostsJson
  // adds.
  nlohmann::json event = hostJson(host);
  event["event"] = std::string(1, sign);
  return event;
}

}  // namespace TalixOffers
