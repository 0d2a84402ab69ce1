#include "automation/failure_evidence.h"

#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/driver/errors.h"
#include "automation/driver/page.h"

namespace pelivo::automation {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> take_picture(std::shared_ptr<driver::Page> page,
                                          std::chrono::milliseconds limit) {
    co_return co_await page->screenshot(/*full_page=*/true, limit);
}

asio::awaitable<void> wait_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<FailureEvidence> capture_evidence(std::shared_ptr<driver::Page> page,
                                                  std::chrono::milliseconds limit) {
    FailureEvidence evidence;
    if (!page) {
        evidence.missing = "没有打开的页面";
        co_return evidence;
    }
    evidence.url = page->url();
    if (page->is_closed()) {
        evidence.missing = "页面已关闭";
        co_return evidence;
    }
    std::exception_ptr failure;
    try {
        using namespace asio::experimental::awaitable_operators;
        // The driver is told the limit too; the timer covers a driver that
        // does not answer at all (a hung renderer, a stalled pipe).
        auto picture = take_picture(page, limit);
        auto timer = wait_for(limit);
        auto outcome = co_await (std::move(picture) || std::move(timer));
        if (outcome.index() == 0) {
            evidence.png = std::move(std::get<0>(outcome));
        } else {
            evidence.missing = "截图超时（" + std::to_string(limit.count()) + " 毫秒）";
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        evidence.missing = "截图失败：" + driver::failure_text(failure);
    }
    if (evidence.png.empty() && evidence.missing.empty()) {
        evidence.missing = "截图为空";
    }
    co_return evidence;
}

}  // namespace pelivo::automation
