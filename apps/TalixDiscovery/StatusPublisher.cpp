/*
 * Writes the service's state to files from one background thread. The setters only store facts and
 * the trader under mLock; run() wakes on a due time, PublishNow or Stop and calls publish(), which
 * copies that state, adds the engine's figures and hands each finished text to write(). Gathering
 * and file work happen outside mLock, so a slow disk does not hold up a setter. Stop lets the
 * thread make one last pass, so the final state must be set before it.
 */
#include "StatusPublisher.h"

#include <ace/Log_Msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/CKoRegistry.h"
#include "platform/KoFiles.h"
#include "platform/KoPrefKeys.h"
#include "platform/XdgFolders.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kSharedFileMode = 0644;

double wallClockSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

// The path in "Discovery/MetricsFile", "" when none is set.
std::string metricsCopyPath() {
  CKoRegistry registry;
  return registry.FindStringEntry(KoPrefKeys::kDiscoveryMetricsFile);
}

}  // namespace

std::string StatusFolder() {
  const std::string runtime = KoXdg::PrivateRuntimeFolder();
  return runtime.empty() ? std::string() : runtime + "/talix";
}

CStatusPublisher::~CStatusPublisher() {
  Stop();
}

void CStatusPublisher::Start() {
  std::lock_guard<std::mutex> guard(mLock);
  if (mThread.joinable()) return;
  mStopRequested = false;
  mThread = std::thread([this] { run(); });
}

void CStatusPublisher::Stop() {
  {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mThread.joinable()) return;
    mStopRequested = true;
  }
  mWake.notify_all();
  // mLock must be free here: the thread takes it to see the flag and again in publish(), so
  // joining under it would deadlock.
  mThread.join();
}

void CStatusPublisher::SetFacts(const tServiceFacts& facts) {
  std::lock_guard<std::mutex> guard(mLock);
  mFacts = facts;
}

void CStatusPublisher::SetState(const std::string& state) {
  std::lock_guard<std::mutex> guard(mLock);
  mFacts.state = state;
}

void CStatusPublisher::SetTrader(std::shared_ptr<Trader::CLocalLookup> trader) {
  std::lock_guard<std::mutex> guard(mLock);
  mTrader = std::move(trader);
}

void CStatusPublisher::PublishNow() {
  {
    std::lock_guard<std::mutex> guard(mLock);
    mPublishNow = true;
  }
  mWake.notify_all();
}

void CStatusPublisher::run() {
  using Clock = std::chrono::steady_clock;
  auto nextStatus = Clock::now();
  auto nextMetrics = Clock::now();
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mLock);
      // The flags keep a request that arrives during a pass: the predicate is then already true
      // and the wait returns at once, although nobody was waiting when the notify came.
      mWake.wait_until(lock, std::min(nextStatus, nextMetrics),
                       [this] { return mStopRequested || mPublishNow; });
      stopping = mStopRequested;
      mPublishNow = false;
    }
    const auto now = Clock::now();
    const bool metrics = !stopping && now >= nextMetrics;
    // Only a metrics pass moves this time, while every pass moves the status time. After a first
    // pass at 0 s, a PublishNow at 1.2 s puts the next status at 3.2 s and leaves the metrics due
    // at 10 s.
    if (metrics) nextMetrics = now + std::chrono::milliseconds(kMetricsPeriodMs);
    nextStatus = now + std::chrono::milliseconds(kStatusPeriodMs);
    try {
      // An exception leaving the thread function would end the process, so a failed pass is logged
      // and the loop goes on.
      publish(metrics);
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("Discovery: status not published (%C)\n"), e.what()));
    }
    if (stopping) return;
  }
}

void CStatusPublisher::publish(bool metrics) {
  tStatusInput input;
  std::shared_ptr<Trader::CLocalLookup> trader;
  {
    std::lock_guard<std::mutex> guard(mLock);
    input.facts = mFacts;
    // The shared pointer keeps this trader alive for the whole pass, even if SetTrader replaces it
    // meanwhile.
    trader = mTrader;
  }
  input.figures = DiscoveryEngine::ReadFigures();
  input.hosts = DiscoveryEngine::LinkedHosts();
  if (trader) input.offersByType = trader->offer_counts_by_type();
  input.writtenUnix = wallClockSeconds();
  input.pid = ::getpid();
  input.uid = ::getuid();

  const std::string folder = StatusFolder();
  if (folder.empty()) {
    write("", "", 0);  // logs the missing folder once
  } else {
    // The folder normally exists after the first pass, and its mode is then left as it is.
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Discovery: cannot make %C: %C\n"), folder.c_str(),
                 std::strerror(errno)));
    write(folder + "/" + kStatusFileName, StatusJson(input), kPrivateFileMode);
  }
  if (!metrics) return;
  const std::string text = MetricsText(input);
  if (!folder.empty()) write(folder + "/" + kMetricsFileName, text, kPrivateFileMode);
  const std::string copy = metricsCopyPath();
  if (copy.empty()) return;
  if (copy[0] != '/') {
    write(copy, "", 0);  // logs the relative path once
    return;
  }
  write(copy, text, kSharedFileMode);
}

void CStatusPublisher::write(const std::string& path, const std::string& text, mode_t mode) {
  std::string error;
  // Both checks come before any file access, so a caller can pass a bad path with empty text and
  // mode 0 just to have it logged.
  if (path.empty())
    error = "no private runtime folder: the status and metrics files are not written";
  else if (path[0] != '/')
    error = "Discovery/MetricsFile is not an absolute path: " + path;
  else
    error = KoFiles::WriteFileAtomically(path, text, mode);
  // A new path starts with an empty last error, so a first success logs nothing. The same error
  // twice and then a success give one warning, silence and one recovery line.
  std::string& last = mLastErrors[path];
  if (error == last) return;
  if (!error.empty())
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Discovery: %C\n"), error.c_str()));
  else
    ACE_DEBUG((LM_INFO, ACE_TEXT("Discovery: %C written again\n"), path.c_str()));
  last = error;
}
