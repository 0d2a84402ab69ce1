/*
 * Takes one image note from request to result. Settings, images and the browser executable are
 * checked before a session is opened; run_on_page then does the page work and reports trouble by
 * throwing. publish_xhs catches that in one place, captures evidence while the page is still open,
 * hands over a partial result if the run was cancelled, and closes the session. Cancellation and a
 * driver that does not start leave as exceptions, while other failures of the page work become the
 * result's error text. One StepLog is passed by reference through the run and supplies the
 * result's steps.
 */
#include "automation/publisher/publisher.h"

#include <exception>
#include <memory>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "automation/browser_lookup.h"
#include "automation/browser_session.h"
#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "automation/failure_evidence.h"
#include "automation/launch_profiles.h"
#include "automation/publisher/click_publish.h"
#include "automation/publisher/page_operations.h"
#include "automation/publisher/publish_config.h"
#include "automation/publisher/step_log.h"
#include "common/async.h"
#include "common/error.h"
#include "common/pause.h"
#include "common/text.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace pelivo::automation::publisher {

namespace asio = boost::asio;
using driver::NavigateOptions;
using driver::WaitUntil;
using std::chrono::milliseconds;

namespace {

// Tried in this order. The has-text test is by containment, so "图文" also matches longer labels and
// the more specific "发布图文" goes first.
constexpr const char* IMAGE_TAB_LABELS[] = {"发布图文", "图文", "发图文"};
// The commas make alternatives, and the first match in document order is taken as the newest note.
constexpr const char* NOTE_LINK_SELECTOR =
    "a[href*=\"explore\"], a[href*=\"discovery\"], a[href*=\"/note/\"]";

// Makes sure the image tab is shown: the built-in image address when the
// page is elsewhere, then a click on the first tab label that is visible.
asio::awaitable<void> confirm_image_tab(std::shared_ptr<driver::Page> page, StepLog& step_log) {
    step_log("确认进入发布图文…");
    if (state::needs_image_publish_page(page->url())) {
        const NavigateOptions loaded{.wait_until = WaitUntil::DomContentLoaded,
                                     .timeout = milliseconds{30000}};
        co_await page->navigate(state::xhs_image_publish_url(), loaded);
        // DomContentLoaded can fire before scripts have drawn the tabs, and the count below does
        // not wait for them.
        co_await common::pause(3);
        step_log("已打开图文发布页 URL");
    }
    for (const char* label : IMAGE_TAB_LABELS) {
        const std::string l(label);
        std::exception_ptr failure;
        bool clicked = false;
        try {
            auto tab = page->locator("div:has-text(\"" + l + "\"), span:has-text(\"" + l +
                                     "\"), a:has-text(\"" + l + "\")")
                           .first();
            if (co_await tab.count() > 0 && co_await tab.is_visible()) {
                co_await tab.click(driver::ClickOptions{.timeout = milliseconds{3000}});
                clicked = true;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // An ordinary failure, such as a click that exceeds its 3 seconds, only moves on to the
        // next label. A cancellation has to get out, or the loop would carry on in a run that is
        // meant to stop.
        rethrow_if_cancelled(failure);
        if (clicked) {
            step_log("已点击「" + l + "」");
            co_await common::pause(2);
            break;
        }
    }
}

// The newest note's link from the note manager, or empty.
asio::awaitable<std::string> recover_note_link(std::shared_ptr<driver::Page> page,
                                               StepLog& step_log) {
    step_log("尝试从内容管理页抓取最新笔记链接…");
    const NavigateOptions loaded{.wait_until = WaitUntil::DomContentLoaded,
                                 .timeout = milliseconds{30000}};
    co_await page->navigate(state::xhs_note_manager_url(), loaded);
    // The count that follows looks once without waiting, so the list needs this time to appear.
    co_await common::pause(4);
    auto anchor = page->locator(NOTE_LINK_SELECTOR).first();
    if (co_await anchor.count() == 0) {
        co_return std::string();
    }
    auto href = co_await anchor.get_attribute("href", milliseconds{5000});
    // A missing attribute and an empty one both mean that there is no link.
    if (!href || href->empty()) {
        co_return std::string();
    }
    // A site-relative address such as "/explore/abc" is completed by xhs_site_link; one that
    // begins with "http" is kept as it is.
    std::string link = common::starts_with(*href, "/") ? state::xhs_site_link(*href) : *href;
    step_log("已抓到最新笔记链接：" + common::utf8_cut(link, 60));
    co_return link;
}

// Lives in the frame of publish_xhs, which outlasts run_on_page, so the latter can hold references
// to it across its waits.
struct RunInput {
    PublishRequest request;
    PublishSettings settings;
};

// The guarded part of the run, on an open session; returns the note link.
asio::awaitable<std::string> run_on_page(BrowserSession& session, const RunInput& in,
                                         StepLog& step_log) {
    auto page = session.page();
    const auto& s = in.settings;

    step_log("打开发布页：" + common::utf8_cut(s.creator_image_url, 60));
    const NavigateOptions loaded{.wait_until = WaitUntil::DomContentLoaded,
                                 .timeout = milliseconds{PAGE_LOAD_TIMEOUT_MS}};
    co_await page->navigate(s.creator_image_url, loaded);
    co_await common::pause(4);
    // The address is read after the pause, so a redirect made in the meantime is noticed too.
    if (state::publish_login_expired_on_open(page->url())) {
        throw pelivo::Error("登录已失效，请重新登录该账号");
    }

    // Failing to confirm the tab is only logged: upload_images searches for its own controls and
    // throws if it finds none.
    const auto confirmed = co_await common::attempt(confirm_image_tab(page, step_log));
    if (confirmed.failure) {
        step_log("确认发布图文异常（继续）：" +
                 automation::driver::failure_text(confirmed.failure));
    }

    step_log("上传 " + std::to_string(in.request.images.size()) + " 张图片");
    co_await upload_images(page, s.upload_button, in.request.images);
    co_await wait_upload_done(page, s.publish_button);
    step_log("图片上传完成");

    if (s.fill_title && !in.request.title.empty()) {
        co_await fill_title(page, s.title_editor, in.request.title);
        step_log("标题已填写");
    }
    if (s.fill_textbox && !in.request.content.empty()) {
        // Repeated topics are kept: "#a, b #a" gives a, b, a and is logged as 3. Tags are typed
        // behind the body, so a run that skips the body skips them as well.
        auto tags = tags_from_topics(in.request.topics);
        co_await fill_text_and_tags(page, s.textbox_selectors, in.request.content, tags);
        step_log("正文已填写（" + std::to_string(tags.size()) + " 个话题）");
    }

    std::string link =
        co_await click_publish(page, s.publish_button, s.creator_image_url, step_log);

    // A session that could not be saved is the next run's problem, not this one's.
    (void)co_await common::attempt(session.save_session(in.request.session_file));

    // By now the note is out, so a failed recovery is logged and the link stays empty without
    // failing the run. Recovery navigates away from the publish page and must therefore come after
    // the click has been judged.
    if (link.empty()) {
        auto recovered = co_await common::attempt(recover_note_link(page, step_log));
        if (recovered.failure) {
            step_log("抓取笔记链接失败：" + automation::driver::failure_text(recovered.failure));
        } else {
            link = std::move(*recovered.value);
        }
    }
    co_return link;
}

}  // namespace

// Packs the arguments into a PublishRequest for the other overload. The browsers and on_cancelled
// members are not set here and keep their initial values.
asio::awaitable<PublishResult> publish_xhs(std::filesystem::path account_cookie_path,
                                           std::string title, std::string content,
                                           std::string topics,
                                           std::vector<std::filesystem::path> image_paths,
                                           std::optional<Json> server_config) {
    PublishRequest request;
    request.session_file = std::move(account_cookie_path);
    request.title = std::move(title);
    request.content = std::move(content);
    request.topics = std::move(topics);
    request.images = std::move(image_paths);
    request.config = std::move(server_config);
    co_return co_await publish_xhs(std::move(request));
}

asio::awaitable<PublishResult> publish_xhs(PublishRequest request) {
    PublishResult result;
    RunInput in{std::move(request), {}};
    try {
        in.settings = read_publish_settings(_merge_config(in.request.config.value_or(Json())));
    } catch (const pelivo::Error& e) {
        result.error = e.what();
    }
    // The error text doubles as the failure flag; the return stands outside the handler.
    if (!result.error.empty()) {
        co_return result;
    }
    if (in.request.images.empty()) {
        result.error = "笔记没有图片，小红书图文发布必须包含至少一张图片";
        co_return result;
    }
    // A packaged build without its browser ends here, before any line is logged.
    try {
        (void)choose_executable(launch_profile(Profile::Publish).executable, state::app_dir());
    } catch (const BrowserMissingError& e) {
        result.error = e.what();
    }
    if (!result.error.empty()) {
        co_return result;
    }

    // Created only after the checks above, so their early returns carry no step lines.
    StepLog step_log;
    step_log("启动浏览器（窗口已最小化，不会打扰你）");
    SessionRequest session_request;
    session_request.session_file = in.request.session_file;
    session_request.pool = in.request.browsers;
    std::unique_ptr<BrowserSession> session;
    try {
        session = co_await BrowserSession::open(Profile::Publish, session_request);
    } catch (const driver::DriverError&) {
        throw;  // the driver or the browser did not start: the job boundary reports it
    } catch (const pelivo::Error& e) {
        // The session file could not be read, or the browser refused its
        // state or the page (SessionSetupError): this run's own failure.
        result.error = e.what();
    }
    if (!session) {
        result.steps = step_log.lines();
        co_return result;
    }

    // C++ does not allow co_await inside a catch handler, so the exception is carried out of it
    // and the clean-up that waits runs below.
    std::exception_ptr failure;
    std::string link;
    try {
        link = co_await run_on_page(*session, in, step_log);
    } catch (...) {
        failure = std::current_exception();
    }
    bool cancelled = failure && driver::is_cancellation(failure);
    if (cancelled) {
        // Lift the cancellation for the clean-up's own waits.
        co_await asio::this_coro::reset_cancellation_state();
    }
    std::optional<FailureEvidence> evidence;
    if (failure) {
        // Before the browser closes: afterwards there is nothing left to see.
        evidence = co_await capture_evidence(session->page());
        // The state is asked directly because the capture may return normally although a
        // cancellation arrived. An ordinary failure, such as a missing title box, is then replaced
        // by operation_aborted, and the caller sees a cancelled run.
        if (!cancelled && (co_await asio::this_coro::cancellation_state).cancelled() !=
                              asio::cancellation_type::none) {
            // The time limit came during the capture: it ends the run now.
            failure = std::make_exception_ptr(
                boost::system::system_error(asio::error::operation_aborted));
            cancelled = true;
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    // A cancelled run ends by exception and cannot return a result, so this callback is how its
    // steps and evidence reach the caller. Moving the evidence is fine here, because the rethrow
    // below keeps a cancelled run from reaching its later use.
    if (cancelled && in.request.on_cancelled) {
        PublishResult partial;
        partial.error = automation::driver::failure_text(failure);
        partial.steps = step_log.lines();
        partial.evidence = std::move(evidence);
        try {
            in.request.on_cancelled(std::move(partial));
        } catch (...) {
            // The caller's trouble; the clean-up goes on.
        }
    }
    // Stands before both the rethrow and the return, so a cancelled run closes its browser too.
    co_await session->close();
    if (cancelled) {
        std::rethrow_exception(failure);
    }
    if (failure) {
        result.error = automation::driver::failure_text(failure);
        result.evidence = std::move(evidence);
    } else {
        // Success does not depend on a link; note_url may be empty here.
        result.ok = true;
        result.note_url = link;
    }
    result.steps = step_log.lines();
    co_return result;
}

}  // namespace pelivo::automation::publisher
