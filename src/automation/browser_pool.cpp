#include "automation/browser_pool.h"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/driver/errors.h"
#include "automation/driver/playwright.h"
#include "common/async.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace pelivo::automation {
namespace {

// How long one clean-up step may take before we stop asking nicely.
constexpr driver::Timeout CLOSE_STEP_LIMIT{10'000};
// How often a job waiting for the shared browser to start looks again.
constexpr std::chrono::milliseconds START_POLL{50};

// `step`'s failure as a value, so that a race against a timer ends when the
// step ends, however it ends.
asio::awaitable<std::exception_ptr> settled(asio::awaitable<void> step) {
    try {
        co_await std::move(step);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

}  // namespace

asio::awaitable<std::exception_ptr> bounded_close_step(asio::awaitable<void> step) {
    try {
        asio::steady_timer limit(co_await asio::this_coro::executor, CLOSE_STEP_LIMIT);
        auto outcome = co_await (settled(std::move(step)) || limit.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) {
            co_return std::get<0>(outcome);
        }
        co_return std::make_exception_ptr(
            driver::timeout_error(CLOSE_STEP_LIMIT.count(), "a close"));
    } catch (...) {
        co_return std::current_exception();
    }
}

bool BrowserHost::alive() const {
    const auto& connection = driver.connection();
    return connection && !connection->is_closed() && browser && !browser->is_closed();
}

asio::awaitable<void> BrowserHost::close() {
    std::exception_ptr failure;
    if (browser) {
        failure = co_await bounded_close_step(browser->close());
    }
    if (!common::is_cancellation(failure)) {
        failure = co_await bounded_close_step(driver.close());
    }
    if (common::is_cancellation(failure)) {
        // No more waiting: end the driver and everything below it now.
        if (driver.connection()) {
            driver.connection()->terminate("浏览器驱动连接已关闭");
        }
        std::rethrow_exception(failure);
    }
}

BrowserPool::BrowserPool(Profile profile, std::chrono::milliseconds linger)
    : profile_(profile), linger_(linger) {}

std::shared_ptr<BrowserPool> BrowserPool::create(Profile profile,
                                                 std::chrono::milliseconds linger) {
    return std::shared_ptr<BrowserPool>(new BrowserPool(profile, linger));
}

asio::awaitable<std::shared_ptr<BrowserHost>> BrowserPool::lease(
    driver::LaunchOptions options, std::optional<driver::DriverCommand> command) {
    executor_ = co_await asio::this_coro::executor;
    for (;;) {
        if (current_ && !current_->alive()) {
            // Its jobs fail by themselves; the last of them drops it.
            current_.reset();
        }
        if (current_) {
            ++current_->sessions;
            _count_session(+1);
            co_return current_;
        }
        if (!starting_) {
            break;
        }
        asio::steady_timer poll(executor_, START_POLL);
        co_await poll.async_wait(asio::use_awaitable);
    }

    starting_ = true;
    auto host = std::make_shared<BrowserHost>();
    std::exception_ptr failure;
    try {
        host->driver = co_await driver::Driver::start(std::move(command));
        host->browser = co_await host->driver.chromium()->launch(std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    starting_ = false;
    if (failure) {
        std::rethrow_exception(failure);  // `host` goes, and its driver with it
    }
    ++launches_;
    current_ = host;
    ++host->sessions;
    _count_session(+1);
    co_return host;
}

void BrowserPool::release(const std::shared_ptr<BrowserHost>& host, bool linger) {
    --host->sessions;
    _count_session(-1);
    if (host->sessions > 0 || host != current_) {
        return;  // still in use, or a dead browser that goes with its last session
    }
    const std::uint64_t idle_since = ++idle_epoch_;
    if (!linger || !executor_) {
        current_.reset();
        return;
    }
    asio::co_spawn(executor_, _close_when_idle(weak_from_this(), host, idle_since), asio::detached);
}

asio::awaitable<void> BrowserPool::_close_when_idle(std::weak_ptr<BrowserPool> pool,
                                                    std::weak_ptr<BrowserHost> host,
                                                    std::uint64_t idle_since) {
    std::chrono::milliseconds linger{0};
    if (auto self = pool.lock()) {
        linger = self->linger_;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, linger);
    boost::system::error_code ignored;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto self = pool.lock();
    auto idle = host.lock();
    if (!self || !idle || idle != self->current_ || idle->sessions > 0 ||
        idle_since != self->idle_epoch_) {
        co_return;  // a job came in the meantime, or the browser is gone already
    }
    self->current_.reset();
    co_await idle->close();
}

void BrowserPool::_count_session(int change) {
    const int now = sessions_.fetch_add(change) + change;
    int peak = peak_sessions_.load();
    while (now > peak && !peak_sessions_.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace pelivo::automation
