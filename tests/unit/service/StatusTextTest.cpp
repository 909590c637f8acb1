/*
 * Compares the service's published texts with exact expected output. The first tests drive
 * CPrometheusText directly; the later ones pass the same sampleInput() to StatusJson and
 * MetricsText, so one set of facts is checked in both forms. A change to sampleInput() can
 * therefore break the expectations of both.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "PrometheusText.h"
#include "StatusReport.h"

namespace {

using DiscoveryEngine::tHostStatus;

TEST(PrometheusTextTest, ValuesAndLabelValuesAreWrittenAsTheFormatReadsThem) {
  // Finite values come out with just enough digits to read back as the same double: 0.1 stays 0.1,
  // but 0.1 + 0.2 is a different double and needs 17 digits.
  const struct {
    double value;
    const char* text;
  } values[] = {
      {0, "0"},
      {42, "42"},
      {1766022000.125, "1766022000.125"},
      {0.1, "0.1"},
      {-3.5, "-3.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {1e300, "1e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : values) EXPECT_EQ(CPrometheusText::FormatValue(c.value), c.text) << c.text;
  EXPECT_EQ(CPrometheusText::EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

TEST(PrometheusTextTest, SamplesCarryTheCommonLabelsFirstAndHistogramsAddUp) {
  CPrometheusText text(CPrometheusText::tLabels{{"uid", "1000"}});
  text.Family("t_total", "counter", "Things.");
  text.Sample("t_total", {{"type", "a\"b"}}, 3);
  text.Family("d_seconds", "histogram", "Durations.");
  // The three counts are per bucket, the last for values above the highest bound, while the text
  // is cumulative: 2, then 2 + 0 = 2, then 2 + 0 + 1 = 3 under +Inf, which is also the _count
  // line.
  text.Histogram("d_seconds", {0.1, 1}, {2, 0, 1}, 2.5);
  EXPECT_EQ(text.Text(),
            "# HELP t_total Things.\n"
            "# TYPE t_total counter\n"
            "t_total{uid=\"1000\",type=\"a\\\"b\"} 3\n"
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{uid=\"1000\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{uid=\"1000\",le=\"1\"} 2\n"
            "d_seconds_bucket{uid=\"1000\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{uid=\"1000\"} 2.5\n"
            "d_seconds_count{uid=\"1000\"} 3\n");
}

tStatusInput sampleInput() {
  // Fields not set here keep their defaults, and the tests rely on some of them, such as the last
  // own ping that JSON writes as null and the metrics as 0.
  tStatusInput input;
  input.facts.state = "serving";
  input.facts.hostID = "00-1b-63-aa-bb-cc";
  input.facts.address = "10.0.0.1";
  input.pid = 4242;
  input.uid = 1000;
  input.writtenUnix = 1766022000.1234;
  input.figures.generation = 3;
  input.figures.announcedInstance = 17;
  input.figures.ownPingHeardAgeS = 1.4;
  input.figures.pingsDropped[0] = 5;
  tHostStatus direct;
  direct.hostID = "00-1b-63-11-22-33";
  direct.instance = 5;
  direct.replicated = true;
  direct.lastHeardAgeS = 2;
  direct.source = "10.0.0.2";
  direct.trader = "10.0.0.2:2809";
  tHostStatus relayed = direct;
  relayed.hostID = "00-1b-63-44-55-\xff\xfe";  // not UTF-8, from the network
  relayed.source = "10.0.0.10";
  relayed.relay = "10.1.0.10:4244";
  input.hosts = {direct, relayed};
  input.offersByType = {{"Talix_Varos", 2}};
  return input;
}

TEST(StatusJsonTest, NamesEachHostsRelayOrNullAndSurvivesTextThatIsNotUtf8) {
  const nlohmann::json status = nlohmann::json::parse(StatusJson(sampleInput()));
  EXPECT_EQ(status["schema"], 1);
  EXPECT_EQ(status["state"], "serving");
  EXPECT_EQ(status["generation"], 3);
  EXPECT_EQ(status["instance"], 17);
  // Written to the millisecond: .1234 in the input comes out as .123.
  EXPECT_DOUBLE_EQ(status["written_unix"].get<double>(), 1766022000.123);
  EXPECT_TRUE(status["last_own_ping_age_s"].is_null());
  EXPECT_DOUBLE_EQ(status["own_ping_heard_age_s"].get<double>(), 1.4);
  ASSERT_EQ(status["hosts"].size(), 2u);
  EXPECT_TRUE(status["hosts"][0]["relay"].is_null());
  EXPECT_EQ(status["hosts"][0]["trader"], "10.0.0.2:2809");
  EXPECT_EQ(status["hosts"][0]["last_heard_age_s"], 2);
  EXPECT_EQ(status["hosts"][1]["relay"], "10.1.0.10:4244");
  // Each of the two invalid bytes is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(status["hosts"][1]["host_id"], "00-1b-63-44-55-\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(status["drops"]["oversized"], 5);
  // One entry per reason, so reasons without a drop are written too.
  EXPECT_EQ(status["drops"].size(), DiscoveryEngine::kPingDropReasons);
}

TEST(MetricsTextTest, EveryFamilyIsThereWithTheUidLabel) {
  const std::string text = MetricsText(sampleInput());
  // Generation 3 means two restarts, since the first generation is not one. The newline ends each
  // value, so an expected 2 cannot match 25.
  for (const char* line : {
           "talix_discovery_hosts_linked{uid=\"1000\"} 2\n",
           "talix_discovery_offers_held{uid=\"1000\",type=\"Talix_Varos\"} 2\n",
           "talix_discovery_pings_dropped_total{uid=\"1000\",reason=\"oversized\"} 5\n",
           "talix_discovery_replication_duration_seconds_count{uid=\"1000\"} 0\n",
           "talix_discovery_generation{uid=\"1000\"} 3\n",
           "talix_discovery_generation_restarts_total{uid=\"1000\"} 2\n",
           "talix_discovery_queue_depth{uid=\"1000\",queue=\"replication\"} 0\n",
           "talix_discovery_last_own_ping_timestamp_seconds{uid=\"1000\"} 0\n",
           "talix_discovery_leaving_notices_total{uid=\"1000\",direction=\"sent\"} 0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

}  // namespace
