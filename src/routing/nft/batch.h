#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "routing/nft/socket.h"

namespace qm::routing::nft {

// The messages of one nftables transaction. Each message gets its own sequence
// number and asks for an ack, and the batch remembers what each message does,
// so a refusal by the kernel names the object: "failed to add chain t/c: ...".
// Commit wraps the messages in begin and end markers and sends them at once;
// the kernel applies all of them or none.
class Batch {
 public:
  using Build = std::function<nlmsghdr*(char* buf, uint32_t seq)>;

  Batch();

  // The most a table, chain, set or rule message of ours can take.
  static constexpr size_t kSmallMessageBound = 8 * 1024;
  // The largest message the batch builds at all.
  static constexpr size_t kMessageLimit = 64 * 1024;

  // Appends the message that build writes into buf; what reads like "add table x".
  // bound is the most the message can take: build writes without bounds
  // checks, so a bound over kMessageLimit is refused (deferred) before build
  // runs, and a message longer than its bound is refused after.
  void Add(std::string what, const Build& build, size_t bound = kSmallMessageBound);
  // Remembers a failure found while preparing a message (an allocation); Commit
  // reports it instead of sending anything.
  void Defer(Error error);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Begin marker, the messages, end marker: the bytes Commit sends.
  std::vector<uint8_t> Serialize() const;
  // The messages alone, one byte string each, for tests that parse them back.
  std::vector<std::vector<uint8_t>> Messages() const;

  // Sends the batch and reads every ack; the first refusal is the result.
  // An empty batch sends nothing: the kernel would answer an empty
  // transaction with nothing either, so there would be nothing to wait for.
  [[nodiscard]] Result<> Commit(Socket& socket);
  void Clear();

 private:
  struct Entry {
    uint32_t seq;
    std::string what;
    size_t offset;
    size_t length;
  };
  std::optional<std::string> describe(uint32_t seq) const;
  [[nodiscard]] Result<> drainAcks(Socket& socket, uint32_t portId);

  uint32_t firstSeq_;
  uint32_t nextSeq_;
  std::vector<char> scratch_;  // where each message is built before it joins body_
  std::vector<uint8_t> body_;
  std::vector<Entry> entries_;
  std::optional<Error> deferred_;
};

}  // namespace qm::routing::nft
