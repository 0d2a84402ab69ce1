#include "automation/publisher/page_operations.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string_view>

#include "automation/driver/errors.h"
#include "common/error.h"
#include "common/pause.h"
#include "common/text.h"

namespace pelivo::automation::publisher {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// The publish button by role: containment, so the first name already finds any "发布…".
constexpr const char* PUBLISH_ROLE_NAMES[] = {"发布", "发布笔记", "发布并继续"};

// A step that failed because its page is gone (the browser closed or died)
// ends what waits on the page with that failure: nothing can come any more.
void rethrow_if_page_gone(const std::exception_ptr& failure, const Page& page) {
    rethrow_if_cancelled(failure);
    if (failure && page.is_closed()) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

asio::awaitable<std::optional<Locator>> find_button(std::shared_ptr<Page> page,
                                                    std::vector<std::string> selectors,
                                                    Timeout timeout, ButtonSearch search) {
    for (const auto& selector : selectors) {
        std::exception_ptr failure;
        try {
            auto locator = page->locator(selector);
            if (co_await locator.count() > 0) {
                auto first = locator.first();
                co_await first.wait_attached(timeout);
                co_return first;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_page_gone(failure, *page);
    }
    if (search != ButtonSearch::PublishButton) {
        co_return std::nullopt;
    }
    for (const char* name : PUBLISH_ROLE_NAMES) {
        std::exception_ptr failure;
        try {
            auto locator = page->get_by_role("button", name);
            if (co_await locator.count() > 0) {
                auto first = locator.first();
                co_await first.wait_attached(std::min(timeout, Timeout{5000}));
                co_return first;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // A match that went away before it could be taken (a page that
        // re-renders its buttons) fails this name only: the next may still
        // find the button.
        rethrow_if_page_gone(failure, *page);
    }
    std::exception_ptr failure;
    try {
        auto text = page->get_by_text("发布").last();
        if (co_await text.count() > 0) {
            co_return text;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_page_gone(failure, *page);
    co_return std::nullopt;
}

asio::awaitable<void> upload_images(std::shared_ptr<Page> page,
                                    std::vector<std::string> upload_selectors,
                                    std::vector<std::filesystem::path> image_paths) {
    co_await common::pause(3);

    // 1. Some versions of the page open the chooser themselves.
    {
        std::exception_ptr failure;
        try {
            auto waiter = co_await page->expect_file_chooser();
            auto chooser = co_await waiter->wait(milliseconds{8000});
            co_await chooser.set_files(image_paths);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_page_gone(failure, *page);
    }

    // 2. The upload button and the chooser it opens.
    {
        std::exception_ptr failure;
        try {
            auto button = co_await find_button(page, upload_selectors);
            if (button) {
                auto waiter = co_await page->expect_file_chooser();
                co_await button->click();
                auto chooser = co_await waiter->wait(milliseconds{15000});
                co_await chooser.set_files(image_paths);
                co_return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_page_gone(failure, *page);
    }

    // 3. Straight into the file input.
    {
        std::exception_ptr failure;
        try {
            co_await page->locator("input[type=file]")
                .first()
                .set_input_files(image_paths, milliseconds{15000});
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_page_gone(failure, *page);
    }
    throw pelivo::Error("未找到上传按钮，可能页面结构已变化或登录已失效");
}

namespace {

constexpr const char* THUMBNAIL_SELECTOR =
    ".upload-img img, .upload-item img, [class*=upload] img, .post-image img";
constexpr const char* UPLOAD_FAILURE_TEXTS[] = {"上传失败", "上传图片失败", "文件过大",
                                                "图片上传失败"};

// Publish button enabled (no `disabled` attribute at all, the empty value counts as disabled).
asio::awaitable<bool> publish_button_ready(std::shared_ptr<Page> page,
                                           std::vector<std::string> selectors) {
    auto button = co_await find_button(page, std::move(selectors), Timeout{5000},
                                       ButtonSearch::PublishButton);
    if (!button) {
        co_return false;
    }
    auto disabled = co_await button->get_attribute("disabled", Timeout{5000});
    co_return !disabled.has_value();
}

asio::awaitable<bool> thumbnail_loaded(std::shared_ptr<Page> page) {
    auto image = page->locator(THUMBNAIL_SELECTOR).first();
    if (co_await image.count() == 0) {
        co_return false;
    }
    auto width =
        co_await image.evaluate("img => img.naturalWidth || 0", std::nullopt, Timeout{5000});
    co_return width.is_number() && width.get<double>() > 0;
}

// Only the first prompt in the page counts, whichever of the texts it holds:
// a hidden hint that mentions a failure must not outweigh what comes after it.
asio::awaitable<bool> upload_failure_shown(std::shared_ptr<Page> page) {
    auto prompts = page->get_by_text(UPLOAD_FAILURE_TEXTS[0]);
    for (std::size_t i = 1; i < std::size(UPLOAD_FAILURE_TEXTS); ++i) {
        prompts = prompts.or_(page->get_by_text(UPLOAD_FAILURE_TEXTS[i]));
    }
    auto first = prompts.first();
    co_return co_await first.count() > 0 && co_await first.is_visible();
}

}  // namespace

asio::awaitable<void> wait_upload_done(std::shared_ptr<Page> page,
                                       std::vector<std::string> publish_selectors) {
    // The limit is made of the polling pauses, so it follows their scale.
    const auto deadline = std::chrono::steady_clock::now() + common::scaled(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each test's own failure (a detached element, a failed script) decides nothing.
        std::exception_ptr failure;
        try {
            if (co_await publish_button_ready(page, publish_selectors)) {
                co_return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_page_gone(failure, *page);
        failure = nullptr;
        try {
            if (co_await thumbnail_loaded(page)) {
                co_return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_page_gone(failure, *page);
        failure = nullptr;
        bool failed = false;
        try {
            failed = co_await upload_failure_shown(page);
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_page_gone(failure, *page);
        if (failed) {
            throw pelivo::Error("图片上传失败（页面提示），请检查图片大小/格式");
        }
        if (common::contains(page->url(), "login")) {
            throw pelivo::Error("登录已失效，请重新登录该账号");
        }
        co_await common::pause(2);
    }
    throw pelivo::Error("等待图片上传完成超时，请检查图片是否过大或格式不支持");
}

namespace {

// The element from `selectors`, else the first match of `fallback`, else nothing.
asio::awaitable<std::optional<Locator>> find_field(std::shared_ptr<Page> page,
                                                   std::vector<std::string> selectors,
                                                   const char* fallback) {
    auto field = co_await find_button(page, std::move(selectors));
    if (field) {
        co_return field;
    }
    auto first = page->locator(fallback).first();
    if (co_await first.count() > 0) {
        co_return first;
    }
    co_return std::nullopt;
}

// Focuses the field and replaces what it holds with `text`, in one input without key events.
asio::awaitable<void> replace_text(std::shared_ptr<Page> page, Locator field, std::string text) {
    co_await field.click();
    co_await page->keyboard_press("Control+A");
    co_await page->keyboard_press("Delete");
    co_await common::pause(0.3);
    co_await page->keyboard_insert_text(std::move(text));
    co_await common::pause(0.3);
}

}  // namespace

asio::awaitable<void> fill_title(std::shared_ptr<Page> page,
                                 std::vector<std::string> title_selectors, std::string title) {
    auto field =
        co_await find_field(page, std::move(title_selectors), "input[placeholder*=\"标题\"]");
    if (!field) {
        throw pelivo::Error("未找到标题输入框，可能页面结构已变化（发布页标题框选择器需更新）");
    }
    co_await replace_text(page, *field, std::move(title));
}

asio::awaitable<void> fill_text_and_tags(std::shared_ptr<Page> page,
                                         std::vector<std::string> textbox_selectors,
                                         std::string text, std::vector<std::string> tags) {
    auto field =
        co_await find_field(page, std::move(textbox_selectors), "[contenteditable=\"true\"]");
    if (!field) {
        throw pelivo::Error("未找到正文输入框，可能页面结构已变化（发布页正文框选择器需更新）");
    }
    co_await replace_text(page, *field, std::move(text));
    if (tags.empty()) {
        co_return;
    }
    co_await page->keyboard_press("Enter");
    co_await page->keyboard_press("Enter");
    for (const auto& raw : tags) {
        std::string tag = common::trim(raw);
        tag.erase(0, tag.find_first_not_of('#') == std::string::npos ? tag.size()
                                                                     : tag.find_first_not_of('#'));
        if (tag.empty()) {
            continue;
        }
        co_await page->keyboard_insert_text("#" + tag + " ");
        co_await common::pause(0.2);
    }
}

namespace {

// The length in bytes of the topic separator that begins at `at`, or 0: "#",
// the ASCII and the full-width comma, and every Unicode white space. UTF-8
// never starts a character inside another, so a match is always a whole one.
std::size_t separator_at(std::string_view text, std::size_t at) {
    static constexpr std::string_view SEPARATORS[] = {
        "#",      ",",      "\uFF0C", " ",      "\t",     "\n",     "\v",
        "\f",     "\r",     "\u0085", "\u00A0", "\u1680", "\u2028", "\u2029",
        "\u202F", "\u205F", "\u3000", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A"};
    const std::string_view rest = text.substr(at);
    for (const std::string_view separator : SEPARATORS) {
        if (rest.starts_with(separator)) {
            return separator.size();
        }
    }
    return 0;
}

constexpr std::size_t MAX_TAGS = 10;

}  // namespace

std::vector<std::string> tags_from_topics(const std::string& topics) {
    std::vector<std::string> tags;
    std::string tag;
    auto take = [&] {
        if (!tag.empty() && tags.size() < MAX_TAGS) {
            tags.push_back(std::move(tag));
        }
        tag.clear();
    };
    for (std::size_t at = 0; at < topics.size();) {
        if (const std::size_t length = separator_at(topics, at); length > 0) {
            take();
            at += length;
        } else {
            tag += topics[at++];
        }
    }
    take();
    return tags;
}

}  // namespace pelivo::automation::publisher
