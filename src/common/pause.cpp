/*
 * Turns seconds into scaled milliseconds and waits for them, either on a coroutine's timer or by
 * blocking the thread. The factor is read from the environment on first use and cached in an
 * atomic.
 */
#include "common/pause.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/flavour.h"

namespace asio = boost::asio;

namespace pelivo::common {
namespace {

// Negative: not read yet. Set once, read from every thread.
std::atomic<double> g_scale{-1.0};

double read_scale() {
    auto text = dev_env("PELIVO_TIME_SCALE");
    if (!text) {
        return 1.0;
    }
    char* end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    // Text without a leading number, and zero, negative or non-finite values, leave pauses
    // unscaled.
    if (end == text->c_str() || !std::isfinite(value) || value <= 0) {
        return 1.0;
    }
    return value;
}

}  // namespace

double time_scale() {
    double scale = g_scale.load();
    // Threads arriving together may each read the variable, which is harmless as they store the
    // same result.
    if (scale <= 0) {
        scale = read_scale();
        g_scale.store(scale);
    }
    return scale;
}

void set_time_scale_for_testing(double scale) {
    g_scale.store(scale);
}

std::chrono::milliseconds scaled(double seconds) {
    double ms = seconds * 1000.0 * time_scale();
    // 2 seconds at 0.05 give 100 ms; negative input gives 0.
    return std::chrono::milliseconds(ms > 0 ? static_cast<long long>(std::llround(ms)) : 0);
}

asio::awaitable<void> pause(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor, scaled(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

void pause_blocking(double seconds) {
    std::this_thread::sleep_for(scaled(seconds));
}

}  // namespace pelivo::common
