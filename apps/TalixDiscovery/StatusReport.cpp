/*
 * Turns one gathered tStatusInput into two texts: StatusJson makes a JSON document, and
 * MetricsText a Prometheus exposition through CPrometheusText. Both only read the input and keep
 * nothing between calls, so two texts made from the same input describe the same moment. The JSON
 * lists each linked host with its details, while the metrics give only the number of hosts. The
 * loops over drop reasons and replication results use the index both for the figure and, cast to
 * the enum, for its name, so the arrays must follow the enum's order.
 */
#include "StatusReport.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "PrometheusText.h"

namespace {

using DiscoveryEngine::kPingDropReasons;
using DiscoveryEngine::kReplicationResults;
using DiscoveryEngine::tPingDrop;
using DiscoveryEngine::tReplicationResult;
using tJson = nlohmann::ordered_json;

// Ages to the millisecond: finer is noise.
double rounded(double seconds) {
  // 1.23456 becomes 1.235.
  return std::round(seconds * 1000.0) / 1000.0;
}

// An age that does not exist yet is written as null, so a reader can tell it from an age of 0.
tJson optionalAge(const std::optional<double>& age) {
  return age ? tJson(rounded(*age)) : tJson(nullptr);
}

const std::string kPrefix = "talix_discovery_";

}  // namespace

// Keys appear in the order they are assigned here, because tJson is the ordered variant. Bytes
// that are not valid UTF-8 are replaced in the dump; the library's default is to throw, and one
// bad identifier would then cost the whole document.
std::string StatusJson(const tStatusInput& input) {
  const tServiceFacts& facts = input.facts;
  const DiscoveryEngine::tEngineFigures& figures = input.figures;
  tJson status;
  status["schema"] = kStatusSchemaVersion;
  status["written_unix"] = rounded(input.writtenUnix);
  status["pid"] = input.pid;
  status["uid"] = input.uid;
  status["state"] = facts.state;
  status["generation"] = figures.generation;
  status["host_id"] = facts.hostID;
  status["host_name"] = facts.hostName;
  status["address"] = facts.address;
  status["link"] = facts.link;
  status["link_hw"] = facts.linkHW;
  status["instance"] = figures.announcedInstance;
  status["trader_ior"] = facts.traderIOR;
  status["last_own_ping_age_s"] = optionalAge(figures.lastOwnPingAgeS);
  status["own_ping_heard_age_s"] = optionalAge(figures.ownPingHeardAgeS);
  // Made an array up front so that no hosts gives [] and not null.
  tJson hosts = tJson::array();
  for (const DiscoveryEngine::tHostStatus& host : input.hosts) {
    tJson entry;
    entry["host_id"] = host.hostID;
    entry["instance"] = host.instance;
    entry["replicated"] = host.replicated;
    entry["last_heard_age_s"] = host.lastHeardAgeS;
    entry["source"] = host.source;
    // An empty relay text becomes null, so the key is present for every host.
    entry["relay"] = host.relay.empty() ? tJson(nullptr) : tJson(host.relay);
    entry["trader"] = host.trader;
    hosts.push_back(std::move(entry));
  }
  status["hosts"] = std::move(hosts);
  tJson drops = tJson::object();
  for (std::size_t i = 0; i < kPingDropReasons; ++i)
    drops[DiscoveryEngine::PingDropName(static_cast<tPingDrop>(i))] = figures.pingsDropped[i];
  status["drops"] = std::move(drops);
  // Identifiers, relay texts and trader hosts come from the network.
  return status.dump(2, ' ', false, tJson::error_handler_t::replace) + "\n";
}

std::string MetricsText(const tStatusInput& input) {
  const DiscoveryEngine::tEngineFigures& f = input.figures;
  // The uid goes in as a common label, so it stands on every sample below and keeps the series of
  // two users' services apart.
  CPrometheusText text(CPrometheusText::tLabels{{"uid", std::to_string(input.uid)}});
  // For families with exactly one sample and no label of its own. It appends to the same text as
  // the direct calls, so it must not be called between a Family and that family's samples.
  auto single = [&text](const std::string& name, const char* type, const std::string& help,
                        double value) {
    text.Family(kPrefix + name, type, help);
    text.Sample(kPrefix + name, {}, value);
  };

  single("hosts_linked", "gauge", "Other hosts in the linked-host table.",
         static_cast<double>(input.hosts.size()));
  // Without a trader the map is empty, and the family then has its header lines but no sample.
  text.Family(kPrefix + "offers_held", "gauge", "Offers in the local trader, by service type.");
  for (const auto& type : input.offersByType)
    text.Sample(kPrefix + "offers_held", {{"type", type.first}}, static_cast<double>(type.second));
  single("pings_received_total", "counter", "Pings received from the discovery group.",
         static_cast<double>(f.pingsReceived));
  text.Family(kPrefix + "pings_dropped_total", "counter", "Pings dropped, by reason.");
  // Reasons with a zero count are written too, so each series exists before its first drop and an
  // increase can be seen from 0.
  for (std::size_t i = 0; i < kPingDropReasons; ++i)
    text.Sample(kPrefix + "pings_dropped_total",
                {{"reason", DiscoveryEngine::PingDropName(static_cast<tPingDrop>(i))}},
                static_cast<double>(f.pingsDropped[i]));
  single("pings_sent_total", "counter", "Pings this host sent.", static_cast<double>(f.pingsSent));
  text.Family(kPrefix + "replications_total", "counter",
              "Replications of a host's offers, by result.");
  for (std::size_t i = 0; i < kReplicationResults; ++i)
    text.Sample(
        kPrefix + "replications_total",
        {{"result", DiscoveryEngine::ReplicationResultName(static_cast<tReplicationResult>(i))}},
        static_cast<double>(f.replications[i]));
  text.Family(kPrefix + "replication_duration_seconds", "histogram",
              "Duration of the replications of a host's offers.");
  // The bounds and counts are copied because Histogram takes vectors. It adds the buckets up
  // itself, so the figures must go in as separate counts per bucket.
  text.Histogram(
      kPrefix + "replication_duration_seconds",
      std::vector<double>(DiscoveryEngine::kReplicationBucketBoundsS.begin(),
                          DiscoveryEngine::kReplicationBucketBoundsS.end()),
      std::vector<std::uint64_t>(f.replicationBuckets.begin(), f.replicationBuckets.end()),
      f.replicationSecondsSum);
  single("hosts_reaped_total", "counter", "Hosts removed after falling silent.",
         static_cast<double>(f.hostsReaped));
  // One Family call serves both directions: the format allows a metric's TYPE line only once, so
  // the two samples differ by label.
  text.Family(kPrefix + "leaving_notices_total", "counter",
              "Leaving notices received from the group and sent by this host.");
  text.Sample(kPrefix + "leaving_notices_total", {{"direction", "received"}},
              static_cast<double>(f.leavingNoticesReceived));
  text.Sample(kPrefix + "leaving_notices_total", {{"direction", "sent"}},
              static_cast<double>(f.leavingNoticesSent));
  single("dead_offers_withdrawn_total", "counter",
         "Local offers withdrawn because their object was gone.",
         static_cast<double>(f.deadOffersWithdrawn));
  single("generation", "gauge", "Generation of the service's ORB, from 1.",
         static_cast<double>(f.generation));
  // Generation 1 gives 0 restarts and generation 4 gives 3; the test keeps generation 0 at 0.
  single("generation_restarts_total", "counter", "Generations started after the first.",
         static_cast<double>(f.generation > 0 ? f.generation - 1 : 0));
  text.Family(kPrefix + "queue_depth", "gauge", "Commands waiting in the engine's queues.");
  text.Sample(kPrefix + "queue_depth", {{"queue", "ping"}}, static_cast<double>(f.pingQueueDepth));
  text.Sample(kPrefix + "queue_depth", {{"queue", "replication"}},
              static_cast<double>(f.replicationQueueDepth));
  // A sample needs a number, so a missing time becomes 0 here, where the JSON's ages use null.
  single("last_own_ping_timestamp_seconds", "gauge",
         "Unix time of the last ping this host sent; 0 before the first.",
         f.lastOwnPingUnix.value_or(0.0));
  return text.Text();
}
