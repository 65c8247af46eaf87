#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace qm {

// Runs blocking work on pool and resumes the caller on its own executor.
// Not cancellable: a caller whose client went away still waits for the work,
// so the work never outlives the frame it refers to.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(boost::asio::thread_pool& pool, F work) {
  co_return co_await boost::asio::co_spawn(
      pool, [&work]() -> boost::asio::awaitable<std::invoke_result_t<F>> { co_return work(); },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace qm
