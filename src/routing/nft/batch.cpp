#include "routing/nft/batch.h"

#include <fmt/format.h>
#include <libnftnl/common.h>
#include <linux/netfilter/nfnetlink.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace qm::routing::nft {
Batch::Batch() {
  // Like nft, start from the clock so answers to an earlier socket's batch
  // can never be mistaken for ours.
  firstSeq_ = static_cast<uint32_t>(time(nullptr));
  nextSeq_ = firstSeq_ + 1;  // firstSeq_ itself is the begin marker's
}

void Batch::Add(std::string what, const Build& build, size_t bound) {
  // The libnftnl builders write without bounds checks: a message that might
  // not fit is refused before anything is written.
  if (bound > kMessageLimit) {
    return Defer(Error{fmt::format("failed to {}: message of up to {} bytes exceeds the limit of {}", what,
                                   bound, kMessageLimit),
                       {}});
  }
  // Some libmnl versions (1.0.4, Debian 12's) leave the padding after an
  // attribute as they find it, so the space a message can take is cleared
  // first: otherwise bytes of the previous message go out as this one's padding.
  if (scratch_.empty()) scratch_.resize(kMessageLimit);
  std::memset(scratch_.data(), 0, bound);
  uint32_t seq = nextSeq_++;
  nlmsghdr* nlh = build(scratch_.data(), seq);
  if (nlh->nlmsg_len > bound) {
    return Defer(Error{fmt::format("failed to {}: message of {} bytes exceeds its bound of {}", what,
                                   nlh->nlmsg_len, bound),
                       {}});
  }
  nlh->nlmsg_flags |= NLM_F_ACK;
  size_t offset = body_.size();
  body_.insert(body_.end(), scratch_.data(), scratch_.data() + NLMSG_ALIGN(nlh->nlmsg_len));
  entries_.push_back({seq, std::move(what), offset, nlh->nlmsg_len});
}

void Batch::Defer(Error error) {
  if (!deferred_) deferred_ = std::move(error);
}

std::vector<uint8_t> Batch::Serialize() const {
  std::vector<char> marker(NLMSG_SPACE(sizeof(nfgenmsg)));
  std::vector<uint8_t> out;
  nlmsghdr* begin = nftnl_batch_begin(marker.data(), firstSeq_);
  out.insert(out.end(), marker.data(), marker.data() + begin->nlmsg_len);
  out.insert(out.end(), body_.begin(), body_.end());
  nlmsghdr* end = nftnl_batch_end(marker.data(), nextSeq_);
  out.insert(out.end(), marker.data(), marker.data() + end->nlmsg_len);
  return out;
}

std::vector<std::vector<uint8_t>> Batch::Messages() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : entries_) {
    out.emplace_back(body_.begin() + e.offset, body_.begin() + e.offset + e.length);
  }
  return out;
}

std::optional<std::string> Batch::describe(uint32_t seq) const {
  for (const auto& e : entries_) {
    if (e.seq == seq) return e.what;
  }
  return std::nullopt;
}

Result<> Batch::Commit(Socket& socket) {
  if (deferred_) {
    Error error = std::move(*deferred_);
    Clear();
    return std::unexpected(std::move(error));
  }
  if (empty()) return {};
  auto sent = socket.Send(Serialize());
  if (!sent) {
    Clear();
    return sent;
  }
  auto acked = drainAcks(socket, socket.portId());
  Clear();
  return acked;
}

// The kernel handles the whole batch inside the send call, so by now every
// answer is queued on the socket: read until each message is acknowledged or
// nothing is left. The first refusal wins; later ones are usually its echo.
Result<> Batch::drainAcks(Socket& socket, uint32_t portId) {
  std::optional<Error> failure;
  size_t acks = 0;
  while (acks < entries_.size()) {
    auto data = socket.ReceiveNow();
    if (!data) return std::unexpected(std::move(data.error()));
    if (data->empty()) break;
    int len = static_cast<int>(data->size());
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data->data()); NLMSG_OK(nlh, len);
         nlh = NLMSG_NEXT(nlh, len)) {
      if (nlh->nlmsg_pid != portId || nlh->nlmsg_type != NLMSG_ERROR) continue;
      ++acks;
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nlh));
      if (err->error == 0 || failure) continue;
      std::string what = describe(nlh->nlmsg_seq).value_or("commit nftables batch");
      failure = Error{fmt::format("failed to {}: {}", what, std::strerror(-err->error)), {}};
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

void Batch::Clear() {
  body_.clear();
  entries_.clear();
  deferred_.reset();
  firstSeq_ = nextSeq_++;
  nextSeq_ = firstSeq_ + 1;
}

}  // namespace qm::routing::nft
