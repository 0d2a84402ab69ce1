#include "automation/publisher/click_publish.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "automation/driver/errors.h"
#include "automation/publisher/page_operations.h"
#include "common/error.h"
#include "common/pause.h"
#include "common/text.h"
#include "state/platforms.h"

namespace pelivo::automation::publisher {

namespace asio = boost::asio;
using driver::ClickOptions;
using std::chrono::milliseconds;

std::string _extract_note_url(const std::string& url) {
    return state::is_note_link(url) ? url : std::string();
}

namespace {

constexpr const char* LOOKALIKE_BUTTONS[] = {"存草稿", "保存草稿", "定时发布"};
constexpr const char* CONFIRM_TEXTS[] = {"确认发布", "立即发布", "发布并公开", "确认", "确定"};
constexpr const char* SUCCESS_TEXTS[] = {"发布成功", "笔记已发布", "发布完成"};
constexpr const char* BLOCKING_TEXTS[] = {"发布失败", "内容违规", "无法发布", "请勿重复",
                                          "违反社区规范"};

// The page refused the note: retrying would only post it again or hit the same wall.
class PublishBlocked : public pelivo::Error {
  public:
    using pelivo::Error::Error;
};

// Whether the first element whose text contains `text` exists and is shown; failures say no.
asio::awaitable<bool> text_shown(std::shared_ptr<driver::Page> page, std::string text) {
    std::exception_ptr failure;
    try {
        auto element = page->locator("text=" + text).first();
        co_return co_await element.count() > 0 && co_await element.is_visible();
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    co_return false;
}

// Lines that tell, in the log, which page we were on and what a wrong click could have hit.
asio::awaitable<void> log_diagnostics(std::shared_ptr<driver::Page> page, StepLog& step_log) {
    std::exception_ptr failure;
    try {
        auto title = co_await page->title();
        step_log("[诊断] 当前URL=" + common::utf8_cut(page->url(), 100) +
                 " 页面标题=" + common::utf8_cut(title, 40));
        for (const char* text : LOOKALIKE_BUTTONS) {
            if (co_await text_shown(page, text)) {
                step_log(std::string("[诊断] 页面上存在「") + text + "」按钮（可能误点此按钮）");
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
}

// The publish button, searching harder each time: the lists, then after
// scrolling to the bottom, then the last visible "发布" text or what encloses it.
asio::awaitable<std::optional<driver::Locator>> locate_publish_button(
    std::shared_ptr<driver::Page> page, std::vector<std::string> selectors) {
    auto button = co_await find_button(page, selectors, Timeout{BUTTON_VISIBLE_TIMEOUT_MS},
                                       ButtonSearch::PublishButton);
    if (button) {
        co_return button;
    }
    std::exception_ptr failure;
    try {
        co_await page->evaluate("() => window.scrollTo(0, document.body.scrollHeight)");
        co_await common::pause(1);
        button = co_await find_button(page, selectors, Timeout{BUTTON_VISIBLE_TIMEOUT_MS},
                                      ButtonSearch::PublishButton);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    if (button) {
        co_return button;
    }
    failure = nullptr;
    try {
        auto text = page->locator("text=发布 >> visible=true").last();
        if (co_await text.count() > 0) {
            for (const char* enclosing : {"xpath=ancestor::button[1]",
                                          "xpath=ancestor::div[contains(@class,'button')][1]"}) {
                auto candidate = text.locator(enclosing);
                if (co_await candidate.count() > 0) {
                    co_return candidate.first();
                }
            }
            co_return text;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    co_return std::nullopt;
}

// A normal click, else a forced one, else a dispatched click event, whose failure is the attempt's.
asio::awaitable<void> click_hard(driver::Locator button) {
    std::exception_ptr failure;
    try {
        const ClickOptions plain{.force = false, .timeout = milliseconds{8000}};
        co_await button.click(plain);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    failure = nullptr;
    try {
        const ClickOptions forced{.force = true, .timeout = milliseconds{8000}};
        co_await button.click(forced);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    co_await button.dispatch_click();
}

asio::awaitable<void> answer_confirmation(std::shared_ptr<driver::Page> page, StepLog& step_log) {
    std::exception_ptr failure;
    try {
        for (const char* text : CONFIRM_TEXTS) {
            const std::string t(text);
            auto button = page->locator("button:has-text(\"" + t +
                                        "\"), div[class*=\"button\"]:has-text(\"" + t + "\")")
                              .first();
            if (co_await button.count() > 0 && co_await button.is_visible()) {
                step_log("检测到发布确认弹窗，点击「" + t + "」");
                const ClickOptions forced{.force = true, .timeout = milliseconds{5000}};
                co_await button.click(forced);
                co_await common::pause(2);
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
}

// One attempt: the link when the page says the note went out, nothing when
// it cannot tell; throws when the attempt failed.
asio::awaitable<std::optional<std::string>> attempt_publish(std::shared_ptr<driver::Page> page,
                                                            std::vector<std::string> selectors,
                                                            std::string creator_image_url,
                                                            StepLog& step_log) {
    co_await log_diagnostics(page, step_log);

    auto button = co_await locate_publish_button(page, selectors);
    if (!button) {
        throw pelivo::Error("未找到发布按钮");
    }
    step_log("找到发布按钮，点击发布");
    std::exception_ptr failure;
    try {
        co_await button->scroll_into_view(milliseconds{5000});
        co_await common::pause(1);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    co_await click_hard(*button);
    co_await common::pause(3);

    co_await answer_confirmation(page, step_log);

    co_await common::pause(1.5);
    const std::string url = page->url();
    step_log("[诊断] 点击发布后 URL=" + common::utf8_cut(url, 100));

    for (const char* text : SUCCESS_TEXTS) {
        if (co_await text_shown(page, text)) {
            step_log(std::string("检测到成功提示「") + text + "」");
            co_return _extract_note_url(url);
        }
    }
    for (const char* text : BLOCKING_TEXTS) {
        if (co_await text_shown(page, text)) {
            step_log(std::string("检测到失败提示「") + text + "」");
            throw PublishBlocked(std::string("发布被拦截：") + text);
        }
    }
    if (state::left_publish_page(url, creator_image_url)) {
        if (state::login_expired(url)) {
            throw pelivo::Error("发布后跳转到登录页，登录已失效，请重新登录");
        }
        step_log("URL 已跳转：" + common::utf8_cut(url, 80));
        co_return _extract_note_url(url);
    }
    // Still on the publish page: an enabled button means the click did not publish.
    auto again = co_await find_button(page, selectors, Timeout{5000}, ButtonSearch::PublishButton);
    if (again) {
        std::optional<std::string> disabled;
        bool read = false;
        failure = nullptr;
        try {
            disabled = co_await again->get_attribute("disabled", milliseconds{5000});
            read = true;
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancelled(failure);
        if (read && !disabled) {
            step_log(
                "点击后停留原地且未跳转，疑似未真正发布（可能存入草稿或需人工确认），判定失败");
            throw pelivo::Error(
                "发布后未跳转、未出现成功提示：可能存入了草稿或需要人工确认，请在网页端核实");
        }
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::string> click_publish(std::shared_ptr<driver::Page> page,
                                           std::vector<std::string> publish_selectors,
                                           std::string creator_image_url, StepLog& step_log) {
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        std::exception_ptr failure;
        try {
            auto link =
                co_await attempt_publish(page, publish_selectors, creator_image_url, step_log);
            if (link) {
                co_return *link;
            }
            continue;  // undecided: straight to the next click
        } catch (const PublishBlocked&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancelled(failure);
        step_log("第 " + std::to_string(attempt) + " 次点击发布异常：" +
                 automation::driver::failure_text(failure));
        if (attempt == ATTEMPTS) {
            throw pelivo::Error(automation::driver::failure_text(failure));
        }
        co_await common::pause(std::min(attempt * 3.0, 10.0));
    }
    throw pelivo::Error("发布未确认成功");
}

}  // namespace pelivo::automation::publisher
