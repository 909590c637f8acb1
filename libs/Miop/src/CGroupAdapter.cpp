// The group object adapter: joined sockets, one receiver thread, reassembly
// and delivery of each request through the POA of every servant bound to the
// request's group.
#include "GroupCore.h"

#include <Miop/CDropReport.h>
#include <Miop/CReassembler.h>
#include <Miop/GroupSocket.h>
#include <Miop/MiopPacket.h>
#include <Miop/UpcallContext.h>
#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <omnithread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace Miop {
namespace {

// Receives multicast datagrams for the bound groups and turns them into calls on servants. An
// application thread makes an object id for a group and then activates a servant under it, which
// joins the group's endpoint and, the first time, starts the receiver thread. That thread polls
// the sockets, decodes and reassembles packets, parses the finished request and dispatches it to
// the bindings with the same group identity. mMutex guards the bindings and sockets shared by both
// sides, while mDeliveryLock lets another thread wait for the delivery under way. Shutdown ends
// the thread before it closes the sockets.
const int kPollIntervalMs = 100;  // longest sleep between expiry checks

struct tEndpoint {
  std::string address;
  CORBA::UShort port;
  bool operator==(const tEndpoint& o) const { return port == o.port && address == o.address; }
};

// One per endpoint, however many bindings use it. Activate opens the descriptor and Shutdown
// closes it.
struct tSocket {
  tEndpoint endpoint;
  int fd;
  std::size_t maxMessageBytes;  // the largest of the bound interfaces' limits
};

// Several bindings may carry the same group; Deliver then calls each of their targets in turn.
struct tBinding {
  tGroupIdentity group;
  const tGroupInterface* iface;
  CORBA::Object_var target;
};

// What stats() reports, counted by the receiver thread.
struct tCounters {
  // Atomic because Stats reads them from other threads while the receiver counts.
  std::atomic<unsigned long long> datagrams{0}, malformedPackets{0}, droppedMessages{0},
      delivered{0}, undeliverable{0};
};

// What CreateId learned from the group reference, kept under the id's text until Activate looks it
// up.
struct tPendingId {
  tGroupUrl url;
  const tGroupInterface* iface;
};

}  // namespace

class CGroupAdapter::Impl {
 public:
  Impl(CORBA::ORB_ptr orb, const tReceiveOptions& options)
      : mOrb(CORBA::ORB::_duplicate(orb)), mOptions(options) {
    if (!options.interfaceAddress.empty() &&
        inet_pton(AF_INET, options.interfaceAddress.c_str(), &mJoinInterface) != 1)
      throw BadGroupUrl("interface address \"" + options.interfaceAddress +
                        "\" is not a dotted IPv4 address");
    if (options.interfaceAddress.empty()) mJoinInterface.s_addr = htonl(INADDR_ANY);
    // Non-blocking, so neither a Wake nor the receiver's draining read can hang on the descriptor.
    mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mWakeFd < 0) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }

  ~Impl() {
    try {
      Shutdown();
    } catch (const CORBA::BAD_INV_ORDER&) {
      mThread.detach();  // destroyed from its own upcall: a caller's fault, logged
      ACE_DEBUG((LM_ERROR, "MIOP: group adapter destroyed from its own upcall\n"));
    }
    ::close(mWakeFd);
  }

  // The id's text is the group URL plus a running number, such as "#1" and then "#2" for the same
  // group, so one group can be bound to several servants. The caller owns the returned id.
  PortableServer::ObjectId* CreateId(CORBA::Object_ptr group) {
    tPendingId pending;
    std::string interfaceName;
    if (!DescribeGroupReference(mOrb, group, pending.url, interfaceName))
      throw BadGroupUrl("not a MIOP group reference");
    pending.iface = FindGroupInterface(interfaceName);
    std::lock_guard<std::mutex> guard(mMutex);
    const std::string text =
        "miop:" + FormatGroupUrl(pending.url) + "#" + std::to_string(++mIdCounter);
    mPendingIds.emplace(text, pending);
    return PortableServer::string_to_ObjectId(text.c_str());
  }

  // Checks the id and the servant's type first, then activates in the POA, and last binds and
  // joins the endpoint. The lock is not held during the calls to the servant and the POA.
  void Activate(PortableServer::POA_ptr poa, const PortableServer::ObjectId& id,
                PortableServer::Servant servant) {
    CORBA::String_var text = PortableServer::ObjectId_to_string(id);
    tPendingId pending;
    {
      std::lock_guard<std::mutex> guard(mMutex);
      auto it = mPendingIds.find(text.in());
      if (it == mPendingIds.end())
        throw BadGroupUrl("object id was not made by this group adapter");
      pending = it->second;
    }
    if (servant == nullptr || !servant->_is_a(pending.iface->repoId))
      throw BadGroupUrl(std::string("servant does not implement ") + pending.iface->name);
    poa->activate_object_with_id(id, servant);
    tBinding binding;
    binding.group = IdentityOf(pending.url);
    binding.iface = pending.iface;
    // The POA makes this reference from the active object, so the activation has to come first.
    binding.target = poa->id_to_reference(id);
    const tEndpoint endpoint{pending.url.address, pending.url.port};

    std::lock_guard<std::mutex> guard(mMutex);
    if (mStopped) throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);
    bool joined = false;
    for (auto& s : mSockets) {
      if (!(s.endpoint == endpoint)) continue;
      joined = true;
      // Reassembly on a shared socket has to admit the largest message that one of its interfaces
      // takes; Deliver applies each interface's own limit afterwards.
      s.maxMessageBytes = std::max(s.maxMessageBytes, pending.iface->maxMessageBytes);
    }
    if (!joined) {
      int fd = OpenSocket(endpoint);
      if (fd < 0) {
        // Undoes the activation, since no datagram could reach the servant. A failure to undo is
        // swallowed so that the caller sees TRANSIENT for the join.
        try {
          poa->deactivate_object(id);
        } catch (const CORBA::Exception&) {
        }
        throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
      }
      mSockets.push_back(tSocket{endpoint, fd, pending.iface->maxMessageBytes});
    }
    mBindings.push_back(std::move(binding));
    // The first binding starts the receiver. Later ones wake it, so that a new socket enters the
    // poll set at once and not after the rest of a 100 ms sleep.
    if (!mThread.joinable()) {
      mThread = std::thread([this] { Run(); });
    } else {
      Wake();
    }
  }

  // Flags the stop, wakes the receiver, joins it and then closes the sockets. A second call
  // returns at mStopped.
  void Shutdown() {
    if (std::this_thread::get_id() == mThread.get_id())
      throw CORBA::BAD_INV_ORDER(0, CORBA::COMPLETED_NO);  // would join itself
    {
      std::lock_guard<std::mutex> guard(mMutex);
      if (mStopped) return;
      mStopped = true;
      mStopFlag = true;
    }
    Wake();
    // Joined without mMutex, because the receiver takes that lock in Run and Deliver and could
    // never finish if it were held here.
    if (mThread.joinable()) mThread.join();
    std::lock_guard<std::mutex> guard(mMutex);
    // Closed only after the join: until then the receiver may still poll or read these
    // descriptors.
    for (const auto& s : mSockets) ::close(s.fd);
    mSockets.clear();
    mBindings.clear();
  }

  void StopDelivery(tDeliveryWait wait) {
    // Set before the wait below. The receiver tests it under mDeliveryLock, so once this thread
    // has held that lock no later datagram is unpacked.
    mDeliveryStopped = true;
    if (wait == tDeliveryWait::kDropLaterOnly) return;
    bool fromUpcall;
    {
      // Activate assigns mThread under this lock.
      std::lock_guard<std::mutex> guard(mMutex);
      fromUpcall = std::this_thread::get_id() == mThread.get_id();
    }
    // An upcall runs with mDeliveryLock already held by this same thread, so waiting for it here
    // would never end.
    if (fromUpcall) return;
    // The receiver holds the lock from a datagram's decoding to the end of
    // its upcall: taking it waits for the delivery under way.
    std::lock_guard<std::mutex> waitForDelivery(mDeliveryLock);
  }

  // Loads the counters one after another, so the figures may be a datagram apart while the
  // receiver runs.
  tReceiveStats Stats() const {
    tReceiveStats s;
    s.datagrams = mCounters.datagrams.load();
    s.malformedPackets = mCounters.malformedPackets.load();
    s.droppedMessages = mCounters.droppedMessages.load();
    s.delivered = mCounters.delivered.load();
    s.undeliverable = mCounters.undeliverable.load();
    return s;
  }

 private:
  int OpenSocket(const tEndpoint& endpoint) {
    in_addr group{};
    inet_pton(AF_INET, endpoint.address.c_str(), &group);
    const int fd = OpenGroupReceiveSocket(group, endpoint.port, mJoinInterface);
    if (fd >= 0) return fd;
    // Saved at once, because the logging below may change errno.
    const int error = errno;
    ACE_DEBUG((LM_ERROR, "MIOP: cannot join group %C:%d: %C\n", endpoint.address.c_str(),
               int(endpoint.port), strerror(error)));
    return -1;
  }

  void Wake() {
    const std::uint64_t one = 1;
    // The write can be refused when the eventfd counter is full, but then the descriptor is
    // readable already and the poll ends anyway.
    ssize_t ignored = ::write(mWakeFd, &one, sizeof(one));
    (void)ignored;
  }

  void Run() {
    // Gives this std::thread an omnithread identity for as long as Run lasts, since ORB code
    // called from here may ask for the current omni_thread.
    omni_thread::ensure_self knownToOmniThread;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    std::vector<pollfd> fds;
    std::vector<std::size_t> messageBounds;  // per entry of fds
    for (;;) {
      // The poll set is rebuilt each round, which is how newly joined sockets and raised limits
      // come in. Entry 0 is the wake descriptor with a dummy bound, so fds and messageBounds keep
      // the same index.
      fds.clear();
      messageBounds.clear();
      fds.push_back(pollfd{mWakeFd, POLLIN, 0});
      messageBounds.push_back(0);
      {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mStopped) return;
        for (const auto& s : mSockets) {
          fds.push_back(pollfd{s.fd, POLLIN, 0});
          messageBounds.push_back(s.maxMessageBytes);
        }
      }
      const int ready = ::poll(fds.data(), fds.size(), kPollIntervalMs);
      if (ready < 0 && errno != EINTR) {
        ACE_DEBUG((LM_ERROR, "MIOP: poll failed: %C\n", strerror(errno)));
        // Keeps a lasting poll error from turning the loop into a busy spin. The revents fields
        // start at 0, so nothing is read in such a round.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
      }
      if (fds[0].revents & POLLIN) {
        // One read resets the counter however many wakes came in; left unread, it would make each
        // later poll return at once.
        std::uint64_t count;
        ssize_t ignored = ::read(mWakeFd, &count, sizeof(count));
        (void)ignored;
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // The cap gives other sockets, and the expiry check below, their turn while one group is
        // busy.
        for (int n = 0; n < kMaxDatagramsPerWake; ++n) {
          sockaddr_in from{};
          socklen_t fromLength = sizeof(from);
          const ssize_t got = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
          if (got < 0) break;  // EAGAIN: drained; anything else: try again next round
          {
            // Taken per datagram and not per round, so StopDelivery can get in between two of
            // them.
            std::lock_guard<std::mutex> delivering(mDeliveryLock);
            if (mDeliveryStopped)
              Count(&tCounters::datagrams);  // read to keep the socket drained, never unpacked
            else
              HandleDatagram(buffer.data(), static_cast<std::size_t>(got), from, messageBounds[i]);
          }
          // Lets Shutdown finish without waiting for the rest of the batch.
          if (StopRequested()) return;
        }
      }
      // Runs in idle rounds too, so incomplete messages age out even when no further packet
      // arrives.
      mReassembler.Expire(CReassembler::tClock::now());
      SyncDropCount();
      // Reports drops that ReportDrop counted without logging, even if no new drop comes along to
      // trigger a line.
      if (const auto held = mDropReport.Due())
        ACE_DEBUG((LM_DEBUG, "MIOP: dropped %Q more datagrams or requests, the last from %C: %C\n",
                   static_cast<unsigned long long>(held), mLastDrop.c_str(),
                   mLastDropReason.c_str()));
    }
  }

  // One log line per drop at most every interval of mDropReport, with the
  // count of drops since the last line: an outside sender cannot flood the log.
  void ReportDrop(const sockaddr_in& from, const std::string& reason) {
    // Stored even when no line is written now, so that a later summary names the latest drop.
    mLastDrop = SenderText(from);
    mLastDropReason = reason;
    const auto count = mDropReport.Note();
    if (count == 0) return;
    if (count == 1) {
      ACE_DEBUG((LM_DEBUG, "MIOP: dropped from %C: %C\n", mLastDrop.c_str(), reason.c_str()));
    } else {
      ACE_DEBUG((LM_DEBUG, "MIOP: dropped %Q datagrams or requests in %d s, the last from %C: %C\n",
                 static_cast<unsigned long long>(count),
                 static_cast<int>(mDropReport.interval().count() / 1000), mLastDrop.c_str(),
                 reason.c_str()));
    }
  }

  bool StopRequested() const { return mStopFlag.load(std::memory_order_relaxed); }

  // Overwrites instead of adding, because the reassembler keeps a running total.
  void SyncDropCount() { mCounters.droppedMessages = mReassembler.droppedMessages(); }

  void Count(std::atomic<unsigned long long> tCounters::*counter) {
    (mCounters.*counter).fetch_add(1, std::memory_order_relaxed);
  }

  // "address:port" of a sender, for log lines only.
  static std::string SenderText(const sockaddr_in& from) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
  }

  // Takes one datagram through decoding, reassembly, parsing and delivery, and stops at the first
  // step that yields nothing. Called with mDeliveryLock held. Drops inside the reassembler get no
  // log line here; SyncDropCount publishes their number.
  void HandleDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_in& from,
                      std::size_t maxMessageBytes) {
    Count(&tCounters::datagrams);
    tPacket packet;
    const char* why = nullptr;
    if (!DecodePacket(data, size, packet, why)) {
      Count(&tCounters::malformedPackets);
      ReportDrop(from, std::string("a datagram: ") + why);
      return;
    }
    // Reassembly key: the sender's address and port as raw octets.
    const std::string key(reinterpret_cast<const char*>(&from.sin_addr), sizeof(from.sin_addr));
    mSenderKey.assign(key);
    mSenderKey.append(reinterpret_cast<const char*>(&from.sin_port), sizeof(from.sin_port));
    // False covers both a message still waiting for packets and one that was dropped.
    if (!mReassembler.Add(mSenderKey, packet, CReassembler::tClock::now(), mMessage,
                          maxMessageBytes))
      return;
    tParsedRequest request;
    if (!ParseRequest(mMessage, request, why)) {
      Count(&tCounters::undeliverable);
      ReportDrop(from, std::string("a message: ") + why);
      return;
    }
    Deliver(request, from);
  }

  // Calls the matching targets in binding order. The outcome is counted per target, so one request
  // to a group with three servants can add 3 to the counters.
  void Deliver(const tParsedRequest& request, const sockaddr_in& from) {
    tUpcallContext context;
    context.source = from;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    context.sourceAddress = text;
    context.serviceContexts = &request.serviceContexts;
    // Copied under mMutex and used after its release, so an upcall may itself activate further
    // servants. The duplicated references keep the targets usable meanwhile.
    std::vector<std::pair<const tGroupInterface*, CORBA::Object_var>> targets;
    {
      std::lock_guard<std::mutex> guard(mMutex);
      for (const auto& b : mBindings)
        if (b.group == request.group)
          targets.emplace_back(b.iface, CORBA::Object::_duplicate(b.target.in()));
    }
    if (targets.empty()) {
      Count(&tCounters::undeliverable);
      ReportDrop(from, "request " + request.operation + " for unknown group " +
                           request.group.domainId + "-" + std::to_string(request.group.groupId) +
                           "-" + std::to_string(request.group.refVersion));
      return;
    }
    for (auto& target : targets) {
      if (mDeliveryStopped) break;  // stopped by an upcall of this very request
      // The socket's limit is the largest of its interfaces. With limits of 64000 and 1000000 on
      // one endpoint, a message of 100000 octets passes reassembly, is refused for the first and
      // goes on to the second.
      if (mMessage.size() > target.first->maxMessageBytes) {
        Count(&tCounters::undeliverable);
        ReportDrop(from, request.operation + " of " + std::to_string(mMessage.size()) +
                             " octets, more than " + target.first->name + " takes");
        continue;
      }
      if (!ArgumentsWellFormed(*target.first, mMessage, request)) {
        Count(&tCounters::undeliverable);
        ReportDrop(from, request.operation + " with undecodable arguments");
        continue;
      }
      try {
        // A fresh stream for each target, since dispatch reads the arguments out of it.
        std::unique_ptr<cdrMemoryStream> body = OpenBody(mMessage, request);
        CUpcallScope upcall(context);
        if (target.first->dispatch(target.second.in(), request.operation, *body)) {
          Count(&tCounters::delivered);
        } else {
          Count(&tCounters::undeliverable);
          ReportDrop(from, "unknown operation " + request.operation + " on " + target.first->name);
        }
      } catch (const CORBA::MARSHAL&) {
        Count(&tCounters::undeliverable);
        ReportDrop(from, request.operation + " with undecodable arguments");
      } catch (const CORBA::Exception& e) {
        Count(&tCounters::undeliverable);
        ReportDrop(from, "delivery of " + request.operation + " failed: " + e._name());
      } catch (...) {
        // Whatever else a servant throws ends here: an exception leaving the thread function would
        // terminate the process, and the remaining targets still have to be called.
        Count(&tCounters::undeliverable);
        ReportDrop(from, "delivery of " + request.operation + " failed");
      }
    }
  }

  CORBA::ORB_var mOrb;
  tReceiveOptions mOptions;
  in_addr mJoinInterface{};
  int mWakeFd = -1;

  mutable std::mutex mMutex;  // guards everything below up to mThread; never held across upcalls
  bool mStopped = false;
  unsigned long mIdCounter = 0;
  std::map<std::string, tPendingId> mPendingIds;
  std::vector<tSocket> mSockets;
  std::vector<tBinding> mBindings;
  std::thread mThread;

  tCounters mCounters;
  std::atomic<bool> mStopFlag{false};  // mirrors mStopped for the receiver's quick checks
  std::atomic<bool> mDeliveryStopped{false};
  // Held by the receiver while it handles one datagram, upcall included.
  std::mutex mDeliveryLock;

  // Owned by the receiver thread.
  CReassembler mReassembler;
  CDropReport mDropReport;      // receiver thread's drops, for the log
  std::string mLastDrop;        // receiver thread only: sender of the last drop
  std::string mLastDropReason;  // and what was dropped
  // The finished message, reused from datagram to datagram. Parsing and the body streams read from
  // it, so it must not change until Deliver returns.
  std::vector<std::uint8_t> mMessage;
  std::string mSenderKey;
};

CGroupAdapter::CGroupAdapter(CORBA::ORB_ptr orb, const tReceiveOptions& options)
    : mImpl(new Impl(orb, options)) {}

// Defined here because destroying mImpl needs the complete Impl type.
CGroupAdapter::~CGroupAdapter() = default;

PortableServer::ObjectId* CGroupAdapter::create_id_for_reference(CORBA::Object_ptr group) {
  return mImpl->CreateId(group);
}

void CGroupAdapter::activate_object_with_id(PortableServer::POA_ptr poa,
                                            const PortableServer::ObjectId& id,
                                            PortableServer::Servant servant) {
  mImpl->Activate(poa, id, servant);
}

void CGroupAdapter::stop_delivery(tDeliveryWait wait) {
  mImpl->StopDelivery(wait);
}

void CGroupAdapter::shutdown() {
  mImpl->Shutdown();
}

tReceiveStats CGroupAdapter::stats() const {
  return mImpl->Stats();
}

}  // namespace Miop
