/*
 * Checks how on_pool and with_cleanup behave on success, failure and cancellation. run_on_loop
 * drives a coroutine to its end on the calling thread and hands its value or exception to the
 * plain test code, while wait_ms serves as a short time limit and as a body that hangs. The
 * cancellation tests race two awaitables with ||, whose result index tells which side won.
 */
#include "common/async.h"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "common/pause.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using pelivo::common::is_cancellation;
using pelivo::common::on_pool;
using pelivo::common::with_cleanup;

namespace {

// Runs `job` on a fresh loop until it is done; rethrows what it threw.
template <typename T>
T run_on_loop(asio::awaitable<T> job) {
    asio::io_context loop;
    std::exception_ptr failure;
    // An optional lets T lack a default constructor. For void the bool only keeps the type valid:
    // the handler then gets no value and the optional stays empty.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    asio::co_spawn(loop, std::move(job), [&](std::exception_ptr e, auto... value) {
        failure = e;
        if constexpr (sizeof...(value) == 1) {
            result.emplace(std::move(value)...);
        }
    });
    loop.run();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

asio::awaitable<void> wait_ms(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(OnPool, RunsOffTheLoopAndBringsBackValueOrFailure) {
    asio::thread_pool pool(2);
    auto loop_thread = std::this_thread::get_id();
    auto which_thread = [] { return std::this_thread::get_id(); };
    // run_on_loop runs its loop on this very thread, so a differing id proves that the job ran in
    // the pool.
    EXPECT_NE(run_on_loop(on_pool(pool, which_thread)), loop_thread);

    auto text = [] { return std::string("图片"); };
    EXPECT_EQ(run_on_loop(on_pool(pool, text)), "图片");
    auto fails = []() -> int { throw std::runtime_error("下载失败"); };
    EXPECT_THROW(run_on_loop(on_pool(pool, fails)), std::runtime_error);
    pool.join();
}

TEST(OnPool, CancelledWaitResumesAtOnceAndDropsTheHelpersResult) {
    asio::io_context loop;  // outlives the helper, as the worker's loop does
    asio::thread_pool pool(1);
    std::promise<void> release;
    // The lambda holds its own copy of the shared future; a plain std::future could not be copied
    // into it.
    auto released = release.get_future().share();
    // Neither index of the race, so a coroutine that never got to the end would show up as 9.
    std::size_t winner = 9;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto blocked = [released] {
                released.wait();
                return 42;
            };
            // The || finishes only when both sides have ended. The helper cannot return before the
            // release, so the timer wins with index 1, and loop.run() can return only because the
            // cancelled on_pool wait resumes by itself.
            auto outcome = co_await (on_pool(pool, blocked) || wait_ms(5));
            winner = outcome.index();
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(winner, 1u);  // the helper is still blocked; the wait did not hang on it
    // Must come before the join, which would otherwise wait forever for the blocked helper.
    release.set_value();
    pool.join();  // its result goes to a loop nobody runs any more: dropped
}

TEST(WithCleanup, CleanupThatWaitsStillRunsAfterTheTimeLimitCancelledTheBody) {
    asio::thread_pool pool(1);
    std::vector<std::string> events;
    std::exception_ptr body_failure;

    auto job = [&]() -> asio::awaitable<void> {
        auto body = [&]() -> asio::awaitable<void> {
            events.push_back("body started");
            co_await wait_ms(60'000);  // hangs until cancelled
            events.push_back("body finished");
        };
        auto cleanup = [&]() -> asio::awaitable<void> {
            co_await wait_ms(1);  // a wait on the loop, as closing a browser is
            auto nothing = [] {};
            co_await on_pool(pool, nothing);
            events.push_back("cleanup done");
        };
        try {
            // The body goes in as an awaitable, the cleanup as a callable, so that no cleanup
            // coroutine exists until with_cleanup calls it.
            co_await with_cleanup(body(), cleanup);
        } catch (...) {
            body_failure = std::current_exception();
            throw;
        }
    };
    // The closure is a temporary, but it lives until the whole expression ends, which is after
    // run_on_loop has finished the coroutine that uses it.
    auto outcome = run_on_loop([&]() -> asio::awaitable<std::size_t> {
        auto quiet_job = [&]() -> asio::awaitable<void> {
            try {
                co_await job();
            } catch (...) {
            }
        };
        auto raced = co_await (quiet_job() || wait_ms(5));
        co_return raced.index();
    }());

    EXPECT_EQ(outcome, 1u);
    // The missing "body finished" shows that the cancelled wait threw, and "cleanup done" that the
    // cancellation did not reach the cleanup's own two waits.
    EXPECT_EQ(events, (std::vector<std::string>{"body started", "cleanup done"}));
    EXPECT_TRUE(is_cancellation(body_failure));
    pool.join();
}

TEST(WithCleanup, RunsAfterSuccessAndFailureAndNeverHidesTheOutcome) {
    int cleanups = 0;
    auto counted = [&]() -> asio::awaitable<void> {
        ++cleanups;
        co_return;
    };
    auto failing_cleanup = [&]() -> asio::awaitable<void> {
        ++cleanups;
        throw std::runtime_error("关闭浏览器失败");
        // Never reached, but it makes the lambda a coroutine, so the throw happens when it is
        // awaited and not when it is called.
        co_return;
    };
    auto value = [&]() -> asio::awaitable<int> { co_return 7; };
    auto fails = [&]() -> asio::awaitable<int> {
        throw std::runtime_error("发布失败");
        co_return 0;
    };

    EXPECT_EQ(run_on_loop(with_cleanup(value(), counted)), 7);
    EXPECT_EQ(run_on_loop(with_cleanup(value(), failing_cleanup)), 7);
    try {
        run_on_loop(with_cleanup(fails(), failing_cleanup));
        FAIL() << "the body's failure must come through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "发布失败");
    }
    // One cleanup for each of the three runs, whether the body or the cleanup failed.
    EXPECT_EQ(cleanups, 3);
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
}

}  // namespace
