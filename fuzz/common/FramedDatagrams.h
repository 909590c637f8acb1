// The input framing of the MIOP fuzzers: a series of datagrams, each preceded
// by one octet naming its sender (0..3) and a two-octet big-endian length. A
// length past the end of the input takes what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FuzzInput {

struct tDatagram {
  std::string sender;  // "10.0.0.<0..3>:4242"
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Walks the frames of one fuzzer input; does not own the input.
class CFramedDatagrams {
 public:
  CFramedDatagrams(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

  // The next datagram; false when no whole frame header is left.
  bool Next(tDatagram& out) {
    if (mAt + kFrameHeader > mSize) return false;
    out.sender = "10.0.0." + std::to_string(mData[mAt] & 3) + ":4242";
    const std::size_t length = (std::size_t(mData[mAt + 1]) << 8) | mData[mAt + 2];
    mAt += kFrameHeader;
    out.size = length < mSize - mAt ? length : mSize - mAt;
    out.data = mData + mAt;
    mAt += out.size;
    return true;
  }

 private:
  static constexpr std::size_t kFrameHeader = 3;  // sender octet + 16-bit length
  const std::uint8_t* mData;
  std::size_t mSize;
  std::size_t mAt = 0;
};

}  // namespace FuzzInput
