#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

// The coroutine toolkit every layer uses: blocking work on helper threads,
// clean-up that survives cancellation, and telling cancellation apart from
// ordinary failures.
namespace pelivo::common {

namespace detail {

template <typename T>
struct PoolResult {
    std::optional<T> value;
    void set(T v) { value.emplace(std::move(v)); }
    T take() { return std::move(*value); }
};

template <>
struct PoolResult<void> {
    void take() {}
};

// Lives as long as either side still needs it: the awaiting coroutine may
// be gone (cancelled) when the helper thread finishes.
template <typename T>
struct PoolCall {
    explicit PoolCall(const boost::asio::any_io_executor& ex) : wake(ex) {
        wake.expires_at(boost::asio::steady_timer::time_point::max());
    }
    // All three are touched on the awaiting side's executor only; the helper
    // thread hands its outcome over by posting there.
    boost::asio::steady_timer wake;
    PoolResult<T> result;
    std::exception_ptr failure;
    bool done = false;
};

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

// A word on lambdas and coroutines. g++ 12 destroys a closure (or any
// aggregate) temporary twice when it is created inside a co_await
// expression or passed straight to a coroutine: `co_await on_pool(pool,
// [p = ptr] { ... })` releases `p` one time too many. So the helpers below
// take their function objects as lvalues only, which turns that mistake into
// a compile error; name the lambda first:
//
//     auto fetch = [api = api] { return api->pending(); };
//     Json tasks = co_await on_pool(pool, fetch);

// Runs a copy of `fn` on `pool` and resumes the calling coroutine on its own
// executor with the result (or the exception `fn` threw).
//
// Cancellation: the caller resumes at once with operation_aborted; the
// helper keeps running to its end and its result is dropped. Nothing that
// the caller owns may be captured by reference in `fn` unless the caller
// outlives the helper (capture by value or shared_ptr). The caller's
// execution context must outlive the helper too: join the pool before
// destroying the loop.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::thread_pool& pool, F& fn) {
    using T = std::invoke_result_t<F&>;
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto call = std::make_shared<detail::PoolCall<T>>(ex);
    auto work = [call, ex, fn]() mutable {
        detail::PoolResult<T> result;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                fn();
            } else {
                result.set(fn());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Everything the caller will see moves to its side: the helper keeps
        // no reference to the result or the failure once it has posted them.
        auto deliver = [call = std::move(call), result = std::move(result),
                        failure = std::move(failure)]() mutable {
            call->result = std::move(result);
            call->failure = std::move(failure);
            call->done = true;
            call->wake.cancel();
        };
        asio::post(ex, std::move(deliver));
    };
    asio::post(pool, std::move(work));
    co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!call->done) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (call->failure) {
        std::rethrow_exception(call->failure);
    }
    co_return call->result.take();
}

// Runs a copy of `fn` on `helpers` and resumes the caller on its own
// executor with the result, or the failure `fn` threw: `on_pool` for work
// whose outcome the caller must see even when it is cancelled meanwhile.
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

// True for the failure a cancelled wait raises (a job's time limit, a stop,
// a parallel group cancelling its other branch), which clean-up code must
// not swallow.
inline bool is_cancellation(const std::exception_ptr& failure) {
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// Rethrows `failure` when it is such a cancellation; any other failure is
// left to the caller.
inline void rethrow_if_cancelled(const std::exception_ptr& failure) {
    if (is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
}

// What `attempt` gives back: the body's value, or the failure it threw.
template <typename T>
struct Attempt {
    std::optional<T> value;  // empty when the body failed
    std::exception_ptr failure;
};

template <>
struct Attempt<void> {
    std::exception_ptr failure;
};

// Runs `body` for a step whose failure the caller handles itself (logs it,
// goes on without it): every failure comes back as a value, except a
// cancellation, which propagates so that the job still ends at its limit.
// It replaces the ladder of catch-all, rethrow-if-cancelled and test.
template <typename T>
boost::asio::awaitable<Attempt<T>> attempt(boost::asio::awaitable<T> body) {
    Attempt<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            outcome.value.emplace(co_await std::move(body));
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    rethrow_if_cancelled(outcome.failure);
    co_return outcome;
}

// Runs `body`, then `cleanup` however `body` ended. When `body` was
// cancelled, the coroutine's cancellation state is reset first so that the
// clean-up may itself wait (closing a browser, deleting files on the pool);
// the original failure is rethrown afterwards. Failures of the clean-up
// itself are dropped: they must not hide the outcome of the body.
//
// `cleanup` is a named function object returning an awaitable (see above).
template <typename T, typename Cleanup>
boost::asio::awaitable<T> with_cleanup(boost::asio::awaitable<T> body, Cleanup& cleanup) {
    namespace asio = boost::asio;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(body));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await asio::this_coro::reset_cancellation_state();
    }
    try {
        co_await cleanup();
    } catch (...) {
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

}  // namespace pelivo::common
