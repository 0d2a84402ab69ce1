#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

// Blocking work (HTTP, files) handed to the helper threads while the calling
// coroutine waits without holding its loop.
namespace pelivo::vision {

namespace detail {

// Takes `fn` by value: it lives in this coroutine's frame until it returns.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_in_place(F fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        co_return;
    } else {
        co_return fn();
    }
}

}  // namespace detail

// Runs a copy of `fn` on `helpers` and resumes the caller on its own
// executor with the result, or the failure `fn` threw.
//
// Once started, `fn` is waited for to its end even when the caller is
// cancelled meanwhile (blocking work cannot be interrupted, and what it
// leaves behind, a file say, must reach the caller's clean-up); the
// cancellation then takes effect at the caller's next wait. A caller
// cancelled before the call never starts `fn`. `fn` is taken as a named
// object: g++ 12 destroys a lambda written inside a co_await expression twice.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_helper(boost::asio::any_io_executor helpers,
                                                           F& fn) {
    namespace asio = boost::asio;
    auto work = detail::call_in_place(fn);
    // Without a cancellation slot the helper never learns of the caller's
    // cancellation: it would otherwise fail on its way back, after `fn`.
    auto done = asio::co_spawn(
        std::move(helpers), std::move(work),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return co_await std::move(done);
}

}  // namespace pelivo::vision
