// The status publisher: writes what the service knows about itself and the
// other hosts for the tools and for monitoring, on a thread of its own.
//
//   Start --> write status.json and discovery.prom at once
//   every kStatusPeriodMs: status.json; every kMetricsPeriodMs: discovery.prom
//   (and the copy named by "Discovery/MetricsFile")
//   PublishNow (a generation starts) --> status.json at once
//   Stop --> a last status.json (state as set, normally "stopping"), thread joined
//
// Files go to KoXdg::PrivateRuntimeFolder()/talix (made 0700), each written
// whole (KoFiles::WriteFileAtomically) at mode 0600; the copy at mode 0644
// for a node exporter's textfile collector. A failed write is logged once
// per distinct error of its file and retried at the next period.
#pragma once

#include <Trader/CTrader.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "StatusReport.h"

// How often the status file is written (ms).
constexpr int kStatusPeriodMs = 2000;
// How often the metrics are written (ms).
constexpr int kMetricsPeriodMs = 10000;
// File names in the runtime folder.
constexpr const char* kStatusFileName = "status.json";
constexpr const char* kMetricsFileName = "discovery.prom";

// The folder of the status and metrics files: the private runtime folder's
// "talix", or "" when the user has no private runtime folder.
std::string StatusFolder();

class CStatusPublisher {
 public:
  CStatusPublisher() = default;
  // Stops the thread if it still runs.
  ~CStatusPublisher();
  CStatusPublisher(const CStatusPublisher&) = delete;
  CStatusPublisher& operator=(const CStatusPublisher&) = delete;

  // Starts the thread (once). The facts set before are in the first files.
  void Start();
  // Writes a last status file and joins the thread. Idempotent; any thread
  // but the publisher's.
  void Stop();

  // What the next files say of the service; any thread.
  void SetFacts(const tServiceFacts& facts);
  void SetState(const std::string& state);
  // The generation's trader, for the offers held by type (null: none).
  void SetTrader(std::shared_ptr<Trader::CLocalLookup> trader);
  // Writes the status file now rather than at the next period; any thread.
  void PublishNow();

 private:
  void run();
  // One pass: gathers the input and writes what is due.
  void publish(bool metrics);
  // Writes text to path; logs a failure once per distinct error of that
  // path (the last error per path is kept), and a recovery.
  void write(const std::string& path, const std::string& text, mode_t mode);

  std::mutex mLock;  // guards every member below but mThread and mLastErrors
  std::condition_variable mWake;
  bool mStopRequested = false;
  bool mPublishNow = false;
  tServiceFacts mFacts;
  std::shared_ptr<Trader::CLocalLookup> mTrader;
  std::thread mThread;
  std::map<std::string, std::string> mLastErrors;  // publisher thread only
};
