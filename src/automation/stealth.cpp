#include "automation/stealth.h"

#include "automation/driver/browser_context.h"
#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "state/paths.h"

namespace pelivo::automation {

boost::asio::awaitable<void> add_stealth_script(std::shared_ptr<driver::BrowserContext> context) {
    std::string source;
    try {
        source = common::read_file(state::resource_path(STEALTH_SCRIPT_NAME));
    } catch (const std::exception&) {
        co_return;  // not shipped or not readable: run without it
    }
    std::exception_ptr failure;
    try {
        co_await context->add_init_script(std::move(source));
    } catch (...) {
        failure = std::current_exception();
    }
    if (driver::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    if (failure) {
        log::warning("无法添加 stealth.min.js，继续运行");
    }
}

boost::asio::awaitable<void> hide_webdriver(std::shared_ptr<driver::Page> page) {
    std::exception_ptr failure;
    try {
        co_await page->add_init_script(HIDE_WEBDRIVER_SCRIPT);
    } catch (...) {
        failure = std::current_exception();
    }
    if (driver::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
}

}  // namespace pelivo::automation
