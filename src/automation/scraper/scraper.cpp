#include "automation/scraper/scraper.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/browser_lookup.h"
#include "automation/browser_session.h"
#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "automation/launch_profiles.h"
#include "common/error.h"
#include "common/pause.h"
#include "state/platforms.h"

namespace fs = std::filesystem;

namespace pelivo::automation::scraper {

namespace asio = boost::asio;
using driver::NavigateOptions;
using driver::rethrow_if_cancelled;
using driver::WaitUntil;
using std::chrono::milliseconds;

namespace {

// Where a profile may keep its notes when it shows none at first; the first
// match of each is clicked in turn.
constexpr const char* NOTE_TAB_SELECTORS[] = {"a:has-text(\"笔记\")",
                                              "div[class*=tab]:has-text(\"笔记\")"};

using common::send;

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The main site first, as a visitor arriving at a profile would; nothing here
// may fail the scrape.
asio::awaitable<void> visit_main_site(std::shared_ptr<driver::Page> page) {
    std::exception_ptr failure;
    try {
        const NavigateOptions loaded{.wait_until = WaitUntil::DomContentLoaded,
                                     .timeout = milliseconds{30000}};
        co_await page->navigate(state::xhs_site_home_url(), loaded);
        co_await common::pause(3);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
}

// Clicks the note tab and reads again, one tab form after the other, until
// a reading gives notes. A form that is missing or fails is passed over.
asio::awaitable<std::vector<NoteEntry>> notes_behind_tab(std::shared_ptr<driver::Page> page) {
    std::vector<NoteEntry> notes;
    for (const char* selector : NOTE_TAB_SELECTORS) {
        std::exception_ptr failure;
        try {
            auto tab = page->locator(selector).first();
            if (co_await tab.count() > 0) {
                co_await tab.click();
                co_await common::pause(3);
                notes = co_await _grab_note_ids(page);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancelled(failure);
        if (!notes.empty()) {
            break;
        }
    }
    co_return notes;
}

struct ScrapeInput {
    std::string url;
    MessageFn on_message;
    fs::path session_file;
};

// The guarded part of a scrape, on an open session.
asio::awaitable<ScrapeResult> scrape_on_page(BrowserSession& session, const ScrapeInput& in) {
    ScrapeResult result;
    auto page = session.page();
    send(in.on_message, "waiting", OPENING_TEXT);

    co_await visit_main_site(page);

    const NavigateOptions loaded{.wait_until = WaitUntil::DomContentLoaded,
                                 .timeout = milliseconds{60000}};
    co_await page->navigate(in.url, loaded);
    co_await common::pause(5);

    if (state::competitor_login_expired(page->url())) {
        // The session no longer opens the site: keep the file as it was.
        result.error = LOST_LOGIN_TEXT;
        co_return result;
    }

    std::vector<NoteEntry> found = co_await _grab_note_ids(page);
    if (found.empty()) {
        found = co_await notes_behind_tab(page);
    }
    const std::size_t count = found.size();
    if (found.size() > NOTE_CAP) {
        found.resize(NOTE_CAP);
    }
    result.notes = std::move(found);
    send(in.on_message, "done", found_text(count));

    {
        // A session that could not be saved is the next scrape's problem.
        std::exception_ptr failure;
        try {
            co_await session.save_session(in.session_file);
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancelled(failure);
    }
    co_return result;
}

// The guard around scrape_on_page: a failure becomes the result's error.
asio::awaitable<ScrapeResult> guarded_scrape(BrowserSession& session, const ScrapeInput& in) {
    std::exception_ptr failure;
    ScrapeResult result;
    try {
        result = co_await scrape_on_page(session, in);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    if (failure) {
        result = ScrapeResult{{}, automation::driver::failure_text(failure)};
    }
    co_return result;
}

asio::awaitable<Json> post_report(std::shared_ptr<const net::ApiClient> api,
                                  std::int64_t competitor_id, std::string notes) {
    co_return api->_post("report", {{"token", api->token},
                                    {"competitor_id", std::to_string(competitor_id)},
                                    {"notes", std::move(notes)}});
}

}  // namespace

std::string found_text(std::size_t count) {
    return "抓取到 " + std::to_string(count) + " 篇笔记";
}

asio::awaitable<ScrapeResult> scrape_competitor(std::string url, MessageFn on_message,
                                                std::optional<fs::path> cookie_path) {
    if (!cookie_path) {
        cookie_path = _find_logged_in_cookie();
    }
    ScrapeResult result;
    if (!cookie_path || !file_exists(*cookie_path)) {
        result.error = NO_SESSION_TEXT;
        co_return result;
    }

    ScrapeInput in{std::move(url), std::move(on_message), *cookie_path};
    SessionRequest request;
    request.session_file = in.session_file;
    auto body = [&in](BrowserSession& session) { return guarded_scrape(session, in); };
    try {
        // Closes context and browser at every end, a cancellation included.
        result = co_await with_browser_session(Profile::Scrape, request, body);
    } catch (const driver::DriverError&) {
        throw;  // the facility or the browser did not start: the caller reports it
    } catch (const pelivo::Error& e) {
        // A packaged build without its browser, or a session file that
        // cannot be loaded: no browser was started.
        result.error = e.what();
    }
    co_return result;
}

asio::awaitable<ScrapeResult> scrape_and_report(std::shared_ptr<const net::ApiClient> api,
                                                std::string url, std::int64_t competitor_id,
                                                MessageFn on_message,
                                                asio::any_io_executor helpers) {
    ScrapeResult result = co_await scrape_competitor(std::move(url), std::move(on_message));
    if (!result.error.empty()) {
        co_return result;
    }
    if (result.notes.empty()) {
        result.error = NOTHING_FOUND_TEXT;
        co_return result;
    }

    // The report blocks on the network: it waits on a helper thread. Its
    // reply is not examined; only a report that did not get through counts.
    std::exception_ptr failure;
    try {
        auto report = post_report(api, competitor_id, notes_wire_text(result.notes));
        co_await asio::co_spawn(helpers, std::move(report), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    if (failure) {
        result.error = REPORT_FAILED_PREFIX + automation::driver::failure_text(failure);
    }
    co_return result;
}

}  // namespace pelivo::automation::scraper
