#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pelivo::automation::driver {

using Clock = std::chrono::steady_clock;

// A one-time hand-over from whoever learns a result (the frame reader, an
// event handler) to the one coroutine waiting for it, on the same loop. The
// wait is a timer wait, so it honours the waiting coroutine's cancellation
// like any Asio wait.
template <typename T>
class Signal {
  public:
    explicit Signal(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    bool done() const { return value_.has_value() || error_ != nullptr; }

    // The first of set/fail wins; later ones are ignored.
    void set(T value) {
        if (!done()) {
            value_ = std::move(value);
            timer_.cancel();
        }
    }
    void fail(std::exception_ptr error) {
        if (!done()) {
            error_ = std::move(error);
            timer_.cancel();
        }
    }

    // The value once set (the failure rethrown once failed); nullopt when
    // `deadline` passes first. A cancelled wait throws operation_aborted.
    boost::asio::awaitable<std::optional<T>> wait(
        Clock::time_point deadline = Clock::time_point::max()) {
        if (!done()) {
            timer_.expires_at(deadline);
            auto [ec] =
                co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (!done()) {
                if (!ec) {
                    co_return std::nullopt;
                }
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
        if (error_) {
            std::rethrow_exception(error_);
        }
        co_return std::move(value_);
    }

  private:
    boost::asio::steady_timer timer_;
    std::optional<T> value_;
    std::exception_ptr error_;
};

// A deadline `limit` from now; no limit for zero.
inline Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    return limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
}

}  // namespace pelivo::automation::driver
