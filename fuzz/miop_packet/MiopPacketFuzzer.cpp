// Fuzzes the receive path short of the servant: datagram decoding,
// reassembly, GIOP request parsing and the unmarshalling of the arguments of
// every group operation.
//
// Input: a series of datagrams, each preceded by one octet naming its sender
// (0..3) and a two-octet big-endian length.
#include <Miop/CReassembler.h>
#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "../common/FramedDatagrams.h"
#include "../common/FuzzOrb.h"

namespace {

using FuzzInput::Orb;

void UnmarshalArguments(const std::vector<std::uint8_t>& message, const Miop::tParsedRequest& r) {
  const char* iface = r.operation == "LogMessage" ? "Talix::Logger" : "Talix::Discovery";
  if (!Miop::ArgumentsWellFormed(iface, message, r)) return;  // as the adapter does
  auto body = Miop::OpenBody(message, r);
  try {
    if (r.operation == "Ping") {
      CORBA::String_var host = body->unmarshalString();
      CosTrading::Lookup_var lookup = CosTrading::Lookup::_unmarshalObjRef(*body);
      CORBA::LongLong instance;
      instance <<= *body;
    } else if (r.operation == "GenericSimpleMethod") {
      CORBA::Long a, b;
      a <<= *body;
      b <<= *body;
      CORBA::String_var text = body->unmarshalString();
    } else if (r.operation == "GenericComplexMethod") {
      Talix::tGenericSendData data;
      data <<= *body;
    } else if (r.operation == "LogMessage") {
      Talix::tLogEvent event;
      event <<= *body;
    }
  } catch (const CORBA::SystemException&) {
    __builtin_trap();  // the check let through what the ORB cannot decode
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Orb();
  Miop::tReassemblyLimits limits;
  limits.maxHeldBytes = 256 * 1024;
  limits.maxMessageBytes = 128 * 1024;
  Miop::CReassembler reassembler(limits);
  auto now = Miop::CReassembler::tClock::time_point();
  std::vector<std::uint8_t> message;
  FuzzInput::CFramedDatagrams frames(data, size);
  FuzzInput::tDatagram d;
  while (frames.Next(d)) {
    Miop::tPacket packet;
    const char* why = nullptr;
    if (Miop::DecodePacket(d.data, d.size, packet, why) &&
        reassembler.Add(d.sender, packet, now, message)) {
      Miop::tParsedRequest request;
      if (Miop::ParseRequest(message, request, why)) UnmarshalArguments(message, request);
    }
    if (reassembler.heldBytes() > limits.maxHeldBytes) __builtin_trap();
    if (reassembler.incompleteMessages() > limits.maxIncompleteMessages) __builtin_trap();
    if (d.size > 0) now += std::chrono::milliseconds(d.data[d.size - 1] & 0x7f);  // time passes
  }
  return 0;
}
