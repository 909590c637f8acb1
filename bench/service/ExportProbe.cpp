// talix_export_probe: the measuring ends of service_bench's export part, run
// inside the test hosts. Every time printed is CLOCK_MONOTONIC in ns, which
// the hosts (network namespaces of one machine) share.
//
//   export <count> <gap ms>
//       Exports <count> offers of Talix_Varos into the host's trader with the
//       library (notify on), <gap ms> apart; prints "exported <i> <ns>" with
//       the time each CreateEntry was called. Then withdraws them on
//       SIGTERM/SIGINT and exits 0.
//   watch <constraint>
//       Queries the host's trader for the Talix_Varos offers that match, one
//       query every kWatchPauseMs, until SIGTERM/SIGINT; prints
//       "count <n> <ns>" at the start and whenever the number changes, with
//       the time the query that saw it returned.
//   echo <port>
//       Sends every UDP datagram that arrives at <port> back to its sender,
//       until SIGTERM/SIGINT.
//   floor <echo address> <port> <trader ior> <constraint> <rounds>
//       The floor of export_to_visible, <rounds> times (after one round not
//       counted): one datagram to the echo and back (half of it counts), one
//       query of the trader named (as a copying host queries another's) and
//       one export into this host's trader (withdrawn again, untimed), with
//       a pause between rounds; prints "floor <datagram ns> <query ns>
//       <export ns>" per round.
//
// Exit codes: 0 done, 1 failure, 2 usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <omniORB4/CORBA.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/CKoRegistry.h"
#include "support/AppSupport.h"
#include "trading/KoCORBAUtils.h"
#include "trading/TradingServiceUtils.h"

namespace {

const char* const kType = "Talix_Varos";
const int kCallTimeoutMs = 2500;
const int kWatchPauseMs = 1;
const int kEchoWaitMs = 1000;
// Between two floor rounds: the copies that the previous round's export
// started on the other host are made in this pause, not in the next round.
const int kFloorPauseMs = 300;
const std::size_t kDatagramBytes = 16;

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// True once a stop signal came, waiting at most waitMs for it.
bool stopped(int waitMs) {
  const sigset_t stop = TalixTest::StopSignals();
  const timespec wait{waitMs / 1000, (waitMs % 1000) * 1000000L};
  return sigtimedwait(&stop, nullptr, &wait) > 0;
}

// An ORB for the job, destroyed with it.
class CProbeORB {
 public:
  CProbeORB() {
    int argc = 1;
    char name[] = "talix_export_probe";
    char* argv[] = {name, nullptr};
    mORB = CORBA::ORB_init(argc, argv, "omniORB4");
    KoCORBAUtils::SetORBTimeout(mORB.in(), kCallTimeoutMs);
  }
  ~CProbeORB() { mORB->destroy(); }
  CProbeORB(const CProbeORB&) = delete;
  CProbeORB& operator=(const CProbeORB&) = delete;
  CORBA::ORB_ptr get() const { return mORB.in(); }

 private:
  CORBA::ORB_var mORB;
};

int doExport(int count, int gapMs) {
  CProbeORB orb;
  std::vector<std::string> ids;
  {
    CTradingServiceUtils utils(orb.get());
    if (!utils.IsValid()) return 1;
    // The offered object: any live reference does (nobody calls it but the
    // host's own liveness test), and the trader's own is one.
    CosTrading::Lookup_var object = KoCORBAUtils::GetLocalLookupIF(orb.get());
    for (int i = 0; i < count; ++i) {
      if (i > 0 && stopped(gapMs)) return 0;
      CosTrading::PropertySeq props = TalixTest::HostOfferProperties("probe " + std::to_string(i));
      CORBA::String_var id;
      const long long called = monotonicNs();
      if (utils.CreateEntry(kType, object.in(), props, true, &id) != CTradingServiceUtils::kSuccess)
        return 1;
      ids.push_back(id.in());
      printf("exported %d %lld\n", i, called);
      fflush(stdout);
    }
    while (!stopped(1000)) {
    }
    for (const std::string& id : ids) {
      const std::string constraint = "Offer_ID == " + KoCORBAUtils::QuoteConstraintString(id);
      utils.RemoveAllEntries(kType, constraint.c_str(), true);
    }
  }
  return 0;
}

int doWatch(const char* constraint) {
  CProbeORB orb;
  CTradingServiceUtils utils(orb.get());
  if (!utils.IsValid()) return 1;
  long long last = -1;
  do {
    CosTrading::OfferSeq_var offers;
    if (utils.FindEntries(kType, offers.out(), constraint) != CTradingServiceUtils::kSuccess)
      continue;
    const long long seen = monotonicNs();
    if (static_cast<long long>(offers->length()) == last) continue;
    last = offers->length();
    printf("count %lld %lld\n", last, seen);
    fflush(stdout);
  } while (!stopped(kWatchPauseMs));
  return 0;
}

int doEcho(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return 1;
  const timeval wait{0, 100 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char data[kDatagramBytes];
  while (!stopped(0)) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got =
        recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got > 0) sendto(fd, data, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), size);
  }
  close(fd);
  return 0;
}

// One datagram to the echo and back; its time in ns, -1 when none came back.
long long roundTrip(int fd, const sockaddr_in& echo) {
  char data[kDatagramBytes] = {};
  const long long sent = monotonicNs();
  if (sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&echo), sizeof echo) < 0)
    return -1;
  return recv(fd, data, sizeof data, 0) > 0 ? monotonicNs() - sent : -1;
}

int doFloor(const char* address, int port, const char* ior, const char* constraint, int rounds) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const timeval wait{kEchoWaitMs / 1000, (kEchoWaitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in echo{};
  echo.sin_family = AF_INET;
  echo.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &echo.sin_addr);

  CProbeORB orb;
  int rc = 0;
  {
    CORBA::Object_var object = orb.get()->string_to_object(ior);
    CosTrading::Lookup_var remoteLookup = CosTrading::Lookup::_narrow(object.in());
    CosTrading::Register_var remoteRegister = remoteLookup->register_if();
    CTradingServiceUtils remote(remoteLookup.in(), remoteRegister.in());
    CosTrading::Lookup_var localLookup = KoCORBAUtils::GetLocalLookupIF(orb.get());
    CosTrading::Register_var localRegister = localLookup->register_if();
    for (int round = 0; round <= rounds && rc == 0; ++round) {
      if (round > 0 && stopped(kFloorPauseMs)) break;
      const long long datagram = roundTrip(fd, echo) / 2;
      CosTrading::OfferSeq_var offers;
      long long start = monotonicNs();
      if (remote.FindEntries(kType, offers.out(), constraint) != CTradingServiceUtils::kSuccess)
        rc = 1;
      const long long query = monotonicNs() - start;
      CosTrading::PropertySeq props =
          TalixTest::HostOfferProperties("floor " + std::to_string(round));
      start = monotonicNs();
      CORBA::String_var id = localRegister->_cxx_export(localLookup.in(), kType, props);
      const long long exported = monotonicNs() - start;
      localRegister->withdraw(id.in());
      if (datagram < 0) rc = 1;
      if (round > 0 && rc == 0) printf("floor %lld %lld %lld\n", datagram, query, exported);
    }
  }
  close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Stop signals are taken by sigtimedwait only.
  const sigset_t stop = TalixTest::StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const std::string job = argc > 1 ? argv[1] : "";
  try {
    if (job == "export" && argc == 4) return doExport(atoi(argv[2]), atoi(argv[3]));
    if (job == "watch" && argc == 3) return doWatch(argv[2]);
    if (job == "echo" && argc == 3) return doEcho(atoi(argv[2]));
    if (job == "floor" && argc == 7)
      return doFloor(argv[2], atoi(argv[3]), argv[4], argv[5], atoi(argv[6]));
  } catch (const CORBA::Exception& e) {
    fprintf(stderr, "talix_export_probe %s: %s\n", job.c_str(), e._name());
    return 1;
  }
  fprintf(stderr,
          "usage: talix_export_probe export <count> <gap ms> | watch <constraint> | "
          "echo <port> | floor <echo address> <port> <trader ior> <constraint> <rounds>\n");
  return 2;
}
