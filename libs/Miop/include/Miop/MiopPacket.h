// The MIOP 1.0 packet: header codec and the split of one GIOP message into
// packets. Pure functions, no sockets, no ORB.
//
// Header as sent (32 octets, CDR alignment counted from the first octet):
//   0 "MIOP"  4 version 0x10  5 flags (bit 0 little endian, bit 1 last packet)
//   6 packet_length (payload octets)  8 packet_number  12 number_of_packets
//  16 id length (12)  20 id  32 payload: a slice of one GIOP message
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Miop {

const std::uint8_t kMagic[4] = {'M', 'I', 'O', 'P'};
const std::uint8_t kHeaderVersion = 0x10;  // MIOP 1.0
const std::uint8_t kFlagLittleEndian = 0x01;
const std::uint8_t kFlagLastPacket = 0x02;
const std::size_t kFixedHeaderSize = 20;                               // octets before the id bytes
const std::size_t kUniqueIdSize = 12;                                  // octets of the id we send
const std::size_t kMaxUniqueIdSize = 252;                              // octets of an id we accept
const std::size_t kSentHeaderSize = kFixedHeaderSize + kUniqueIdSize;  // 32, no padding
// UDP payload that fits one 1500-octet Ethernet frame (minus IPv4 and UDP headers).
const std::size_t kDefaultMaxDatagramSize = 1472;
const std::size_t kMinDatagramSize = kSentHeaderSize + 1;  // smallest setting allowed
const std::size_t kMaxDatagramSize = 65507;                // IPv4 UDP payload limit
const std::uint32_t kMaxPacketsPerMessage = 4096;          // packets of one message

using tUniqueId = std::array<std::uint8_t, kUniqueIdSize>;

// One decoded datagram. payload points into the datagram it was decoded from.
struct tPacket {
  bool littleEndian = false;
  bool last = false;
  std::uint32_t packetNumber = 0;
  std::uint32_t numberOfPackets = 0;  // 0 = not given by the sender
  std::string id;                     // the unique id octets
  const std::uint8_t* payload = nullptr;
  std::size_t payloadSize = 0;
};

// Decodes one datagram. Accepts either byte order, ids of 0..252 octets,
// padding to 8 after the id, and a packet_length that counts the whole
// datagram. Returns false and sets why (a static text) for anything malformed:
// short datagram, wrong magic or version, bad id length, inconsistent length,
// packet number or count. Never reads outside [data, data + size).
bool DecodePacket(const std::uint8_t* data, std::size_t size, tPacket& out, const char*& why);

// Splits one GIOP message into datagrams of at most maxDatagramSize octets
// (clamped to kMinDatagramSize..kMaxDatagramSize), in our native byte order,
// numbered from 0 with the real count and the last-packet flag on the last one.
// Throws std::length_error when more than kMaxPacketsPerMessage packets or a
// message of 0 octets would result.
std::vector<std::vector<std::uint8_t>> FragmentMessage(const std::uint8_t* message,
                                                       std::size_t size, const tUniqueId& id,
                                                       std::size_t maxDatagramSize);

// Writes the 32-octet header of packet number of count (native byte order,
// last-packet flag on the last one) carrying payloadLength octets.
void EncodeHeader(std::uint8_t (&header)[kSentHeaderSize], std::uint32_t number,
                  std::uint32_t count, std::size_t payloadLength, const tUniqueId& id);

// A fresh id for the next message: a per-process random part, the process id
// and a per-process counter. Thread-safe.
tUniqueId NextUniqueId();

}  // namespace Miop
