/*
 * Admits subscription fetches: Acquire queues a waiter holding a OneShot, and grantLocked admits
 * queued waiters while limits allow. The Slot returned calls release when destroyed, which frees
 * the host and runs grantLocked again. Close answers every waiter false.
 */
#include "subscriptions/fetch_slots.h"

#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>

namespace qm::subscriptions {
namespace {

constexpr char kClosedText[] = "server is shutting down";

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string SourceHost(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return lowerCase(parsed->host());
}

boost::asio::awaitable<Result<FetchSlots::Slot>> FetchSlots::Acquire(std::string host) {
  // Lower-casing makes hosts that differ only in case share one busy entry.
  host = lowerCase(std::move(host));
  auto granted = std::make_shared<OneShot<bool>>();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrorCode::kClosed, kClosedText);
    waiting_.push_back({host, granted});
    grantLocked();
  }
  // The wait is outside mu_; a false from Close becomes kClosed.
  const bool admitted = co_await granted->Wait();
  if (!admitted) co_return Fail(ErrorCode::kClosed, kClosedText);
  co_return Slot(this, std::move(host));
}

void FetchSlots::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& waiting : waiting_) waiting.granted->Set(false);
  waiting_.clear();
}

void FetchSlots::release(const std::string& host) {
  std::lock_guard lock(mu_);
  busy_.erase(host);
  grantLocked();
}

// OneShot::Set only posts its waiters, so it may run under mu_.
void FetchSlots::grantLocked() {
  // With a limit of 4, busy {a} and queue a,b,a,c: both a entries are skipped, b and c are
  // admitted, and a,a stay queued.
  for (auto it = waiting_.begin(); it != waiting_.end() && busy_.size() < maxParallel_;) {
    if (busy_.contains(it->host)) {
      ++it;
      continue;
    }
    busy_.insert(it->host);
    it->granted->Set(true);
    it = waiting_.erase(it);
  }
}

}  // namespace qm::subscriptions
