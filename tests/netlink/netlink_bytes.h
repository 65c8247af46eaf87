#pragma once

// A small language for laying out expected netlink messages byte by byte, in
// the byte order each field has on the wire: netlink's own headers and
// attribute headers in the order of the machine, nftables attribute values
// big-endian, register data as the kernel reads it. Tables written with it
// are right on little- and big-endian machines alike, so a value converted
// the wrong way (or not at all) shows as a mismatch on one of the two.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::routing::test_support {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Most significant byte first, whatever the machine.
inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline Bytes be64(uint64_t v) {
  return cat({be32(static_cast<uint32_t>(v >> 32)), be32(static_cast<uint32_t>(v))});
}

// The order of the machine running the test: the mirror of big-endian on a
// little-endian machine, big-endian itself on a big-endian one.
inline Bytes host(Bytes bigEndian) {
  if constexpr (std::endian::native == std::endian::little) {
    std::reverse(bigEndian.begin(), bigEndian.end());
  }
  return bigEndian;
}
inline Bytes host16(uint16_t v) { return host(be16(v)); }
inline Bytes host32(uint32_t v) { return host(be32(v)); }

inline Bytes u8(uint8_t v) { return {v}; }
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
// A string with its terminating NUL.
inline Bytes strz(std::string_view s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

// struct nlattr (length and type in host order), the payload, and zeros up to
// the next multiple of four.
inline Bytes attr(uint16_t type, const Bytes& payload) {
  Bytes out = cat({host16(static_cast<uint16_t>(NLA_HDRLEN + payload.size())), host16(type), payload});
  out.resize(NLA_ALIGN(out.size()), 0);
  return out;
}
inline Bytes nest(uint16_t type, const std::vector<Bytes>& attrs) {
  return attr(type | NLA_F_NESTED, cat(attrs));
}

// struct nlmsghdr in host order, then the body. Sequence number and port id
// are left zero: where a builder fills them in, the test zeroes them first.
inline Bytes nlmsg(uint16_t type, uint16_t flags, const Bytes& body) {
  return cat({host32(static_cast<uint32_t>(NLMSG_HDRLEN + body.size())), host16(type), host16(flags),
              host32(0), host32(0), body});
}

// The stream of messages with the sequence number of each set to zero.
inline Bytes withoutSeq(std::span<const uint8_t> stream) {
  Bytes out(stream.begin(), stream.end());
  size_t offset = 0;
  while (offset + NLMSG_HDRLEN <= out.size()) {
    nlmsghdr h;
    std::memcpy(&h, out.data() + offset, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN) break;
    h.nlmsg_seq = 0;
    std::memcpy(out.data() + offset, &h, sizeof h);
    offset += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

inline std::string hexByte(std::span<const uint8_t> bytes, size_t i) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (i >= bytes.size()) return "--";
  return {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0xF]};
}

// For EXPECT_PRED_FORMAT2: on a mismatch, the sizes and each 16-byte row that
// differs, expected above actual, with the differing bytes marked.
inline ::testing::AssertionResult SameBytes(const char* actualText, const char* expectedText,
                                            std::span<const uint8_t> actual,
                                            std::span<const uint8_t> expected) {
  if (std::ranges::equal(actual, expected)) return ::testing::AssertionSuccess();
  constexpr size_t kRow = 16;
  constexpr size_t kMaxRows = 8;
  const size_t size = std::max(actual.size(), expected.size());
  std::string report;
  size_t rows = 0;
  size_t first = size;
  for (size_t row = 0; row < size; row += kRow) {
    std::string exp, act, marks;
    bool differs = false;
    for (size_t i = row; i < std::min(row + kRow, size); ++i) {
      const bool same = i < actual.size() && i < expected.size() && actual[i] == expected[i];
      if (!same) first = std::min(first, i);
      differs |= !same;
      exp += " " + hexByte(expected, i);
      act += " " + hexByte(actual, i);
      marks += same ? "   " : " ^^";
    }
    if (!differs) continue;
    if (++rows > kMaxRows) {
      report += "\n  ...";
      break;
    }
    report += fmt::format("\n  0x{:04x} expected:{}\n         actual:  {}\n{:18}{}", row, exp, act,
                          "", marks);
  }
  return ::testing::AssertionFailure()
         << fmt::format("{} differs from {}: {} bytes, expected {}; first difference at offset 0x{:04x}",
                        actualText, expectedText, actual.size(), expected.size(), first)
         << report;
}

}  // namespace qm::routing::test_support
