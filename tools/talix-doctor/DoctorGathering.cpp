/*
 * Fills one tDoctorFacts record by asking this host about itself, one helper per source, and
 * judges nothing. GatherFacts runs the helpers in an order that matters: the preference and the
 * link survey pick the interface to listen on, and the pings heard then add to the trader
 * endpoints that are connected to. A source that fails shows in the record as a default value, an
 * empty optional or an error text.
 */
#include "DoctorGathering.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <omniORB4/CORBA.h>

#include "CPingListener.h"
#include "DoctorChecks.h"
#include "ToolCommon.h"
#include "net/KoNetUtils.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/CLocalName.h"
#include "platform/KoPrefKeys.h"
#include "platform/XdgFolders.h"

namespace TalixDoctor {
namespace {

// The kernel cuts a process's comm name to 15 characters, so a longer name here would never match;
// this one has 14.
const char* const kServiceName = "TalixDiscovery";  // process name and single-instance name
const char* const kRelayProgram = "talix-relay";
const char* const kListenerPoaName = "TalixDoctorPOA";
const char* const kIgmpPath = "/proc/net/igmp";
// Larger files are not the service's: left unread.
constexpr unsigned kLocalTraderTimeoutMs = 2500;

// An unreadable file gives an empty string, so a process that ends during the scan simply fails
// the name comparison.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// readlink writes no terminating zero, so the string is built from the returned length. Empty
// stands for failure.
std::string linkTarget(const std::string& path) {
  char target[256];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Processes of the effective user in this network namespace named name.
std::vector<long> processesNamed(const std::string& name, bool& known) {
  std::vector<long> pids;
  const std::string ownNamespace = linkTarget("/proc/self/ns/net");
  DIR* proc = ::opendir("/proc");
  // Two failed link reads would compare equal as empty strings, so without its own namespace the
  // scan reports unknown rather than an empty list.
  known = proc != nullptr && !ownNamespace.empty();
  if (!known) {
    if (proc) ::closedir(proc);
    return pids;
  }
  const long self = static_cast<long>(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only wholly numeric names are processes: "4711" passes, "self" parses to 0 and is skipped.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    struct stat st;
    // A process may end after readdir returned it; the failed stat skips it.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (firstLine(base + "/comm") != name) continue;
    if (linkTarget(base + "/ns/net") != ownNamespace) continue;
    pids.push_back(pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The name is compared because pids are reused: a dead program's number may now belong to another
// one.
bool processRuns(long long pid, const std::string& name) {
  return pid > 0 && firstLine("/proc/" + std::to_string(pid) + "/comm") == name;
}

// When the store is missing, readable keeps its default of true, so exists has to be looked at
// first.
tStoreFacts storeFacts() {
  tStoreFacts s;
  s.path = CKoRegistry::UserStorePath();
  struct stat st;
  if (s.path.empty() || ::stat(s.path.c_str(), &st) != 0) return s;
  s.exists = true;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
  // 0600.
  s.mode = st.st_mode & 07777;
  s.ownerUid = static_cast<long>(st.st_uid);
  CKoRegistry::tEntries entries;
  s.readable = ::access(s.path.c_str(), R_OK) == 0 && CKoRegistry::ListEntries(entries) == 0;
  return s;
}

tTraderProbe probeLocalTrader(CORBA::ORB_ptr orb) {
  tTraderProbe probe;
  probe.probed = true;
  const std::string ior = CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR);
  probe.referenceSet = !ior.empty();
  // No error is set here, which keeps "no reference" apart from "a reference that does not
  // answer".
  if (!probe.referenceSet) return probe;
  try {
    // Decoding a reference usually contacts nobody; the _non_existent request below is what
    // reaches the trader, so a dead one ends in the SystemException branch.
    CORBA::Object_var object = orb->string_to_object(ior.c_str());
    if (CORBA::is_nil(object)) {
      probe.error = "the reference is nil";
    } else if (object->_non_existent()) {
      probe.error = "the trader object does not exist";
    } else {
      probe.answered = true;
    }
  } catch (const CORBA::SystemException& ex) {
    probe.error = TalixTools::DescribeException(ex);
  } catch (const CORBA::Exception& ex) {
    probe.error = ex._name();
  }
  return probe;
}

void listen(CORBA::ORB_ptr orb, double seconds, const std::string& interfaceAddress,
            tListenFacts& heard) {
  if (seconds <= 0) return;
  TalixTools::tDiscoveryGroup group;
  group.address = KoNetUtils::GetMulticastAddrDiscovery();
  group.port = KoNetUtils::GetMulticastAddrDiscoveryPort();
  group.interfaceAddress = interfaceAddress;
  std::mutex lock;  // guards pings against the listener's thread
  // Declared outside the try block, like the lock, so that both outlive the listener whose
  // callback writes to them by reference.
  std::vector<tHeardPing> pings;
  try {
    TalixTools::CPingListener listener(
        orb, group, kListenerPoaName,
        [&](const TalixTools::tHeardPing& ping, CosTrading::Lookup_ptr) {
          std::lock_guard<std::mutex> guard(lock);
          // A ping's texts are the sender's to choose: kept short.
          const auto cut = [](const std::string& text) { return text.substr(0, kMaxHeardText); };
          if (pings.size() < kMaxHeardPings)
            pings.push_back(
                {cut(ping.hostId), cut(ping.source), cut(ping.relay), cut(ping.trader)});
          return false;
        });
    listener.Wait(static_cast<unsigned>(seconds * 1000));
  } catch (const CORBA::SystemException& ex) {
    // heard.seconds stays 0 on this path, so silence after a failed listening is not taken for a
    // silent network.
    heard.error = "cannot listen on the discovery group: " + TalixTools::DescribeException(ex);
    return;
  }
  std::lock_guard<std::mutex> guard(lock);
  heard.seconds = seconds;
  heard.pings = std::move(pings);
}

// Connects to every "a.b.c.d:port" endpoint at once; true for those that
// accepted within the timeout. Endpoints that are no dotted address stay out.
std::map<std::string, bool> probeEndpoints(const std::vector<std::string>& endpoints) {
  std::map<std::string, bool> answers;
  struct tProbe {
    std::string endpoint;
    int fd;
  };
  std::vector<tProbe> probes;
  for (const auto& endpoint : endpoints) {
    // The cap counts connects still under way; endpoints skipped or decided at once take no place.
    if (probes.size() >= kMaxProbedTraders) break;
    const auto colon = endpoint.rfind(':');
    long long port = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos ||
        !TalixTools::ParseInteger(endpoint.substr(colon + 1), 1, 65535, port) ||
        inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr) != 1)
      continue;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Non-blocking, so the waits overlap: 64 silent hosts cost one timeout together, not 64 in a
    // row.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc == 0) {
      answers[endpoint] = true;
      ::close(fd);
    } else if (errno == EINPROGRESS) {
      probes.push_back({endpoint, fd});
    } else {
      answers[endpoint] = false;
      ::close(fd);
    }
  }
  // One deadline serves the whole batch, and each poll gets what is left of it: with 900 ms used,
  // the next waits at most 1600.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kTraderProbeTimeoutMs);
  while (!probes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    std::vector<pollfd> fds;
    for (const auto& p : probes) fds.push_back({p.fd, POLLOUT, 0});
    // After an interrupted poll every revents is still 0, so all probes move to pending and the
    // loop goes on with the remaining time.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    std::vector<tProbe> pending;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (fds[i].revents == 0) {
        pending.push_back(probes[i]);
        continue;
      }
      // A reported event means that the connect has ended, not that it worked: SO_ERROR is 0 after
      // success and, for example, ECONNREFUSED after a refusal.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(probes[i].fd, SOL_SOCKET, SO_ERROR, &error, &size);
      answers[probes[i].endpoint] = error == 0;
      ::close(probes[i].fd);
    }
    probes.swap(pending);
  }
  for (const auto& p : probes) {
    answers[p.endpoint] = false;  // no answer within the timeout
    ::close(p.fd);
  }
  return answers;
}

}  // namespace

tDoctorFacts GatherFacts(CORBA::ORB_ptr orb, double listenSeconds) {
  tDoctorFacts f;
  f.uid = static_cast<long>(::geteuid());
  // Taken before the listening, so that the seconds spent there do not add to the age of the
  // service status read just below.
  f.nowUnix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  f.localHostId = KoPorting::GetLocalHostUniqueID();

  f.processes.servicePids = processesNamed(kServiceName, f.processes.known);
  f.processes.nameRegistered = KoPorting::CLocalName::IsRegistered(kServiceName);
  f.status = TalixTools::ReadServiceStatus();
  f.store = storeFacts();

  CKoRegistry registry;
  f.chosenLinkHw = registry.FindStringEntry(KoPrefKeys::kDiscoveryMulticastInterface);
  f.relayPeersPreference = registry.FindStringEntry(KoPrefKeys::kDiscoveryRelayPeers);
  f.groupAddress = KoNetUtils::GetMulticastAddrDiscovery();
  f.linksKnown = KoPorting::GetLinkSurvey(f.links) == 0;

  // Read before listening: the doctor's own join must not hide a missing one.
  std::string igmp;
  std::string problem;
  // On failure the optional stays empty, which differs from a readable list that lacks the group.
  if (TalixTools::ReadSmallFile(kIgmpPath, TalixTools::kMaxStatusFileBytes, igmp, problem))
    f.igmp = igmp;

  f.localTrader = probeLocalTrader(orb);

  std::string interfaceAddress;
  // With no chosen link, or none of its IPv4 addresses known, the interface address stays empty.
  if (const KoPorting::tLinkSurvey* link = ChosenLink(f))
    if (!link->mIPv4Addresses.empty()) interfaceAddress = link->mIPv4Addresses.front();
  listen(orb, listenSeconds, interfaceAddress, f.heard);

  std::vector<std::string> endpoints;
  // Needs both f.status and f.heard filled, so it must follow the listening.
  for (const auto& [id, endpoint] : LatestTraders(f)) endpoints.push_back(endpoint);
  f.traderAnswers = probeEndpoints(endpoints);

  f.relay = TalixTools::ReadRelayStatus();
  if (f.relay.record) f.relayProcessAlive = processRuns(f.relay.record->pid, kRelayProgram);
  return f;
}

}  // namespace TalixDoctor
