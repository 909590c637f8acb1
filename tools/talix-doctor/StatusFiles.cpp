/*
 * Reads the JSON texts of the service and the relay into plain records. Both parsers first pass
 * through open, which rejects text that is no object of the known schema, then pick fields one by
 * one with typed helpers that turn a missing or mistyped field into a default. Each fills a local
 * record and moves it to the caller's only at the end.
 */
#include "StatusFiles.h"

#include <nlohmann/json.hpp>

namespace TalixDoctor {
namespace {

using nlohmann::json;

// A field read with the type it must have; anything else reads as absent.
std::string text(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The optional keeps a missing age apart from an age of 0 s. Integers are accepted too: 3 reads as
// 3.0.
std::optional<double> number(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A number written with a fraction reads as absent, even 3.0; the caller chooses the value that
// stands for absent.
long long integer(const json& object, const char* name, long long absent) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : absent;
}

// The JSON parser stores non-negative integers as unsigned, so 5 is taken while -5 and 5.0 read as
// 0.
unsigned long long count(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_unsigned() ? it->get<unsigned long long>() : 0;
}

bool flag(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::map<std::string, unsigned long long> counts(const json& object, const char* name) {
  std::map<std::string, unsigned long long> out;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return out;
  // A value of the wrong type drops only its own key; the other counters are kept.
  for (const auto& [key, value] : it->items())
    if (value.is_number_unsigned()) out[key] = value.get<unsigned long long>();
  return out;
}

// The array field's objects; other elements are skipped.
std::vector<const json*> objects(const json& object, const char* name) {
  std::vector<const json*> out;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& element : *it)
    if (element.is_object()) out.push_back(&element);
  return out;
}

// The document's top object when it is one of the known schema.
bool open(const std::string& textIn, json& document, std::string& error) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is
  // tested next.
  document = json::parse(textIn, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = "not a JSON object";
    return false;
  }
  // A missing or non-integer schema becomes -1, and the error then says "schema -1 is not the
  // known schema 1".
  const long long schema = integer(document, "schema", -1);
  if (schema != kStatusSchema) {
    error = "schema " + std::to_string(schema) + " is not the known schema " +
            std::to_string(kStatusSchema);
    return false;
  }
  return true;
}

}  // namespace

bool ParseServiceStatus(const std::string& textIn, tServiceStatus& out, std::string& error) {
  json d;
  if (!open(textIn, d, error)) return false;
  tServiceStatus s;
  s.writtenUnix = number(d, "written_unix").value_or(0);
  s.pid = integer(d, "pid", 0);
  // Absent is -1 here because 0 is a real uid, that of root.
  s.uid = integer(d, "uid", -1);
  s.state = text(d, "state");
  s.generation = integer(d, "generation", 0);
  s.hostId = text(d, "host_id");
  s.hostName = text(d, "host_name");
  s.address = text(d, "address");
  s.link = text(d, "link");
  s.linkHw = text(d, "link_hw");
  s.traderIor = text(d, "trader_ior");
  s.lastOwnPingAgeS = number(d, "last_own_ping_age_s");
  s.ownPingHeardAgeS = number(d, "own_ping_heard_age_s");
  // h points into d, which lives until the function returns. A host lacking some fields is still
  // listed, with defaults in their place.
  for (const json* h : objects(d, "hosts")) {
    tHostStatus host;
    host.hostId = text(*h, "host_id");
    host.instance = integer(*h, "instance", 0);
    host.replicated = flag(*h, "replicated");
    host.lastHeardAgeS = number(*h, "last_heard_age_s");
    host.source = text(*h, "source");
    host.relay = text(*h, "relay");
    host.trader = text(*h, "trader");
    s.hosts.push_back(std::move(host));
  }
  s.drops = counts(d, "drops");
  out = std::move(s);
  return true;
}

bool ParseRelayStatus(const std::string& textIn, tRelayStatus& out, std::string& error) {
  json d;
  if (!open(textIn, d, error)) return false;
  tRelayStatus r;
  r.writtenUnix = number(d, "written_unix").value_or(0);
  r.pid = integer(d, "pid", 0);
  r.listen = text(d, "listen");
  r.runningS = number(d, "running_s");
  for (const json* p : objects(d, "peers")) {
    tPeerStatus peer;
    peer.peer = text(*p, "peer");
    peer.lastHeardAgeS = number(*p, "last_heard_age_s");
    peer.sent = count(*p, "sent");
    peer.received = count(*p, "received");
    r.peers.push_back(std::move(peer));
  }
  // The two totals sit one level deeper than the other fields; without that object they keep their
  // 0.
  const auto carried = d.find("carried");
  if (carried != d.end() && carried->is_object()) {
    r.toPeers = count(*carried, "to_peers");
    r.fromPeers = count(*carried, "from_peers");
  }
  r.dropped = counts(d, "dropped");
  out = std::move(r);
  return true;
}

}  // namespace TalixDoctor
