// The competitor monitoring schedule, scrapes by hand and the vision step of
// every round, against the in-process sim with a fake scrape.

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "support/operator_texts.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelivo::Json;
using pelivo::engine::MessageFn;
using pelivo::engine::ScrapeOutcome;
using pelivo::engine::Worker;

namespace pelivo::test {
namespace {

// The job order test compares whole log lines with what these builders return, so a change of
// wording in the schedule's log has to be made here as well.
std::string start_line(const std::string& name) {
    return "📊 自动监控：抓取对手「" + name + "」最新笔记…";
}
std::string done_line(const std::string& name) {
    return "📊 对手「" + name + "」抓取完成";
}
std::string failed_line(const std::string& name, const std::string& error) {
    return "📊 对手「" + name + "」抓取失败：" + error;
}
// The interval is text because it goes into the line as it stands: closing_line(3, "12") names 3
// competitors and 12 hours.
std::string closing_line(int count, const std::string& interval) {
    return "📊 本轮自动监控完成（" + std::to_string(count) + " 个对手，间隔 " + interval + " 小时）";
}

// How the fake scrape ends.
enum class Ending { notes, error_text, throws };

// What one call of the fake was given, kept so that tests can check the address and the id were
// passed on unchanged.
struct ScrapeCall {
    std::string url;
    std::int64_t competitor_id;
};

// A scrape that records its calls, may wait at a gate, and ends as told.
struct FakeScrape {
    Ending ending = Ending::notes;
    std::size_t notes = 12;
    // Null means a scrape runs straight through. With a gate set, a scrape has already been
    // recorded when it stops there, so a test can see it has begun while it is held.
    const Gate* gate = nullptr;
    std::vector<std::pair<std::string, std::string>> messages_to_send;

    // Returns a copy made under the lock, because tests poll it while the worker may be adding a
    // call.
    std::vector<ScrapeCall> calls() const {
        std::lock_guard lock(mutex);
        return calls_;
    }

    // The closure reads the fields when a scrape runs, so they may be set after this call. It is a
    // coroutine lambda holding only `this`: the FakeScrape, and the closure itself, must outlive a
    // suspended scrape. The arguments are taken by value and so live on in the coroutine's frame.
    engine::ScrapeFn fn() {
        return [this](std::string url, std::int64_t id,
                      MessageFn on_message) -> asio::awaitable<ScrapeOutcome> {
            {
                // The lock covers only this block. Held across the wait at the gate, it would
                // block every calls() a test polls with.
                std::lock_guard lock(mutex);
                calls_.push_back({url, id});
            }
            for (const auto& [status, text] : messages_to_send) {
                if (on_message)
                    on_message(status, text);
            }
            if (gate)
                co_await gate->wait();
            // The two failures take different ways out: an exception reaches whoever awaits the
            // scrape, while an error text comes back in the outcome with a count of 0. An empty
            // text means success.
            if (ending == Ending::throws)
                throw std::runtime_error("浏览器启动失败");
            if (ending == Ending::error_text)
                co_return ScrapeOutcome{0, "登录态失效"};
            co_return ScrapeOutcome{notes, {}};
        };
    }

    mutable std::mutex mutex;
    // Tests clear this directly, without the mutex, which works because they do so only while no
    // worker is running.
    std::vector<ScrapeCall> calls_;
};

class MonitoringTest : public EngineTest {
  protected:
    // The options take the clock's address, not a copy, so the clock must stay alive while the
    // worker runs. The fake is put in before the caller starts the thread, so no round can reach
    // the real scraper.
    Worker& make_monitoring_worker(const common::Clock& clock) {
        Worker::Options o = options();
        o.clock = &clock;
        Worker& worker = make_worker(o);
        worker.set_scraper_for_testing(scrape_.fn());
        return worker;
    }

    // A null interval leaves `interval_hours` out of the reply altogether, and the closing line is
    // then expected to say 6. The sim gives the same list again in later rounds, which is what
    // puts the cooldown to the test.
    void list_due(const Json& due, const Json& interval = Json()) {
        Json reply{{"due", due}};
        if (!interval.is_null())
            reply["interval_hours"] = interval;
        sim().admin_put("replies/monitor_pending", reply);
    }

    // Waits until the schedule has asked `more` further times.
    void wait_for_rounds(std::size_t more) {
        // Counted from now, so earlier requests don't help: with 4 made and 3 more wanted, the
        // target is 7. A failed ASSERT here leaves only this helper, and the test goes on.
        const std::size_t target = request_count("monitor_pending") + more;
        ASSERT_TRUE(wait_until([&] { return request_count("monitor_pending") >= target; }));
    }

    void stop_and_wait(Worker& worker) {
        worker.stop();
        ASSERT_TRUE(wait_until([&] { return !worker.is_running(); }));
    }

    FakeScrape scrape_;
    Gate gate_;
};

// A competitor listed in every round is scraped once, and again only once
// 1800 seconds have passed since, however its scrape ended.
TEST_F(MonitoringTest, AListedCompetitorIsScrapedAgainOnlyAfter1800SecondsWhateverTheOutcome) {
    // An exception's text must end up in the same failure line as a returned error, so the last
    // two cases differ only in how the fake fails.
    const struct {
        Ending ending;
        std::string line;
    } cases[] = {
        {Ending::notes, done_line("对手甲")},
        {Ending::error_text, failed_line("对手甲", "登录态失效")},
        {Ending::throws, failed_line("对手甲", "浏览器启动失败")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        out_.clear();
        scrape_.ending = c.ending;
        scrape_.calls_.clear();
        common::ManualClock clock;
        list_due(
            Json::array({{{"id", 7}, {"name", "对手甲"}, {"url", "https://site/user/profile/7"}}}));
        Worker& worker = make_monitoring_worker(clock);
        worker.start_in_thread();

        // The closing line comes after the competitor's own line, so once it is there the outcome
        // can be counted without another wait.
        ASSERT_TRUE(wait_until([&] { return out_.count_log(closing_line(1, "6")) == 1; }));
        EXPECT_EQ(out_.count_log(c.line), 1u);
        ASSERT_EQ(scrape_.calls().size(), 1u);
        EXPECT_EQ(scrape_.calls()[0].url, "https://site/user/profile/7");
        EXPECT_EQ(scrape_.calls()[0].competitor_id, 7);

        // One second short of the cooldown. The rounds go on although this clock stands still, so
        // three more of them give the schedule its chance to scrape too early.
        clock.advance(1799s);
        wait_for_rounds(3);
        EXPECT_EQ(scrape_.calls().size(), 1u);

        // 1799 + 1 makes exactly 1800 seconds, so the bound is inclusive: a wait of just 1800 is
        // enough.
        clock.advance(1s);
        ASSERT_TRUE(wait_until([&] { return out_.count_log(closing_line(1, "6")) == 2; }));
        EXPECT_EQ(scrape_.calls().size(), 2u);
        stop_and_wait(worker);
        // The worker holds the address of this pass's clock, so it has to be destroyed before the
        // clock goes out of scope.
        worker_.reset();
    }
}

// While a job runs every round still asks, and no second job starts; the
// job goes through its competitors in order and names them and the interval.
TEST_F(MonitoringTest, OneJobAtATimeInListOrderClosingWithCountAndInterval) {
    // The first scrape stops at the gate, which keeps the job unfinished for as long as the test
    // needs.
    scrape_.gate = &gate_;
    list_due(Json::array({{{"id", 1}, {"name", "甲"}, {"url", "u1"}},
                          {{"id", 2}, {"name", "乙"}, {"url", "u2"}},
                          {{"id", 3}, {"name", "丙"}, {"url", "u3"}}}),
             12);
    // Never advanced, so no cooldown can run out during this test.
    common::ManualClock clock;
    Worker& worker = make_monitoring_worker(clock);
    worker.start_in_thread();

    ASSERT_TRUE(wait_until([&] { return scrape_.calls().size() == 1; }));
    wait_for_rounds(3);
    EXPECT_EQ(scrape_.calls().size(), 1u);
    // Opening it once is enough for all three: the second and third scrapes must pass without
    // another call.
    gate_.open();
    ASSERT_TRUE(wait_until([&] { return out_.count_log(closing_line(3, "12")) == 1; }));

    std::vector<std::string> job_lines;
    for (const auto& line : out_.log()) {
        if (line.starts_with("📊"))
            job_lines.push_back(line);
    }
    const std::vector<std::string> expected{
        start_line("甲"), done_line("甲"), start_line("乙"),      done_line("乙"),
        start_line("丙"), done_line("丙"), closing_line(3, "12"),
    };
    // Comparing the whole list catches a wrong order as well as a missing, repeated or extra line.
    EXPECT_EQ(job_lines, expected);
    // Each was scraped once: all three are cooling down now.
    wait_for_rounds(2);
    EXPECT_EQ(scrape_.calls().size(), 3u);
    stop_and_wait(worker);
}

TEST_F(MonitoringTest, ARefusedOrMalformedDueListEndsTheStepQuietly) {
    common::ManualClock clock;
    Worker& worker = make_monitoring_worker(clock);
    // Text where a list belongs. The rounds awaited next show that the worker keeps asking after
    // such a reply.
    sim().admin_put("replies/monitor_pending", Json{{"due", "不是列表"}});
    worker.start_in_thread();
    wait_for_rounds(2);
    stop_and_wait(worker);
    EXPECT_TRUE(scrape_.calls().empty());
    for (const auto& line : out_.log())
        EXPECT_FALSE(line.starts_with("📊")) << line;
}

// A scrape by hand: its own messages first, then the outcome as a message
// and a notification.
TEST_F(MonitoringTest, AScrapeByHandEndsWithItsMessagesAndNotification) {
    // An exception gives an error message but no notification, unlike a returned error, which
    // gives both. The 12 is the fake's default note count.
    const struct {
        Ending ending;
        std::vector<std::pair<std::string, std::string>> messages;
        std::vector<Outputs::Notice> notices;
    } cases[] = {
        {Ending::notes,
         {{"waiting", "开始"}, {"done", "完成，共 12 篇"}},
         {{"抓取完成", "发现 12 篇对手笔记，已自动入库"}}},
        {Ending::error_text,
         {{"waiting", "开始"}, {"error", "登录态失效"}},
         {{"抓取失败", "登录态失效"}}},
        {Ending::throws, {{"waiting", "开始"}, {"error", "浏览器启动失败"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        out_.clear();
        scrape_.ending = c.ending;
        scrape_.calls_.clear();
        scrape_.messages_to_send = {{"waiting", "开始"}};
        common::ManualClock clock;
        Worker& worker = make_monitoring_worker(clock);
        worker.start_in_thread();

        // The callback adds messages while this thread polls them. It holds references to both
        // locals, so the worker is stopped and destroyed before they go out of scope.
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> messages;
        worker.scrape_competitor("https://site/user/profile/9", 0,
                                 [&](const std::string& status, const std::string& text) {
                                     std::lock_guard lock(mutex);
                                     messages.emplace_back(status, text);
                                 });
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return messages.size() == c.messages.size();
        }));
        stop_and_wait(worker);
        // Read without the mutex, since the worker has stopped by now.
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(out_.notices(), c.notices);
        ASSERT_EQ(scrape_.calls().size(), 1u);
        EXPECT_EQ(scrape_.calls()[0].competitor_id, 0);
        worker_.reset();
    }
}

TEST_F(MonitoringTest, AScrapeByHandWhileNotConnectedDoesNothing) {
    Worker& worker = make_worker(options(), /*connected=*/false);
    worker.set_scraper_for_testing(scrape_.fn());
    worker.start_in_thread();
    std::atomic<int> messages{0};
    worker.scrape_competitor("https://site/user/profile/9", 0,
                             [&](const std::string&, const std::string&) { ++messages; });
    // Waiting for three of these lines lets the worker run on for a while, so the checks for no
    // scrape and no message aren't made too early.
    ASSERT_TRUE(wait_until([&] { return out_.count_log(texts::NOT_CONNECTED) >= 3; }));
    stop_and_wait(worker);
    EXPECT_TRUE(scrape_.calls().empty());
    EXPECT_EQ(messages, 0);
    EXPECT_TRUE(out_.notices().empty());
}

// The vision step is the vision tasks' own: every connected round asks for
// them, and a task that cannot be fetched without a session is reported.
TEST_F(MonitoringTest, EveryConnectedRoundRunsTheVisionTasks) {
    sim().admin_put("replies/vision_pending",
                    Json{{"tasks", Json::array({{{"task_id", 41}, {"images", {"/img/a.jpg"}}}})},
                         {"vision_config", Json::object()}});
    common::ManualClock clock;
    Worker& worker = make_monitoring_worker(clock);
    worker.start_in_thread();
    // The fixture adds no account here, so the task can only end in a failure report. The id
    // listed as the number 41 comes back as the text "41".
    ASSERT_TRUE(wait_until([&] { return sim().admin_get("state")["vision_results"].size() == 1; }));
    wait_for_rounds(2);
    stop_and_wait(worker);
    const Json result = sim().admin_get("state")["vision_results"][0];
    EXPECT_EQ(result["task_id"], "41");
    EXPECT_EQ(result["status"], "3");
    EXPECT_EQ(result["error_msg"], texts::VISION_NOT_LOGGED_IN);
    EXPECT_GE(request_count("vision_pending"), 2u);
}

}  // namespace
}  // namespace pelivo::test
