/*
 * Turns a tViewSnapshot into HTML, as separate fragments and as the whole page built from them.
 * The web server sends the same fragments in its events, so the first load and later updates share
 * one markup. HostRows() does the real work, merging the status file, heard pings and offers into
 * one row per host. Text from the snapshot passes through HtmlText(), directly or by way of
 * cell(), before it enters the markup. The functions keep no state between calls.
 */
#include "PageRender.h"

#include <time.h>

#include <cmath>
#include <map>
#include <sstream>

#include "ToolText.h"

namespace TalixWeb {
namespace {

using TalixOffers::tOfferRecord;

// Strip entries the page shows; the rest stay in /api/log.
constexpr size_t kStripShown = 100;

std::string ageText(double seconds) {
  // Clocks that disagree could give a negative age; it is shown as zero.
  if (seconds < 0) seconds = 0;
  std::ostringstream out;
  // One decimal below ten seconds, none above: 4.25 keeps a decimal, 42.3 becomes "42 s ago".
  out.precision(seconds < 10 ? 1 : 0);
  out << std::fixed << seconds << " s ago";
  return out.str();
}

std::string clockText(double unixTime) {
  const time_t whole = static_cast<time_t>(unixTime);
  struct tm local {};
  // The reentrant form is needed because several pool threads may render at once. The time is in
  // the server's time zone, not the browser's.
  localtime_r(&whole, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string cell(const std::string& text) {
  return "<td>" + (text.empty() ? std::string("-") : HtmlText(text)) + "</td>";
}

// Creates the row at first mention, so each source can add to it in turn. References into a
// std::map stay valid while other rows are added.
tHostRow& rowFor(std::map<std::string, tHostRow>& rows, const std::string& hostId) {
  tHostRow& row = rows[hostId];
  row.hostId = hostId;
  return row;
}

std::string pathOf(const std::string& relay) {
  return relay.empty() ? "direct" : "relay " + relay;
}

}  // namespace

std::string HtmlText(std::string_view text) {
  // Terminal escaping comes first and the markup characters of its result are replaced after it,
  // so whatever it inserts is encoded too. Quotes are covered as well, which lets the result stand
  // inside attribute values such as data-host-id.
  const std::string shown = TalixTools::EscapeForTerminal(text);
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Sources are merged in order of precedence: the service's status, then pings heard here, then
// offers. Later sources mostly fill what earlier ones left empty.
std::vector<tHostRow> HostRows(const tViewSnapshot& view) {
  std::map<std::string, tHostRow> rows;
  const bool present = view.status.record.has_value();
  // Both branches yield a temporary, a copy of the record or an empty status, and the reference
  // keeps it alive to the end of the function. The loop over status.hosts thus needs no test for a
  // missing record.
  const TalixTools::tServiceStatus& status =
      present ? *view.status.record : TalixTools::tServiceStatus();
  // The file's ages were true when it was written.
  const double sinceWritten = present ? std::max(0.0, view.nowUnix - status.writtenUnix) : 0.0;
  const std::string localId = LocalHostId(view);
  if (present && !status.hostId.empty()) {
    tHostRow& row = rowFor(rows, status.hostId);
    row.name = status.hostName;
    row.address = status.address;
    row.instance = std::to_string(status.instance);
    // An age of 2 seconds in a file written 3 seconds ago is shown as "5.0 s ago".
    if (status.ownPingHeardAgeS) row.lastHeard = ageText(*status.ownPingHeardAgeS + sinceWritten);
  } else if (!localId.empty()) {
    // Without an identifier from the service, this host still gets a row, under the name the tools
    // found.
    rowFor(rows, localId).name = view.ownHostName;
  }
  for (const TalixTools::tHostStatus& host : status.hosts) {
    tHostRow& row = rowFor(rows, host.hostId);
    row.address = host.source;
    // A host not yet marked as replicated is shown as copying.
    row.instance = std::to_string(host.instance) + (host.replicated ? "" : " (copying)");
    if (host.lastHeardAgeS) row.lastHeard = ageText(*host.lastHeardAgeS + sinceWritten);
    row.path = pathOf(host.relay);
  }
  for (const auto& [heard, age] : view.heard) {
    tHostRow& row = rowFor(rows, heard.hostId);
    // An address or an age already in the row means the service reported this host. Otherwise the
    // ping fills it in, as for this host when there is no status file.
    if (!row.address.empty() || !row.lastHeard.empty()) continue;  // the service's view wins
    row.address = heard.source;
    row.instance = std::to_string(heard.instance);
    row.lastHeard = ageText(age);
    row.path = pathOf(heard.relay);
  }
  for (const TalixOffers::tHostSummary& summary :
       TalixOffers::SummariseHosts(view.offers, localId)) {
    // An offer can add a row for a host that neither the service nor a ping has mentioned; its
    // name then comes from the offer summary.
    tHostRow& row = rowFor(rows, summary.key);
    if (row.name.empty()) row.name = summary.host;
    for (const auto& [type, count] : summary.offersPerType)
      row.offers += (row.offers.empty() ? "" : " ") + type + "=" + std::to_string(count);
  }
  // Done last so that "this host" replaces the path set when our own pings were heard.
  if (!localId.empty()) {
    tHostRow& row = rowFor(rows, localId);
    row.local = true;
    row.path = "this host";
  }
  // Two passes put the local host first and leave the rest in the map's order, sorted by
  // identifier.
  std::vector<tHostRow> ordered;
  for (auto& entry : rows)
    if (entry.second.local) ordered.push_back(entry.second);
  for (auto& entry : rows)
    if (!entry.second.local) ordered.push_back(entry.second);
  return ordered;
}

std::string RenderSummary(const tViewSnapshot& view) {
  std::ostringstream out;
  // This problem and the trader's below are independent, so both paragraphs can appear.
  if (!view.status.record) {
    out << "<p class=\"problem\">The discovery service publishes no status here ("
        << HtmlText(view.status.error) << ").</p>";
  } else {
    const TalixTools::tServiceStatus& status = *view.status.record;
    out << "<p>This host <b>" << HtmlText(status.hostName) << "</b> <code>"
        << HtmlText(status.hostId) << "</code> on "
        << HtmlText(status.link.empty() ? "-" : status.link) << " "
        << HtmlText(status.address.empty() ? "(no address)" : status.address) << ", service "
        << HtmlText(status.state) << ", generation " << status.generation << ", status written "
        << ageText(view.nowUnix - status.writtenUnix) << ".</p>";
  }
  if (!view.traderKnown)
    out << "<p class=\"problem\">No offers: " << HtmlText(view.traderProblem) << ".</p>";
  return out.str();
}

std::string RenderHostRows(const tViewSnapshot& view) {
  std::ostringstream out;
  for (const tHostRow& row : HostRows(view)) {
    out << "<tr data-host-id=\"" << HtmlText(row.hostId) << "\""
        << (row.local ? " class=\"local\"" : "") << ">" << cell(row.name) << cell(row.hostId)
        << cell(row.address) << cell(row.offers) << cell(row.instance) << cell(row.lastHeard)
        << cell(row.path) << "</tr>";
  }
  return out.str();
}

std::string RenderOffers(const tViewSnapshot& view) {
  // Holds pointers into view.offers, which stay valid because the view outlives this call; the map
  // also sorts the sections by type.
  std::map<std::string, std::vector<const tOfferRecord*>> byType;
  for (const tOfferRecord& offer : view.offers) byType[offer.type].push_back(&offer);
  if (byType.empty()) return "<p>No offers.</p>";
  std::ostringstream out;
  for (const auto& [type, offers] : byType) {
    out << "<section class=\"type\"><h3>" << HtmlText(type) << " <small>(" << offers.size()
        << ")</small></h3><table><thead><tr><th>Host</th><th>Identifier</th><th>Offer</th>"
           "<th>Properties</th></tr></thead><tbody>";
    for (const tOfferRecord* offer : offers) {
      out << "<tr>" << cell(offer->Property("Host")) << cell(offer->Property("Host_ID"))
          << cell(offer->Property("Offer_ID")) << "<td><ul class=\"props\">";
      for (const auto& [name, value] : offer->properties) {
        // These three already have columns of their own.
        if (name == "Host" || name == "Host_ID" || name == "Offer_ID") continue;
        out << "<li><span>" << HtmlText(name) << "</span> " << HtmlText(value) << "</li>";
      }
      out << "</ul></td></tr>";
    }
    out << "</tbody></table></section>";
  }
  return out.str();
}

std::string RenderStripEntry(const tStripEntry& entry) {
  std::ostringstream out;
  const std::string time = "<time>" + clockText(entry.unixTime) + "</time> ";
  switch (entry.kind) {
    case tStripEntry::tKind::kArrived:
      out << "<li class=\"arrived\">" << time << "<b>+</b> " << HtmlText(entry.hostId)
          << " heard from " << HtmlText(entry.detail) << "</li>";
      break;
    case tStripEntry::tKind::kLeft:
      out << "<li class=\"left\">" << time << "<b>-</b> " << HtmlText(entry.hostId)
          << " left (leaving notice)</li>";
      break;
    case tStripEntry::tKind::kSilent:
      // The 30 is plain text and has to follow kSilentAfter if that changes.
      out << "<li class=\"left\">" << time << "<b>-</b> " << HtmlText(entry.hostId)
          << " silent for 30 s</li>";
      break;
    case tStripEntry::tKind::kLog: {
      // A field that is missing or not a string gives empty text; without the type test, a number
      // here would make get() throw and fail the whole page or stream piece.
      const auto text = [&](const char* name) {
        const auto it = entry.record.find(name);
        return it != entry.record.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      out << "<li class=\"log sev-" << HtmlText(text("severity_name")) << "\">" << time << "<b>"
          << HtmlText(text("severity_name")) << "</b> " << HtmlText(text("host")) << " "
          << HtmlText(text("component")) << ": " << HtmlText(text("text")) << "</li>";
      break;
    }
  }
  return out.str();
}

std::string RenderStrip(const tViewSnapshot& view) {
  std::string out;
  size_t shown = 0;
  // Walks backwards, so the newest entry comes first and the older ones beyond kStripShown are
  // left out.
  for (auto it = view.strip.rbegin(); it != view.strip.rend() && shown < kStripShown; ++it, ++shown)
    out += RenderStripEntry(*it);
  return out;
}

// The elements with ids summary, hosts-body, offers and strip hold the very fragments the events
// carry, so the page is complete before its script connects. Their markup has to stay in step with
// those events.
std::string RenderPage(const tViewSnapshot& view) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Talix network</title><link rel=\"stylesheet\" href=\"/assets/talix-web.css\">"
         "<script src=\"/assets/talix-web.js\" defer></script></head><body>"
         "<header><h1>Talix network</h1><span id=\"live\">as of "
      << clockText(view.nowUnix)
      << "</span></header><noscript><p>Without JavaScript this page does not update: reload "
         "it.</p></noscript><div id=\"summary\">"
      << RenderSummary(view)
      << "</div><main><section id=\"hosts-section\"><h2>Hosts</h2><table id=\"hosts\"><thead><tr>"
         "<th>Name</th><th>Identifier</th><th>Address</th><th>Offers</th><th>Instance</th>"
         "<th>Last heard</th><th>Path</th></tr></thead><tbody id=\"hosts-body\">"
      << RenderHostRows(view)
      << "</tbody></table></section><section id=\"offers-section\"><h2>Offers by type</h2>"
         "<div id=\"offers\">"
      << RenderOffers(view) << "</div></section></main><aside><h2>Live</h2><ul id=\"strip\">"
      << RenderStrip(view) << "</ul></aside></body></html>\n";
  return out.str();
}

}  // namespace TalixWeb
