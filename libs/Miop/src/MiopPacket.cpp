// MIOP packet codec and fragmentation.
#include <Miop/MiopPacket.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>

namespace Miop {
namespace {

bool hostIsLittleEndian() {
  const std::uint16_t probe = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

std::uint16_t read16(const std::uint8_t* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each octet is widened to 32 bits before the shift; as a plain int, an octet of 0x80 or more
// shifted by 24 would reach the sign bit.
std::uint32_t read32(const std::uint8_t* p, bool little) {
  if (little)
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

void write16(std::uint8_t* p, std::uint16_t v, bool little) {
  if (little) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
  } else {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
  }
}

void write32(std::uint8_t* p, std::uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) {
    const int shift = little ? 8 * i : 8 * (3 - i);
    p[i] = std::uint8_t(v >> shift);
  }
}

}  // namespace

// Checks the whole header before it touches out, so on false out is unchanged and why points to a
// fixed text. On success payload points into data, so the packet is usable only as long as the
// datagram buffer is.
bool DecodePacket(const std::uint8_t* data, std::size_t size, tPacket& out, const char*& why) {
  if (data == nullptr || size < kFixedHeaderSize) {
    why = "datagram shorter than a MIOP header";
    return false;
  }
  if (std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
    why = "no MIOP magic";
    return false;
  }
  if (data[4] != kHeaderVersion) {
    why = "MIOP version is not 1.0";
    return false;
  }
  // The flags octet comes first because its byte order bit decides how the four numbers after it
  // are read.
  const std::uint8_t flags = data[5];
  const bool little = (flags & kFlagLittleEndian) != 0;
  const std::uint16_t packetLength = read16(data + 6, little);
  const std::uint32_t number = read32(data + 8, little);
  const std::uint32_t count = read32(data + 12, little);
  const std::uint32_t idLength = read32(data + 16, little);
  if (idLength > kMaxUniqueIdSize || kFixedHeaderSize + idLength > size) {
    why = "bad unique id length";
    return false;
  }
  const std::size_t unpadded = kFixedHeaderSize + idLength;
  // Rounds up to a multiple of 8: 33 becomes 40 and 32 stays 32.
  const std::size_t padded = (unpadded + 7) & ~std::size_t(7);
  std::size_t start = 0;
  // Senders differ in whether they pad the header and in what they count, so the length picks the
  // layout. With size 100 and unpadded 33, a length of 67 starts the payload at 33, while 60 or
  // 100 starts it at 40. The padded cases test padded <= size because padding may run past a short
  // datagram and the subtraction would wrap.
  if (packetLength == size - unpadded) {
    start = unpadded;
  } else if (padded <= size && packetLength == size - padded) {
    start = padded;
  } else if (packetLength == size && padded <= size) {
    start = padded;  // a sender that counts the whole datagram
  } else {
    why = "packet_length does not match the datagram size";
    return false;
  }
  if (number >= kMaxPacketsPerMessage || count > kMaxPacketsPerMessage) {
    why = "packet number or count above the limit";
    return false;
  }
  const bool last = (flags & kFlagLastPacket) != 0;
  // A count of 0 passes as a total not stated, and then only the limits above apply. With a count
  // of 3, packet 2 must carry the last flag and packets 0 and 1 must not.
  if (count != 0 &&
      (number >= count || (last && number + 1 != count) || (!last && number + 1 == count))) {
    why = "packet number inconsistent with number_of_packets";
    return false;
  }
  out.littleEndian = little;
  out.last = last;
  out.packetNumber = number;
  out.numberOfPackets = count;
  out.id.assign(reinterpret_cast<const char*>(data + kFixedHeaderSize), idLength);
  out.payload = data + start;
  out.payloadSize = size - start;
  return true;
}

std::vector<std::vector<std::uint8_t>> FragmentMessage(const std::uint8_t* message,
                                                       std::size_t size, const tUniqueId& id,
                                                       std::size_t maxDatagramSize) {
  if (size == 0) throw std::length_error("empty GIOP message");
  // A size outside the range is moved to the nearest bound instead of being refused.
  if (maxDatagramSize < kMinDatagramSize) maxDatagramSize = kMinDatagramSize;
  if (maxDatagramSize > kMaxDatagramSize) maxDatagramSize = kMaxDatagramSize;
  const std::size_t perPacket = maxDatagramSize - kSentHeaderSize;
  // Rounds up: 2500 octets at 1000 per packet give (2500 + 999) / 1000 = 3 packets, at offsets 0,
  // 1000 and 2000, the last one 500 long.
  const std::size_t count = (size + perPacket - 1) / perPacket;
  if (count > kMaxPacketsPerMessage)
    throw std::length_error("GIOP message needs more MIOP packets than allowed");
  std::vector<std::vector<std::uint8_t>> packets;
  packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * perPacket;
    const std::size_t length = std::min(perPacket, size - offset);
    std::uint8_t header[kSentHeaderSize];
    EncodeHeader(header, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(count), length,
                 id);
    std::vector<std::uint8_t> p(header, header + kSentHeaderSize);
    p.insert(p.end(), message + offset, message + offset + length);
    packets.push_back(std::move(p));
  }
  return packets;
}

// Writes the numbers in the host's byte order and says so in the flags, which DecodePacket
// follows. payloadLength leaves out the header and is cut to 16 bits, so it must stay below 65536.
// The packet with number + 1 == count gets the last flag.
void EncodeHeader(std::uint8_t (&header)[kSentHeaderSize], std::uint32_t number,
                  std::uint32_t count, std::size_t payloadLength, const tUniqueId& id) {
  static const bool little = hostIsLittleEndian();
  std::memcpy(header, kMagic, sizeof(kMagic));
  header[4] = kHeaderVersion;
  header[5] =
      std::uint8_t((little ? kFlagLittleEndian : 0) | (number + 1 == count ? kFlagLastPacket : 0));
  write16(header + 6, static_cast<std::uint16_t>(payloadLength), little);
  write32(header + 8, number, little);
  write32(header + 12, count, little);
  write32(header + 16, static_cast<std::uint32_t>(kUniqueIdSize), little);
  std::memcpy(header + kFixedHeaderSize, id.data(), kUniqueIdSize);
}

tUniqueId NextUniqueId() {
  // The random part is drawn once per process image, and a forked child inherits it together with
  // the counter; the process id is what keeps the ids of parent and child apart. The counter tells
  // messages of one process apart until it wraps after 2^32 ids.
  static const std::uint32_t sRandom = std::random_device{}();
  static std::atomic<std::uint32_t> sCounter{0};
  const std::uint32_t parts[3] = {sRandom, static_cast<std::uint32_t>(::getpid()),
                                  sCounter.fetch_add(1, std::memory_order_relaxed)};
  tUniqueId id{};
  for (int i = 0; i < 3; ++i) write32(id.data() + 4 * i, parts[i], true);
  return id;
}

}  // namespace Miop
