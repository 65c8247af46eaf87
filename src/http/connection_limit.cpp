/*
 * Hands out per-client connection places: Take counts one up under the mutex and returns a Slot
 * whose destructor calls giveBack to count it down.
 */
#include "http/connection_limit.h"

#include "common/client_address.h"
#include "common/log.h"

namespace qm::http {

ConnectionLimit::Slot::Slot(Slot&& other) noexcept
    : limit_(std::exchange(other.limit_, nullptr)), key_(std::move(other.key_)) {}

ConnectionLimit::Slot::~Slot() {
  if (limit_) limit_->giveBack(key_);
}

std::optional<ConnectionLimit::Slot> ConnectionLimit::Take(std::string_view address) {
  // An empty address is a connection already gone: it ends at once.
  if (perClient_ == 0 || address.empty() || (!capLoopback_ && IsLoopback(address))) return Slot(nullptr, {});
  std::string key = ClientKey(address);
  std::lock_guard lock(mu_);
  Count& count = counts_[key];
  if (count.open >= perClient_) {
    if (!count.refusedLogged) {
      logger::Warn("Too many connections from {} ({} open): closing new ones", key, count.open);
      count.refusedLogged = true;
    }
    return std::nullopt;
  }
  ++count.open;
  return Slot(this, std::move(key));
}

void ConnectionLimit::giveBack(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  // Erasing at zero also resets refusedLogged, so a client that reaches the cap again later is
  // logged again.
  if (--it->second.open == 0) counts_.erase(it);
}

}  // namespace qm::http
