#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm::http {

// Counts the open connections of each client (by ClientKey) and refuses
// one beyond the cap. Places are taken by the accept loop and given back
// on the connections' threads: safe for use from any thread.
class ConnectionLimit {
 public:
  // One connection's place; gives it back when it goes. An uncounted
  // client's slot holds no place.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ConnectionLimit;
    Slot(ConnectionLimit* limit, std::string key) : limit_(limit), key_(std::move(key)) {}
    ConnectionLimit* limit_;
    std::string key_;
  };

  // perClient 0: no limit.
  ConnectionLimit(size_t perClient, bool capLoopback) : perClient_(perClient), capLoopback_(capLoopback) {}
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // A place for one more connection of the client at this address, or
  // nothing when it holds its share already (logged once while it does).
  std::optional<Slot> Take(std::string_view address);

 private:
  struct Count {
    size_t open = 0;
    bool refusedLogged = false;
  };
  void giveBack(const std::string& key);

  const size_t perClient_;
  const bool capLoopback_;
  std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;  // guarded by mu_; no entry holds 0
};

}  // namespace qm::http
