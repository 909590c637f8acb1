// The pure parts of MIOP: group URLs, the packet codec, fragmentation,
// bounded reassembly (with an injected clock) and the GIOP request layout.
#include <Miop/CCdrCheck.h>
#include <Miop/CReassembler.h>
#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>
#include <gtest/gtest.h>

#include <omniORB4/codeSets.h>
#include <cstring>
#include <functional>
#include <numeric>

#include "support/OrbFixture.h"

namespace {

using namespace std::chrono_literals;
using Miop::CReassembler;
using Miop::tPacket;

//------------------------------------------------------------------ URLs

TEST(GroupUrl, AcceptedForms) {
  // The rows cover the optional parts of the URL. The second leaves out the MIOP version before
  // the @. The first two have no trailing reference version, which must then read as 0. The third
  // has an upper-case scheme and 4294967295, the largest id that fits 32 bits.
  struct Case {
    const char* url;
    const char* domain;
    CORBA::ULong id, version;
    const char* address;
    CORBA::UShort port;
  } cases[] = {
      {"corbaloc:miop:1.0@1.0-TalixDiscovery-1/224.1.239.2:4242", "TalixDiscovery", 1, 0,
       "224.1.239.2", 4242},
      {"corbaloc:miop:1.0-TalixLogger-1/224.1.239.3:4243", "TalixLogger", 1, 0, "224.1.239.3",
       4243},
      {"CORBALOC:MIOP:1.0@1.0-D-4294967295-9/239.255.0.1:1", "D", 4294967295u, 9, "239.255.0.1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Miop::tGroupUrl u = Miop::ParseGroupUrl(c.url);
    EXPECT_EQ(u.domainId, c.domain);
    EXPECT_EQ(u.groupId, c.id);
    EXPECT_EQ(u.groupVersion, c.version);
    EXPECT_EQ(u.address, c.address);
    EXPECT_EQ(u.port, c.port);
    // Formats the parsed URL and parses it again, so text that FormatGroupUrl writes must be
    // acceptable to ParseGroupUrl. Only the domain is compared after the round trip.
    EXPECT_EQ(Miop::ParseGroupUrl(Miop::FormatGroupUrl(u).c_str()).domainId, c.domain);
  }
}

// Each row pairs a bad URL with a fragment that must occur in the exception's message, so a
// rejection for the wrong reason fails too. The edges sit next to accepted values: 4294967296 is
// one more than the largest group id, and ports 0 and 65536 lie just outside 1 to 65535.
TEST(GroupUrl, MalformedUrlsNameTheirFault) {
  struct Case {
    const char* url;
    const char* fault;  // a piece of the message
  } cases[] = {
      {"", "corbaloc:miop:"},
      {"corbaloc:iiop:1.2@host:2809/x", "corbaloc:miop:"},
      {"corbaloc:miop:1.1@1.0-D-1/239.255.0.1:1", "MIOP version"},
      {"corbaloc:miop:1.0@2.0-D-1/239.255.0.1:1", "component version"},
      {"corbaloc:miop:1.0@1.0-D-1", "/<address>:<port>"},
      {"corbaloc:miop:1.0@1.0-D/239.255.0.1:1", "no group id"},
      {"corbaloc:miop:1.0@1.0--1/239.255.0.1:1", "empty group domain"},
      {"corbaloc:miop:1.0@1.0-D-x1/239.255.0.1:1", "group id"},
      {"corbaloc:miop:1.0@1.0-D-4294967296/239.255.0.1:1", "group id"},
      {"corbaloc:miop:1.0@1.0-D-1-/239.255.0.1:1", "reference version"},
      {"corbaloc:miop:1.0@1.0-D-1-v/239.255.0.1:1", "reference version"},
      {"corbaloc:miop:1.0@1.0-D-1/239.255.0.1", ":<port>"},
      {"corbaloc:miop:1.0@1.0-D-1/239.255.0.1:", "port"},
      {"corbaloc:miop:1.0@1.0-D-1/239.255.0.1:65536", "port"},
      {"corbaloc:miop:1.0@1.0-D-1/239.255.0.1:0", "port"},
      {"corbaloc:miop:1.0@1.0-D-1/239.255.0.1:12a", "port"},
      {"corbaloc:miop:1.0@1.0-D-1/host.example:1", "IPv4"},
      {"corbaloc:miop:1.0@1.0-D-1/10.0.0.1:1", "multicast"},
      {"corbaloc:miop:1.0@1.0-D-1/[ff02::1]:1", "IPv6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      Miop::ParseGroupUrl(c.url);
      // Reached only if the parser returned normally. An exception of another type is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "accepted";
    } catch (const Miop::BadGroupUrl& e) {
      EXPECT_NE(std::string(e.message()).find(c.fault), std::string::npos) << e.message();
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
    }
  }
  EXPECT_THROW(Miop::ParseGroupUrl(nullptr), CORBA::BAD_PARAM);
  // Well formed apart from its length: 22 octets of prefix, 5000 of domain and 16 of tail make
  // 5038 characters, so the refusal must come from a bound on size.
  const std::string huge = "corbaloc:miop:1.0@1.0-" + std::string(5000, 'D') + "-1/239.255.0.1:1";
  EXPECT_THROW(Miop::ParseGroupUrl(huge.c_str()), CORBA::BAD_PARAM);
}

//------------------------------------------------------------------ packet codec

// A datagram as another ORB might send it.
std::vector<std::uint8_t> Datagram(bool little, std::uint8_t flags, std::uint32_t number,
                                   std::uint32_t count, std::size_t idLength, std::size_t padding,
                                   const std::string& payload, long lengthField = -1) {
  // Bit 0 of the flags octet states the byte order of the integers that follow. Callers pass the
  // other bits: 2 marks the last packet.
  std::vector<std::uint8_t> d = {'M', 'I', 'O', 'P', 0x10, std::uint8_t(flags | (little ? 1 : 0))};
  // Octets are picked out by shifting, so the datagram comes out the same whatever the byte order
  // of the host running the test.
  auto put16 = [&](std::uint16_t v) {
    if (little)
      d.insert(d.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    else
      d.insert(d.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  auto put32 = [&](std::uint32_t v) {
    // For 0x01020304 the little-endian form emits 04 03 02 01 and the big-endian form 01 02 03 04.
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(v >> (little ? 8 * i : 8 * (3 - i))));
  };
  // A negative lengthField stands for the true payload size. Tests pass a value of their own to
  // make the field disagree with the data or count the whole datagram.
  put16(std::uint16_t(lengthField >= 0 ? lengthField : long(payload.size())));
  put32(number);
  put32(count);
  // The id length lands at offset 16 (6 + 2 + 4 + 4) and the id itself starts at 20, so a 12-octet
  // id gives a 32-octet header.
  put32(std::uint32_t(idLength));
  for (std::size_t i = 0; i < idLength; ++i) d.push_back(std::uint8_t(0xA0 + i));
  // Padding is chosen by the caller, not computed. A 13-octet id ends at offset 33, and 7 zeros
  // bring the payload to 40, a multiple of 8.
  d.insert(d.end(), padding, 0);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Variations a decoder has to tolerate. With a 13-octet id, 13 octets remain after the id when
// padded and 6 when not, while the length field says 6 both times, so the payload must be found
// from that difference. The 4-octet id row has a packet count of 0, meaning the total is not
// stated. In the last row the length is 38, the 32-octet header plus 6, and the payload must still
// come out as 6 octets.
TEST(PacketCodec, AcceptsWhatPeersSend) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool little;
    std::size_t idLength;
  } cases[] = {
      {"little endian, 12-octet id", Datagram(true, 2, 0, 1, 12, 0, "GIOPxx"), true, 12},
      {"big endian, 12-octet id", Datagram(false, 2, 0, 1, 12, 0, "GIOPxx"), false, 12},
      {"no id", Datagram(true, 2, 0, 1, 0, 0, "GIOPxx"), true, 0},
      {"4-octet id", Datagram(false, 2, 0, 0, 4, 0, "GIOPxx"), false, 4},
      {"13-octet id, padded to 8", Datagram(true, 2, 0, 1, 13, 7, "GIOPxx"), true, 13},
      {"13-octet id, unpadded", Datagram(true, 2, 0, 1, 13, 0, "GIOPxx"), true, 13},
      {"252-octet id", Datagram(false, 2, 0, 1, 252, 0, "GIOPxx"), false, 252},
      {"length counts the whole datagram", Datagram(true, 2, 0, 1, 12, 0, "GIOPxx", 32 + 6), true,
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tPacket p;
    const char* why = nullptr;
    ASSERT_TRUE(Miop::DecodePacket(c.datagram.data(), c.datagram.size(), p, why)) << why;
    EXPECT_EQ(p.littleEndian, c.little);
    EXPECT_TRUE(p.last);
    EXPECT_EQ(p.id.size(), c.idLength);
    // The payload is a pointer and a size without a terminating NUL, so the string is built from
    // both.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload), p.payloadSize), "GIOPxx");
  }
}

// Apart from the two short inputs, each row spoils one aspect of a datagram that is otherwise well
// formed. Packet numbers start at 0, so number 3 of 3 is already out of range, and number 2 of 3
// must carry the last flag.
TEST(PacketCodec, RefusesMalformedDatagrams) {
  std::vector<std::uint8_t> badMagic = Datagram(true, 2, 0, 1, 12, 0, "x");
  badMagic[3] = 'Q';
  std::vector<std::uint8_t> badVersion = Datagram(true, 2, 0, 1, 12, 0, "x");
  badVersion[4] = 0x12;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
  } cases[] = {
      {"empty", {}},
      {"shorter than the fixed header", {'M', 'I', 'O', 'P', 0x10, 0, 0, 0}},
      {"wrong magic", badMagic},
      {"wrong version", badVersion},
      {"253-octet id", Datagram(true, 2, 0, 1, 253, 0, "x")},
      {"id longer than the datagram", Datagram(true, 2, 0, 1, 12, 0, "").size() ? [] {
         auto d = Datagram(true, 2, 0, 1, 12, 0, "");
         // Offset 16 is the low octet of the little-endian id length. The id now claims to run
         // from 20 to 60, but the datagram ends at 32.
         d[16] = 40;
         return d;
       }() : std::vector<std::uint8_t>()},
      {"length too large", Datagram(true, 2, 0, 1, 12, 0, "abc", 4)},
      {"length too small", Datagram(false, 2, 0, 1, 12, 0, "abc", 2)},
      {"number beyond count", Datagram(true, 0, 3, 3, 12, 0, "abc")},
      {"last flag before the last number", Datagram(true, 2, 0, 3, 12, 0, "abc")},
      {"last number without last flag", Datagram(true, 0, 2, 3, 12, 0, "abc")},
      {"huge count", Datagram(true, 0, 0, 0x7fffffff, 12, 0, "abc")},
      {"huge number", Datagram(false, 0, 0xfffffff0u, 0, 12, 0, "abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tPacket p;
    const char* why = nullptr;
    EXPECT_FALSE(Miop::DecodePacket(c.datagram.data(), c.datagram.size(), p, why));
    // A refusal must also give a reason. The pointer starts as null, so a decoder that returns
    // false without setting it is noticed.
    EXPECT_NE(why, nullptr);
  }
}

TEST(PacketCodec, FragmentsCarryTheHeaderPeersExpect) {
  std::vector<std::uint8_t> message(3000);
  // The octets count up and wrap at 256. As 1440 is not a multiple of 256, the three payloads
  // start with 0, 160 and 64, and joining them in the wrong order would not reproduce the message.
  std::iota(message.begin(), message.end(), 0);
  const Miop::tUniqueId id = Miop::NextUniqueId();
  const auto packets = Miop::FragmentMessage(message.data(), message.size(), id, 1472);
  ASSERT_EQ(packets.size(), 3u);  // 1440 + 1440 + 120 payload octets
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& d = packets[i];
    EXPECT_LE(d.size(), 1472u);
    // Five octets cover the magic and the version. The flags octet after them is left out because
    // it differs between the last packet and the others.
    EXPECT_EQ(0, std::memcmp(d.data(), "MIOP\x10", 5));
    tPacket p;
    const char* why = nullptr;
    ASSERT_TRUE(Miop::DecodePacket(d.data(), d.size(), p, why)) << why;
    EXPECT_EQ(p.packetNumber, i);
    EXPECT_EQ(p.numberOfPackets, 3u);
    EXPECT_EQ(p.last, i == 2);
    // All fragments of a message share one id, which is what lets a receiver put them together
    // again.
    EXPECT_EQ(p.id, std::string(id.begin(), id.end()));
    EXPECT_EQ(p.payload, d.data() + 32);  // 32-octet header, no padding
    joined.insert(joined.end(), p.payload, p.payload + p.payloadSize);
  }
  EXPECT_EQ(joined, message);
  EXPECT_NE(Miop::NextUniqueId(), id);
  // A message of no octets is refused with an exception instead of yielding an empty list of
  // packets.
  EXPECT_THROW(Miop::FragmentMessage(message.data(), 0, id, 1472), std::length_error);
}

//------------------------------------------------------------------ reassembly

struct Fragments {
  std::vector<std::uint8_t> message;
  // Owns the octets that decoded packets point into. A packet returned by Packet() is valid only
  // while this object lives and the vector is unchanged.
  std::vector<std::vector<std::uint8_t>> datagrams;
  explicit Fragments(std::size_t packets, std::size_t perPacket = 100) {
    // Half a packet is taken off so that the last fragment is short. Four packets of 100 give 350
    // octets, split as 100, 100, 100 and 50.
    message.resize(packets * perPacket - perPacket / 2);
    std::iota(message.begin(), message.end(), 1);
    // The size limit passed on includes the header, hence the addition. Each object draws a fresh
    // id, so two of them are separate messages even when fed under the same sender.
    datagrams = Miop::FragmentMessage(message.data(), message.size(), Miop::NextUniqueId(),
                                      perPacket + Miop::kSentHeaderSize);
  }
  tPacket Packet(std::size_t i) const {
    tPacket p;
    const char* why = nullptr;
    // EXPECT is needed here because the ASSERT macros return without a value, which a function
    // returning a packet cannot do.
    EXPECT_TRUE(Miop::DecodePacket(datagrams[i].data(), datagrams[i].size(), p, why));
    return p;
  }
};

TEST(Reassembly, OrdersAndGapsAndDuplicates) {
  // Time is an argument of Add and Expire, so the tests choose it themselves and need no sleeping.
  // Here it stands still, which keeps ageing out of the result.
  const auto t0 = CReassembler::tClock::time_point();
  struct Case {
    const char* what;
    std::vector<std::size_t> order;  // indexes of packets to feed
    bool complete;
  } cases[] = {
      {"in order", {0, 1, 2, 3}, true},
      {"reversed", {3, 2, 1, 0}, true},
      {"shuffled with exact duplicates", {2, 0, 2, 3, 0, 1}, true},
      {"middle packet lost", {0, 1, 3}, false},
      {"first packet lost", {1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fragments f(4);
    CReassembler r;
    std::vector<std::uint8_t> out;
    // Counting the true results checks that a message is delivered exactly once, not merely at
    // some point. In the shuffled row the repeats of 2 and 0 come first and only packet 1, fed
    // last, completes it.
    int completions = 0;
    for (std::size_t i : c.order)
      if (r.Add("127.0.0.1:1", f.Packet(i), t0, out)) ++completions;
    EXPECT_EQ(completions, c.complete ? 1 : 0);
    if (c.complete) {
      EXPECT_EQ(out, f.message);
    }
    // A delivered message must leave nothing behind, while one with a gap stays as a single entry
    // waiting for its missing packet.
    EXPECT_EQ(r.incompleteMessages(), c.complete ? 0u : 1u);
  }
}

// Uses the default limits, under which a message may wait 1000 ms. The age runs from the first
// packet: at t0 + 1001 ms the second one is only 501 ms old, yet the message is dropped.
TEST(Reassembly, IncompleteMessageIsForgottenAfterItsAge) {
  const auto t0 = CReassembler::tClock::time_point();
  Fragments f(3);
  CReassembler r;
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(r.Add("s", f.Packet(0), t0, out));
  EXPECT_FALSE(r.Add("s", f.Packet(2), t0 + 500ms, out));
  r.Expire(t0 + 1000ms);
  EXPECT_EQ(r.incompleteMessages(), 1u);  // kept for exactly its bound
  r.Expire(t0 + 1001ms);
  EXPECT_EQ(r.incompleteMessages(), 0u);
  EXPECT_EQ(r.heldBytes(), 0u);
  EXPECT_EQ(r.droppedMessages(), 1u);
  // The late packet starts a new message that can no longer complete.
  EXPECT_FALSE(r.Add("s", f.Packet(1), t0 + 1002ms, out));
}

TEST(Reassembly, BrokenMessagesAreDropped) {
  const auto t0 = CReassembler::tClock::time_point();
  Fragments f(4);
  std::vector<std::uint8_t> out;
  {
    SCOPED_TRACE("conflicting duplicate");
    CReassembler r;
    r.Add("s", f.Packet(0), t0, out);
    auto altered = f.datagrams[1];
    // Flips the last payload octet only. The header is untouched, so the datagram still decodes
    // and differs from packet 1 in content alone.
    altered.back() ^= 0xff;
    tPacket p1 = f.Packet(1), p1b;
    const char* why;
    ASSERT_TRUE(Miop::DecodePacket(altered.data(), altered.size(), p1b, why));
    r.Add("s", p1, t0, out);
    // Two versions of the same packet leave no way to tell which is right, so the whole message is
    // discarded instead of keeping either one.
    EXPECT_FALSE(r.Add("s", p1b, t0, out));
    EXPECT_EQ(r.incompleteMessages(), 0u);
    EXPECT_EQ(r.droppedMessages(), 1u);
  }
  {
    SCOPED_TRACE("packet after the stop packet's number");
    // Decoded packets are edited directly to get a combination that FragmentMessage would not
    // produce. A count of 0 leaves the total open, so packet 3 can be refused only because packet
    // 1 was marked as the last.
    tPacket last = f.Packet(1);
    last.last = true;  // the sender said: 1 is the last
    last.numberOfPackets = 0;
    tPacket beyond = f.Packet(3);
    beyond.last = false;
    beyond.numberOfPackets = 0;
    CReassembler r;
    r.Add("s", last, t0, out);
    EXPECT_FALSE(r.Add("s", beyond, t0, out));
    EXPECT_EQ(r.incompleteMessages(), 0u);
  }
}

// Both senders use the very same message id. Packet 0 from one and packet 1 from the other would
// complete a message if the id alone were the key; instead they form two entries, and the first
// completes only with its own packet 1.
TEST(Reassembly, SendersWithTheSameIdAreKeptApart) {
  const auto t0 = CReassembler::tClock::time_point();
  Fragments f(2);
  CReassembler r;
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(r.Add("10.0.0.1:5000", f.Packet(0), t0, out));
  EXPECT_FALSE(r.Add("10.0.0.2:5000", f.Packet(1), t0, out));
  EXPECT_EQ(r.incompleteMessages(), 2u);
  EXPECT_TRUE(r.Add("10.0.0.1:5000", f.Packet(1), t0, out));
  EXPECT_EQ(out, f.message);
}

// Sends the first packet of 1000 different messages, none of which can complete. At 100 payload
// octets each, eight messages hold 800, so the limit on their number is reached before the 2000
// octets. Both limits are checked after every Add, not just at the end.
TEST(Reassembly, BoundsHoldUnderAFlood) {
  const auto t0 = CReassembler::tClock::time_point();
  Miop::tReassemblyLimits limits;
  limits.maxIncompleteMessages = 8;
  limits.maxHeldBytes = 2000;
  limits.maxMessageBytes = 1000;
  CReassembler r(limits);
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 1000; ++i) {
    Fragments f(3);
    r.Add("s", f.Packet(0), t0, out);
    EXPECT_LE(r.incompleteMessages(), 8u);
    EXPECT_LE(r.heldBytes(), 2000u);
  }
  // A message larger than its bound never completes.
  Fragments big(12);  // 1150 octets
  // A new reassembler keeps leftovers of the flood out of this check. Ten packets reach the
  // 1000-octet bound exactly and the eleventh would exceed it, although one message is well within
  // the other limit on count.
  CReassembler fresh(limits);
  bool completed = false;
  for (std::size_t i = 0; i < big.datagrams.size(); ++i)
    completed = completed || fresh.Add("s", big.Packet(i), t0, out);
  EXPECT_FALSE(completed);
  // The oldest incomplete message makes room for new ones.
  Fragments f(2);
  // Fed to the reassembler that went through the flood, so a full table must not lock out a new
  // sender's message.
  EXPECT_FALSE(r.Add("s", f.Packet(0), t0, out));
  EXPECT_TRUE(r.Add("s", f.Packet(1), t0, out));
}

//------------------------------------------------------------------ GIOP request

using GiopRequest = TalixTest::COrbFixture;

// Writes a request, checks fixed offsets in the raw octets, then reads it back. The raw checks
// matter because a writer and parser sharing the same layout mistake would still agree with each
// other.
TEST_F(GiopRequest, CarriesTheGroupProfileAndRoundTrips) {
  const Miop::tGroupUrl url = Miop::ParseGroupUrl("corbaloc:miop:1.0@1.0-D-9-3/239.255.0.1:46000");
  Miop::CRequestWriter w(url, "GenericSimpleMethod", 77);
  CORBA::Long command = 5, value = -6;
  // In omniORB the operator >>= writes the value on its left into the stream, and <<= reads from
  // the stream into it. Arguments must be read back in the order they were written.
  command >>= w.body();
  value >>= w.body();
  w.body().marshalString("hello");
  const std::vector<std::uint8_t> m = w.Finish();

  // Layout: GIOP 1.2 Request, native byte order, size filled in.
  ASSERT_GE(m.size(), 24u);
  EXPECT_EQ(0, std::memcmp(m.data(), "GIOP\x01\x02", 6));
  EXPECT_EQ(m[7], 0);  // Request
  std::uint32_t size;
  std::memcpy(&size, m.data() + 8, 4);  // little endian host
  // The GIOP size field counts what follows the 12-octet header, not the header itself.
  EXPECT_EQ(size, m.size() - 12);
  EXPECT_EQ(m[16], 0);                 // response flags: none expected
  // The request id takes octets 12 to 15, the response flags 16 and three reserved octets 17 to
  // 19. The addressing choice is a 16-bit value at 20, and two octets of alignment put the profile
  // tag at 24.
  EXPECT_EQ(m[20] | (m[21] << 8), 1);  // ProfileAddr
  std::uint32_t tag;
  std::memcpy(&tag, m.data() + 24, 4);
  EXPECT_EQ(tag, 3u);  // UIPMC

  Miop::tParsedRequest r;
  const char* why = nullptr;
  ASSERT_TRUE(Miop::ParseRequest(m, r, why)) << why;
  EXPECT_EQ(r.requestId, 77u);
  EXPECT_EQ(r.operation, "GenericSimpleMethod");
  EXPECT_EQ(r.group.domainId, "D");
  EXPECT_EQ(r.group.groupId, 9u);
  EXPECT_EQ(r.group.refVersion, 3u);
  // GIOP 1.2 aligns a request body to 8 octets, counted from the start of the message.
  EXPECT_EQ(r.bodyOffset % 8, 0u);
  auto body = Miop::OpenBody(m, r);
  CORBA::Long c2, v2;
  c2 <<= *body;
  v2 <<= *body;
  // The String_var owns the string returned by the stream and frees it.
  CORBA::String_var text = body->unmarshalString();
  EXPECT_EQ(c2, 5);
  EXPECT_EQ(v2, -6);
  EXPECT_STREQ(text.in(), "hello");
}

TEST_F(GiopRequest, RefusesWhatIsNotAGroupRequest) {
  const Miop::tGroupUrl url = Miop::ParseGroupUrl("corbaloc:miop:1.0@1.0-D-1/239.255.0.1:46000");
  const std::vector<std::uint8_t> good = Miop::CRequestWriter(url, "Ping", 1).Finish();
  // Copies the good request and overwrites one octet, so each refusal can be traced to that octet.
  // The offsets are those of the GIOP header and the start of the request header; the rows for the
  // size and the profile tag change the low octet of a little-endian field.
  auto variant = [&](std::size_t at, std::uint8_t value) {
    auto m = good;
    m[at] = value;
    return m;
  };
  // The first 40 octets, with a GIOP size that says so.
  auto truncated = [&] {
    std::vector<std::uint8_t> m(good.begin(), good.begin() + 40);
    // 28 is 40 less the 12-octet header. With a matching size the message passes as complete, and
    // the parser has to notice the cut while reading the request itself.
    const std::uint32_t size = 28;
    std::memcpy(m.data() + 8, &size, 4);
    return m;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
  } cases[] = {
      {"empty", {}},
      {"not GIOP", variant(0, 'X')},
      {"GIOP 1.0", variant(5, 0)},
      {"a GIOP fragment", variant(6, good[6] | 2)},
      {"a Reply", variant(7, 1)},
      {"size too large", variant(8, good[8] + 1)},
      {"KeyAddr target", variant(20, 0)},
      {"not a UIPMC profile", variant(24, 0)},
      {"truncated", truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Miop::tParsedRequest r;
    const char* why = nullptr;
    EXPECT_FALSE(Miop::ParseRequest(c.message, r, why));
    EXPECT_NE(why, nullptr);
  }
}

// The walk that guards unmarshalling accepts what the ORB decodes and refuses
// what would make the ORB give up halfway.
TEST_F(GiopRequest, ArgumentWalkRefusesWhatTheOrbCannotDecode) {
  const CORBA::ULong kLatin1 = 0x00010001, kUtf8 = 0x05010001, kUtf16 = 0x00010109;
  using tWriter = std::function<void(cdrStream&)>;
  using tWalk = std::function<bool(Miop::CCdrCheck&)>;
  // Runs a writer on a memory stream and returns a copy of the octets, since the stream's buffer
  // goes away with it. The code sets are set first so that strings are encoded as Latin-1 and wide
  // strings as UTF-16 under GIOP 1.2 rules.
  auto bytes = [](const tWriter& write) {
    cdrMemoryStream s;
    GIOP::Version v;
    v.major = 1;
    v.minor = 2;
    s.TCS_C(omni::omniCodeSet::getTCS_C(0x00010001, v));
    s.TCS_W(omni::omniCodeSet::getTCS_W(0x00010109, v));
    write(s);
    const auto* p = static_cast<const std::uint8_t*>(s.bufPtr());
    return std::vector<std::uint8_t>(p, p + s.bufSize());
  };
  auto octets = [](cdrStream& s, std::initializer_list<int> list) {
    for (int o : list) s.marshalOctet(CORBA::Octet(o));
  };
  // A length, then octets: a string or sequence as it stands on the wire.
  auto counted = [](CORBA::ULong length, std::vector<int> body) -> tWriter {
    // Captures by copy because the writer is run later, when the parameters of counted no longer
    // exist. The length is written as given and need not match the octets, which is how the false
    // lengths are made.
    return [=](cdrStream& s) {
      CORBA::ULong n = length;
      n >>= s;
      for (int o : body) s.marshalOctet(CORBA::Octet(o));
    };
  };
  // An object reference with one IIOP 1.0 profile, host given, tail appended.
  auto reference = [&](const std::string& host, bool trailing) {
    return [=](cdrStream& s) {
      // The encapsulation stream writes its own byte order octet first, so the code goes on with
      // the version, 1.0. Alignment inside it counts from its own start.
      cdrEncapsulationStream e;
      e.marshalOctet(1);
      e.marshalOctet(0);
      const CORBA::ULong hostLength = CORBA::ULong(host.size() + 1);  // with its NUL
      hostLength >>= e;
      // Copies by length and not up to the first NUL, so a host with a NUL inside reaches the wire
      // whole.
      e.put_octet_array(reinterpret_cast<const CORBA::Octet*>(host.c_str()), hostLength);
      CORBA::UShort port = 2809;
      port >>= e;
      CORBA::ULong key = 1;
      key >>= e;
      e.marshalOctet('k');
      // An IIOP 1.0 profile ends with the object key. The extra octet is counted in the profile
      // length below, so it lies inside the profile as unexplained data.
      if (trailing) e.marshalOctet(0);
      s.marshalRawString("IDL:omg.org/CosTrading/Lookup:1.0");
      // A reference on the wire is a type id, a count of profiles, then a tag, length and body for
      // each. Here there is one profile, and tag 0 means IIOP.
      CORBA::ULong one = 1, tag = 0, length = e.bufSize();
      one >>= s;
      tag >>= s;
      length >>= s;
      s.put_octet_array(static_cast<const CORBA::Octet*>(e.bufPtr()), length);
    };
  };
  CORBA::Object_var real = orb->string_to_object("corbaloc::127.0.0.1:2809/TradingService");
  const tWalk isReference = [](Miop::CCdrCheck& c) { return c.ObjectReference(); };
  const tWalk isString = [](Miop::CCdrCheck& c) { return c.String(); };
  const tWalk isWString = [](Miop::CCdrCheck& c) { return c.WString(); };
  // The string rows turn on exact octets. C3 A9 is U+00E9, which fits Latin-1, while E2 82 AC is
  // U+20AC, which does not. Wide strings in GIOP 1.2 have a length in octets and no terminator, so
  // 3 cannot hold whole UTF-16 units. D8 3C DF B9 combine to U+1F3B9, but D8 00 alone is half a
  // pair. The sequence row promises 1000 elements of 4 octets with none following.
  struct Case {
    const char* what;
    tWriter write;
    tWalk walk;
    // The code set the walk is told the sender uses. It does not change how the data is written,
    // which is Latin-1 for marshalString throughout.
    CORBA::ULong charCodeSet;
    bool ok;
    bool orbDecodes = false;  // what the walk accepts, the ORB decodes as a reference
  } cases[] = {
      {"a real reference", [&](cdrStream& s) { CORBA::Object::_marshalObjRef(real, s); },
       isReference, kLatin1, true, true},
      {"a nil reference",
       [&](cdrStream& s) { CORBA::Object::_marshalObjRef(CORBA::Object::_nil(), s); }, isReference,
       kLatin1, true, true},
      {"an IIOP profile", reference("127.0.0.1", false), isReference, kLatin1, true, true},
      {"trailing octet in the profile", reference("127.0.0.1", true), isReference, kLatin1, false},
      {"NUL inside the host", reference(std::string("127.0\0.1", 8), false), isReference, kLatin1,
       false},
      {"string", [](cdrStream& s) { s.marshalString("Fader 1"); }, isString, kLatin1, true},
      {"string without NUL", counted(2, {'a', 'b'}), isString, kLatin1, false},
      {"string with inner NUL", counted(3, {'a', 0, 0}), isString, kLatin1, false},
      {"empty length", counted(0, {}), isString, kLatin1, false},
      {"UTF-8 within Latin-1", counted(3, {0xC3, 0xA9, 0}), isString, kUtf8, true},
      {"UTF-8 beyond Latin-1", counted(4, {0xE2, 0x82, 0xAC, 0}), isString, kUtf8, false},
      {"unknown char code set", [](cdrStream& s) { s.marshalString("x"); }, isString, 0x00010020,
       false},
      {"wide string", [](cdrStream& s) { s.marshalWString(L"Fader \u00e9"); }, isWString, kLatin1,
       true},
      {"wide string of odd length", counted(3, {0, 'a', 0}), isWString, kLatin1, false},
      {"unpaired surrogate", counted(2, {0xD8, 0x00}), isWString, kLatin1, false},
      {"paired surrogates", counted(4, {0xD8, 0x3C, 0xDF, 0xB9}), isWString, kLatin1, true},
      {"boolean 2", [&](cdrStream& s) { octets(s, {2}); },
       [](Miop::CCdrCheck& c) { return c.Boolean(); }, kLatin1, false},
      {"sequence longer than the data", counted(1000, {}),
       [](Miop::CCdrCheck& c) { return c.PrimitiveSequence(4); }, kLatin1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> data = bytes(c.write);
    Miop::CCdrCheck check(data.data(), data.size(), 0, omni::myByteOrder != 0, c.charCodeSet,
                          kUtf16);
    // Success needs both the result of the walk and the checker's own state afterwards.
    EXPECT_EQ(c.walk(check) && check.ok(), c.ok);
    if (c.orbDecodes) {
      // The stream's constructor takes a non-const buffer, hence the cast; the data is only read
      // here.
      cdrMemoryStream in(const_cast<std::uint8_t*>(data.data()), data.size());
      EXPECT_NO_THROW(CORBA::Object_var(CORBA::Object::_unmarshalObjRef(in)));
    }
  }
}

// A request as a big-endian peer sends it (byte order flag 0 in GIOP and in
// every encapsulation), with an unknown service context before the code sets.
TEST_F(GiopRequest, BigEndianRequestFromAnotherOrbParses) {
  cdrMemoryStream s;
  s.setByteSwapFlag(false);  // big endian
  GIOP::Version v;
  v.major = 1;
  v.minor = 2;
  s.TCS_C(omni::omniCodeSet::getTCS_C(0x00010001, v));
  // Builds the content in a separate stream because CDR alignment restarts at the beginning of
  // each encapsulation. Its length, known only afterwards, is written to the message first, then
  // the octets.
  auto encapsulate = [&](const std::function<void(cdrMemoryStream&)>& write) {
    cdrMemoryStream e;
    e.setByteSwapFlag(false);
    e.TCS_C(s.TCS_C());
    e.marshalOctet(0);  // big endian
    write(e);
    const CORBA::ULong length = e.bufSize();
    length >>= s;
    s.put_octet_array(static_cast<const CORBA::Octet*>(e.bufPtr()), length);
  };
  const CORBA::Octet header[] = {'G', 'I', 'O', 'P', 1, 2, 0, 0};
  s.put_octet_array(header, sizeof(header));
  // The size is a placeholder of 0. It is written now to hold its four octets and patched once the
  // whole message exists.
  CORBA::ULong size = 0, requestId = 9, tag = 3;
  size >>= s;
  requestId >>= s;
  const CORBA::Octet flags[] = {0, 0, 0, 0};
  s.put_octet_array(flags, 4);
  CORBA::Short profileAddr = 1;
  profileAddr >>= s;
  tag >>= s;
  // The profile, then the group component inside it, each big endian.
  cdrMemoryStream component;
  component.setByteSwapFlag(false);
  component.marshalOctet(0);
  component.marshalOctet(1);
  component.marshalOctet(0);
  component.marshalRawString("TalixDiscovery");
  // The 64-bit group id needs 8-octet alignment within the component. The domain's 15 octets with
  // NUL occupy 8 to 22, so the id goes to 24 to 31 and the reference version to 32 to 35. Written
  // straight into the profile, the padding would depend on the profile's own offsets.
  CORBA::ULongLong groupId = 1;
  CORBA::ULong refVersion = 0;
  groupId >>= component;
  refVersion >>= component;
  // The profile body: version 1.0, the group address and port, then one tagged component holding
  // the group.
  encapsulate([&](cdrMemoryStream& e) {
    e.marshalOctet(1);
    e.marshalOctet(0);
    e.marshalRawString("224.1.239.2");
    CORBA::UShort port = 4242;
    port >>= e;
    CORBA::ULong one = 1, groupTag = 39, length = component.bufSize();
    one >>= e;
    groupTag >>= e;
    length >>= e;
    e.put_octet_array(static_cast<const CORBA::Octet*>(component.bufPtr()), length);
  });
  s.marshalRawString("GenericSimpleMethod");
  CORBA::ULong contexts = 2, unknownId = 0x4f4d0000, codeSetsId = 1;
  contexts >>= s;
  unknownId >>= s;
  // Two octets of content, the byte order and a 7. The parser has to skip them by length and then
  // realign to 4 before it can read the id of the next context.
  encapsulate([](cdrMemoryStream& e) { e.marshalOctet(7); });
  codeSetsId >>= s;
  encapsulate([](cdrMemoryStream& e) {
    CORBA::ULong c = 0x00010001, w = 0x00010109;
    c >>= e;
    w >>= e;
  });
  // The body must start on a multiple of 8 from the start of the message, whereas the service
  // contexts end wherever their lengths take them.
  s.alignOutput(omni::ALIGN_8);
  CORBA::Long command = -2, value = 70000;
  command >>= s;
  value >>= s;
  s.marshalString("from afar");
  const auto* p = static_cast<const std::uint8_t*>(s.bufPtr());
  std::vector<std::uint8_t> m(p, p + s.bufSize());
  const std::uint32_t bodySize = std::uint32_t(m.size() - 12);
  // Fills in the size at offset 8, most significant octet first, to agree with the byte order flag
  // of 0 in the header.
  for (int i = 0; i < 4; ++i) m[8 + i] = std::uint8_t(bodySize >> (8 * (3 - i)));

  Miop::tParsedRequest r;
  const char* why = nullptr;
  ASSERT_TRUE(Miop::ParseRequest(m, r, why)) << why;
  EXPECT_FALSE(r.littleEndian);
  EXPECT_EQ(r.requestId, 9u);
  EXPECT_EQ(r.operation, "GenericSimpleMethod");
  EXPECT_EQ(r.group.domainId, "TalixDiscovery");
  EXPECT_EQ(r.group.groupId, 1u);
  // Checks the arguments against the named interface before they are unmarshalled.
  EXPECT_TRUE(Miop::ArgumentsWellFormed("Talix::Discovery", m, r));
  auto body = Miop::OpenBody(m, r);
  CORBA::Long c2, v2;
  c2 <<= *body;
  v2 <<= *body;
  CORBA::String_var text = body->unmarshalString();
  EXPECT_EQ(c2, -2);
  // 70000 is 0x00011170; read in the wrong byte order it would be 0x70110100, so a missing swap
  // cannot go unnoticed.
  EXPECT_EQ(v2, 70000);
  EXPECT_STREQ(text.in(), "from afar");
}

}  // namespace
