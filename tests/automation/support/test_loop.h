#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace pelivo::testing {

// Runs `task` on `io` until it finishes and hands back its result or its
// failure. A task still running after `limit` fails the test instead of
// hanging it.
template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = std::chrono::seconds{120}) {
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (result.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the task did not finish in time");
        }
        if (io.stopped()) {
            io.restart();
        }
        io.run_one_for(std::chrono::milliseconds{100});
    }
    return result.get();
}

}  // namespace pelivo::testing
