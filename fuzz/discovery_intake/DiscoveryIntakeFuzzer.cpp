// Fuzzes the discovery service's intake of the discovery group: datagrams
// reassembled under the group's message limit, the GIOP request parsed, its
// arguments checked and unmarshalled as the group adapter does, and a Ping
// taken in by the servant's intake into a command queue of its own. No
// command runs, so no remote call is made.
//
// Input: a series of datagrams, each preceded by one octet naming its sender
// (0..3) and a two-octet big-endian length (the framing of miop_packet).
#include <Miop/CReassembler.h>
#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../common/FramedDatagrams.h"
#include "../common/FuzzOrb.h"
#include "engine/CRB_Discovery.h"
#include "engine/PingCommand.h"
#include "engine/ThreadManager.h"

namespace {

using FuzzInput::Orb;

// Commands queued per input: well below a queue's capacity, so that no
// enqueue waits.
const int kMaxQueuedPerInput = 64;

// The servant whose intake is fuzzed. Made once; its engine threads stay idle
// because nothing is queued to them.
CRB_Discovery& Servant() {
  static CRB_Discovery* servant = new CRB_Discovery(Orb());
  return *servant;
}

// Takes one complete discovery request in, as the group adapter and the
// servant would. Returns whether a command was queued.
bool TakeIn(const std::vector<std::uint8_t>& message, CThreadManager& queue) {
  Miop::tParsedRequest request;
  const char* why = nullptr;
  if (message.size() > Miop::kDiscoveryMaxMessageBytes) __builtin_trap();
  if (!Miop::ParseRequest(message, request, why)) return false;
  if (!Miop::ArgumentsWellFormed("Talix::Discovery", message, request)) return false;
  if (request.operation != "Ping") return false;
  auto body = Miop::OpenBody(message, request);
  try {
    CORBA::String_var host = body->unmarshalString();
    CosTrading::Lookup_var lookup = CosTrading::Lookup::_unmarshalObjRef(*body);
    CORBA::LongLong instance;
    instance <<= *body;
    std::unique_ptr<CPingCommand> command = Servant().Intake(host.in(), lookup.in(), instance);
    if (!command) return false;
    return queue.AdoptCommand(command.release()) != -1;
  } catch (const CORBA::SystemException&) {
    __builtin_trap();  // the check let through what the ORB cannot decode
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Orb();
  Servant();
  Miop::tReassemblyLimits limits;
  limits.maxHeldBytes = 256 * 1024;
  Miop::CReassembler reassembler(limits);
  const auto now = Miop::CReassembler::tClock::time_point();
  CThreadManager queue;  // never started: commands stay queued until it goes
  int queued = 0;
  std::vector<std::uint8_t> message;
  FuzzInput::CFramedDatagrams frames(data, size);
  FuzzInput::tDatagram d;
  while (queued < kMaxQueuedPerInput && frames.Next(d)) {
    Miop::tPacket packet;
    const char* why = nullptr;
    if (Miop::DecodePacket(d.data, d.size, packet, why) &&
        reassembler.Add(d.sender, packet, now, message, Miop::kDiscoveryMaxMessageBytes) &&
        TakeIn(message, queue))
      ++queued;
  }
  if (queue.QueuedInDispatcher() != std::size_t(queued)) __builtin_trap();
  return 0;
}
