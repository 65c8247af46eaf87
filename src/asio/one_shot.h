#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qm {

// A value set once that any number of coroutines wait for, each resumed on
// its own executor. Set and Wait may be called from any thread; the object
// must outlive its waiters.
template <class T>
class OneShot {
 public:
  // The first call sets the value and resumes every waiter; later calls
  // change nothing.
  void Set(T value) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) resume(std::move(waiter));
  }

  // A copy of the value, once it is set. Not cancellable: a waiter whose
  // caller went away still waits for the value.
  boost::asio::awaitable<T> Wait() {
    auto executor = co_await boost::asio::this_coro::executor;
    // Named, not written inside the co_await: g++ 12 may destroy such a
    // temporary twice, and this one holds a reference to the executor.
    const auto initiation = [this, executor](auto handler) {
      // Tracked, so the waiter's context keeps running until it is resumed.
      Waiter waiter{std::move(handler), boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)};
      std::unique_lock lock(mu_);
      if (!value_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      lock.unlock();
      resume(std::move(waiter));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        initiation, boost::asio::use_awaitable);
  }

 private:
  struct Waiter {
    boost::asio::any_completion_handler<void(T)> handler;
    boost::asio::any_io_executor executor;
  };

  // value_ never changes once set, so it is read here without mu_.
  void resume(Waiter waiter) {
    boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), value = *value_]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  std::mutex mu_;
  std::optional<T> value_;       // guarded by mu_ until set
  std::vector<Waiter> waiters_;  // guarded by mu_
};

}  // namespace qm
