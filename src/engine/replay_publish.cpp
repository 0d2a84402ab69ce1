/*
 * Publishes by replaying a platform's recorded steps in a browser, with the request's title,
 * content, tags and images as the values. fetch_flow gets the steps, replay_on_page runs them in
 * an open session, and replay_publish turns the outcome into a PublishResult, while a cancellation
 * leaves it as an exception. The browser profile is shared by the whole process, so replay_in_turn
 * first waits in a first-come queue and holds the turn until the publish is over. replay_publish
 * takes no turn itself: callers that may overlap must go through replay_in_turn.
 */
#include "engine/replay_publish.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/browser_session.h"
#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "automation/failure_evidence.h"
#include "automation/recorder/replay.h"
#include "common/async.h"
#include "common/pause.h"
#include "common/text.h"
#include "state/settings.h"

namespace asio = boost::asio;

namespace pelivo::engine {
namespace {

namespace driver = automation::driver;

constexpr std::size_t TITLE_CHARS = 20;
constexpr std::size_t MOST_TAGS = 10;
constexpr driver::Timeout START_PAGE_LIMIT{60'000};
constexpr double AFTER_LOAD_PAUSE = 3;
constexpr double AFTER_REPLAY_PAUSE = 5;
// How often a replay waiting for the profile looks whether its turn has come.
constexpr std::chrono::milliseconds TURN_POLL{100};

// A plain search anywhere in the address. An address with neither word does not make the publish a
// failure; the result just carries no link.
bool is_note_link(const std::string& url) {
    return common::contains(url, "explore") || common::contains(url, "discovery");
}

// Who uses the replay profile folder now, and who waits for it, in order.
// Shared by every loop of the process (there is one folder); only plain data,
// so a job dropped with its loop releases its place from a destructor.
struct ProfileQueue {
    std::mutex mutex;
    bool busy = false;
    // Counted up before use, so it holds the last ticket given: the first waiter gets 1, and 0
    // stands for no ticket.
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> waiting;
};

ProfileQueue& profile_queue() {
    static ProfileQueue queue;
    return queue;
}

// The profile held: released when it goes.
struct ProfileTurn {
    // Does not set `busy` itself: whoever creates a turn has already done so under the lock.
    // Copying is off because the copy's end would free the profile while the other still uses it.
    ProfileTurn() = default;
    ProfileTurn(const ProfileTurn&) = delete;
    ProfileTurn& operator=(const ProfileTurn&) = delete;
    ~ProfileTurn() {
        ProfileQueue& queue = profile_queue();
        std::lock_guard lock(queue.mutex);
        queue.busy = false;
    }
};

// A place in the queue: left when it goes, however the wait ends.
struct QueuePlace {
    std::uint64_t ticket = 0;
    // After a turn was taken the ticket is already out of the queue and nothing happens. After a
    // cancelled wait it is still there and must go, or it would reach the front and block everyone
    // behind it.
    ~QueuePlace() {
        ProfileQueue& queue = profile_queue();
        std::lock_guard lock(queue.mutex);
        auto it = std::find(queue.waiting.begin(), queue.waiting.end(), ticket);
        if (it != queue.waiting.end()) {
            queue.waiting.erase(it);
        }
    }
};

asio::awaitable<std::unique_ptr<ProfileTurn>> take_profile_turn(std::function<void()> on_wait) {
    ProfileQueue& queue = profile_queue();
    // Filled only when the job has to wait. It is declared outside the locked blocks because its
    // destructor takes the same mutex, which must be free again by then.
    std::optional<QueuePlace> place;
    {
        std::lock_guard lock(queue.mutex);
        // A free profile is not enough: with A finished and B (ticket 1) not yet awake from its
        // 100 ms pause, a newcomer sees a waiting entry and queues as ticket 2 instead of
        // overtaking B.
        if (!queue.busy && queue.waiting.empty()) {
            queue.busy = true;
            co_return std::make_unique<ProfileTurn>();
        }
        place.emplace();
        place->ticket = ++queue.next_ticket;
        queue.waiting.push_back(place->ticket);
    }
    if (on_wait) {
        on_wait();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(queue.mutex);
            // front() is valid here, since this job's own ticket stays in the queue until it is
            // popped below.
            if (!queue.busy && queue.waiting.front() == place->ticket) {
                queue.waiting.pop_front();
                queue.busy = true;
                co_return std::make_unique<ProfileTurn>();
            }
        }
        timer.expires_after(TURN_POLL);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// What a replay in the browser gave: the engine's result and the page's last address.
struct ReplayRun {
    automation::recorder::ReplayResult replay;
    std::string last_url;
};

// The replay in an open session: the flow's start page, the steps, and the
// session saved back whatever they did.
asio::awaitable<ReplayRun> replay_on_page(automation::BrowserSession& session, ReplayFlow flow,
                                          automation::recorder::Placeholders values,
                                          std::filesystem::path session_file) {
    auto page = session.page();
    driver::NavigateOptions loaded;
    loaded.wait_until = driver::WaitUntil::DomContentLoaded;
    loaded.timeout = START_PAGE_LIMIT;
    co_await page->navigate(flow.start_url, loaded);
    co_await common::pause(AFTER_LOAD_PAUSE);

    ReplayRun run;
    // co_await is not allowed inside a catch block, so the exception is stored and the session can
    // still be saved after a failed replay.
    std::exception_ptr replay_failure;
    try {
        run.replay = co_await automation::recorder::replay_flow(page, flow.steps, values);
    } catch (...) {
        replay_failure = std::current_exception();
    }
    // A cancelled replay leaves at once, without the pause and without saving the session.
    driver::rethrow_if_cancelled(replay_failure);
    co_await common::pause(AFTER_REPLAY_PAUSE);
    // The profile's state goes back to the account whatever the replay did.
    std::exception_ptr save_failure;
    try {
        co_await session.save_session(session_file);
    } catch (...) {
        save_failure = std::current_exception();
    }
    // Other save errors are dropped: they neither turn a finished publish into a failure nor hide
    // the replay's own error, which is rethrown next.
    driver::rethrow_if_cancelled(save_failure);
    if (replay_failure) {
        std::rethrow_exception(replay_failure);
    }
    // Read last, so that a change of address during the pause after the replay is included.
    run.last_url = page->url();
    co_return run;
}

}  // namespace

// Turns a comma-separated list into tags joined by spaces, accepting wide commas too. "旅行，#美食,,
// ##咖啡" is split into four pieces, the empty one is dropped, and the result is "#旅行 #美食 #咖啡".
// Empty pieces do not count towards the limit of ten; tags beyond it are left out.
std::string _topics_to_tags(std::string_view topics) {
    if (topics.empty()) {
        return {};
    }
    std::string text(topics);
    const std::string wide_comma = "，";
    for (std::size_t at; (at = text.find(wide_comma)) != std::string::npos;) {
        text.replace(at, wide_comma.size(), ",");
    }
    std::vector<std::string> tags;
    std::size_t from = 0;
    while (tags.size() < MOST_TAGS) {
        const std::size_t comma = text.find(',', from);
        std::string piece = common::trim(
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        // For a piece of nothing but "#" the search finds no position, and min() makes that the
        // full length: the piece becomes empty and is skipped. The second trim handles "# 美食",
        // where a space follows the sign.
        piece.erase(0, std::min(piece.find_first_not_of('#'), piece.size()));
        piece = common::trim(piece);
        if (!piece.empty()) {
            tags.push_back("#" + piece);
        }
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    std::string joined;
    for (const auto& tag : tags) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += tag;
    }
    return joined;
}

// Gives no value when there is no flow or its steps are missing, not an array or empty, so a
// returned flow has at least one step. Errors of the lookup itself pass through to the caller.
asio::awaitable<std::optional<ReplayFlow>> fetch_flow(std::shared_ptr<const net::ApiClient> api,
                                                      asio::thread_pool& pool,
                                                      std::string platform) {
    auto lookup = [api, platform] { return api->get_flow(platform); };
    std::optional<Json> flow = co_await common::on_pool(pool, lookup);
    if (!flow || !flow->is_object()) {
        co_return std::nullopt;
    }
    auto steps = flow->find("steps");
    if (steps == flow->end() || !steps->is_array() || steps->empty()) {
        co_return std::nullopt;
    }
    co_return ReplayFlow{*steps, common::text_or(*flow, "start_url")};
}

asio::awaitable<std::size_t> recorded_flow_steps(std::shared_ptr<const net::ApiClient> api,
                                                 asio::thread_pool& pool, std::string platform) {
    auto fetched = co_await common::attempt(fetch_flow(std::move(api), pool, std::move(platform)));
    // Two layers: the outer value exists when the lookup ran, the inner one when it found a flow.
    // The failure is tested first because there is no value to open then.
    if (fetched.failure || !*fetched.value) {
        co_return 0;  // a lookup that failed is no flow
    }
    co_return (*fetched.value)->steps.size();
}

asio::awaitable<PublishResult> replay_publish(std::shared_ptr<const net::ApiClient> api,
                                              asio::thread_pool& pool, PublishRequest request,
                                              MessageFn on_message) {
    const std::string platform = request.platform.empty() ? "xhs" : request.platform;
    const auto say = [&on_message](const std::string& text) { send(on_message, "info", text); };

    PublishResult result;
    std::exception_ptr failure;
    // Filled by a replay that failed with its page open.
    std::optional<automation::FailureEvidence> evidence;
    try {
        auto flow = co_await fetch_flow(api, pool, platform);
        if (!flow) {
            say("❌ 未找到" + platform + "的录制发布流程，请先在助手中「录制发布流程」");
            result.error = "未录制" + platform + "发布流程";
            co_return result;
        }
        say("🟢 开始按录制流程发布（" + platform + "，" +
            std::to_string(flow->steps.size()) + " 步）…");

        auto read_mode = [] { return state::get_publish_headless(); };
        automation::SessionRequest session_request;
        session_request.session_file = request.session_file;
        session_request.publish_headless = co_await common::on_pool(pool, read_mode);

        automation::recorder::Placeholders values;
        values.title = common::utf8_cut(request.title, TITLE_CHARS);
        values.content = request.content;
        values.tags = _topics_to_tags(request.topics);
        values.images = request.images;

        // The captures live in the lambda object and not in its coroutine's frame, so `body` has
        // to stay alive until the session call below has finished. `evidence` is captured as a
        // pointer so that what is collected inside reaches this function.
        auto body = [flow = *flow, values, session_file = request.session_file,
                     on_cancelled = request.on_cancelled, evidence = &evidence](
                        automation::BrowserSession& session) -> asio::awaitable<ReplayRun> {
            auto page = session.page();
            ReplayRun run;
            std::exception_ptr run_failure;
            try {
                run = co_await replay_on_page(session, flow, values, session_file);
            } catch (...) {
                run_failure = std::current_exception();
            }
            if (!run_failure && run.replay.ok) {
                co_return run;
            }
            // The page is still open here: what it shows goes with the failure.
            const bool cancelled = common::is_cancellation(run_failure);
            if (cancelled) {
                // After a cancellation Asio makes the next co_await in this coroutine throw again;
                // without the reset the evidence could not be captured.
                co_await asio::this_coro::reset_cancellation_state();
            }
            *evidence = co_await automation::capture_evidence(page);
            // A cancelled publish returns no result, only an exception, so this callback is the
            // way its evidence reaches the caller.
            if (cancelled && on_cancelled) {
                PublishResult partial;
                partial.error = driver::failure_text(run_failure);
                partial.evidence = *evidence;
                try {
                    on_cancelled(std::move(partial));
                } catch (...) {
                    // The caller's trouble; the clean-up goes on.
                }
            }
            if (run_failure) {
                std::rethrow_exception(run_failure);
            }
            co_return run;
        };
        ReplayRun run = co_await automation::with_browser_session(automation::Profile::Replay,
                                                                  std::move(session_request), body);
        if (!run.replay.ok) {
            result.error = run.replay.error;
            result.evidence = std::move(evidence);
            co_return result;
        }
        result.ok = true;
        result.note_url = is_note_link(run.last_url) ? run.last_url : std::string();
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    // Passed on, so that the caller sees a cancellation and not an ordinary failed publish.
    if (common::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    const std::string text = driver::failure_text(failure);
    say("回放发布异常：" + text);
    result.ok = false;
    result.error = text;
    // Empty when the failure came before a page was open, for example in the flow lookup.
    result.evidence = std::move(evidence);
    co_return result;
}

PublishPath replay_publish_path(std::shared_ptr<const net::ApiClient> api,
                                asio::thread_pool& pool) {
    // Keeps only the pool's address: the pool must outlive the returned function and the publishes
    // started through it.
    return [api, pool = &pool](PublishRequest request) {
        return replay_publish(api, *pool, std::move(request));
    };
}

asio::awaitable<PublishResult> replay_in_turn(PublishPath path, PublishRequest request,
                                              std::function<void()> on_wait) {
    // Held in a local until the awaited publish has ended, by result or by exception; its
    // destructor then frees the profile for the next in line.
    auto turn = co_await take_profile_turn(std::move(on_wait));
    co_return co_await path(std::move(request));
}

}  // namespace pelivo::engine
