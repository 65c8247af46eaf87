#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Plain descriptions of nftables objects, free of libnftnl types, so the mode
// services can describe what they want without including the library.
namespace qm::routing::nft {

// Address families of nftables tables (NFPROTO_*).
enum class Family : uint8_t { kInet = 1, kIpv4 = 2, kIpv6 = 10 };

// Netfilter hooks (NF_INET_*).
enum class Hook : uint32_t {
  kPrerouting = 0,
  kInput = 1,
  kForward = 2,
  kOutput = 3,
  kPostrouting = 4
};

struct ChainSpec {
  Family family;
  std::string table;
  std::string name;
  std::string type;  // "filter", "route" or "nat"
  Hook hook;
  int32_t priority;
};

struct SetSpec {
  Family family;
  std::string table;
  std::string name;  // "__set%d" lets the kernel name an anonymous set
  uint32_t keyType;  // nftables datatype number, used by `nft` to print the keys
  uint32_t keyLen;
  uint32_t flags;  // NFT_SET_* flags
};

// A queued set as rules refer to it: lookups carry both the name and the id,
// because the kernel resolves a set created in the same batch by its id.
struct SetRef {
  std::string table;
  std::string name;
  uint32_t id = 0;
};

// What a listing of the kernel's objects tells about each: enough to find a
// chain's rules and to delete a rule by its handle.
struct ChainInfo {
  Family family;
  std::string table;
  std::string name;
};

struct RuleInfo {
  uint64_t handle = 0;
  std::string userData;  // the raw bytes of the rule's user data, empty when it has none
  std::vector<std::string> expressions;  // the names of its expressions in order ("meta", "tproxy")
  std::string text;  // libnftnl's one-line rendering, for people reading a dump
};

struct TableInfo {
  Family family;
  std::string name;
};

struct SetElement {
  std::vector<uint8_t> key;
  bool intervalEnd = false;

  bool operator==(const SetElement&) const = default;
};

// Set flags (NFT_SET_*).
inline constexpr uint32_t kSetAnonymous = 0x1;
inline constexpr uint32_t kSetConstant = 0x2;
inline constexpr uint32_t kSetInterval = 0x4;

// nftables datatype numbers of set keys.
inline constexpr uint32_t kTypeIpv4Addr = 7;
inline constexpr uint32_t kTypeIpv6Addr = 8;
inline constexpr uint32_t kTypeFibAddr = 38;
inline constexpr uint32_t kTypeIfname = 41;
// Interface names as the kernel compares them: IFNAMSIZ bytes, zero-padded.
inline constexpr uint32_t kIfnameLen = 16;

}  // namespace qm::routing::nft
