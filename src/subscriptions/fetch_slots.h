#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "asio/one_shot.h"
#include "common/error.h"

namespace qm::subscriptions {

// Providers throttle or ban an address that asks for several documents at
// once, and a router's uplink and CPU are small: one fetch per source host,
// and no more than this many in all.
inline constexpr size_t kMaxParallelFetches = 4;

// The host of a subscription address in lower case, the key fetches are
// limited by; empty when the address cannot be parsed.
std::string SourceHost(std::string_view url);

// Admits fetches in their order of arrival, at most one per host at a time
// and at most maxParallel in all; a fetch whose host is busy lets later ones
// of other hosts pass. Any thread may acquire and release slots.
class FetchSlots {
 public:
  // A fetch's right to run; it frees its host and its place when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), host_(std::move(other.host_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->release(host_);
    }

   private:
    friend class FetchSlots;
    Slot(FetchSlots* owner, std::string host) : owner_(owner), host_(std::move(host)) {}
    FetchSlots* owner_;
    std::string host_;
  };

  explicit FetchSlots(size_t maxParallel) : maxParallel_(maxParallel) {}
  FetchSlots(const FetchSlots&) = delete;
  FetchSlots& operator=(const FetchSlots&) = delete;

  // Waits for a slot for host (case does not matter). Fails with kClosed
  // once Close has been called, also while waiting.
  boost::asio::awaitable<Result<Slot>> Acquire(std::string host);
  // Refuses every waiting and later Acquire. Slots held stay valid.
  void Close();

 private:
  struct Waiting {
    std::string host;
    std::shared_ptr<OneShot<bool>> granted;  // false: closed
  };

  void release(const std::string& host);
  void grantLocked();

  const size_t maxParallel_;
  std::mutex mu_;
  std::set<std::string> busy_;    // guarded by mu_: hosts with a fetch running
  std::deque<Waiting> waiting_;  // guarded by mu_: in order of arrival
  bool closed_ = false;          // guarded by mu_
};

}  // namespace qm::subscriptions
