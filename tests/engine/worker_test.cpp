// The Worker's rounds, running set, concurrency, stop and time limit, against
// the in-process sim with a fake publishing path.

#include <atomic>
#include <chrono>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "common/async.h"
#include "common/pause.h"
#include "engine_fixture.h"
#include "support/operator_texts.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelivo::Json;
using pelivo::engine::PublishRequest;
using pelivo::engine::PublishResult;
using pelivo::engine::Worker;

namespace pelivo::test {
namespace {

// A publishing path that holds each task at a gate of its own. The gates are
// made before the worker starts; afterwards both threads only look them up.
struct GatedPath {
    std::map<std::int64_t, Gate> gates;
    std::atomic<int> entered{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};

    void expect(std::initializer_list<std::int64_t> ids) {
        for (auto id : ids)
            gates[id];
    }
    Gate& gate(std::int64_t id) { return gates.at(id); }

    pelivo::engine::PublishPath path() {
        return [this](PublishRequest request) -> asio::awaitable<PublishResult> {
            ++entered;
            int now = ++inside;
            for (int seen = most_inside.load();
                 now > seen && !most_inside.compare_exchange_weak(seen, now);) {
            }
            co_await gate(request.task_id).wait();
            --inside;
            co_return PublishResult{
                true, "https://note/" + std::to_string(request.task_id), {}, {}};
        };
    }
};

class WorkerTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        add_account(11, "xhs_11.json");
        sim().put_file("p.png", png_bytes(8, 8), "image/png");
    }

    static Json publishable(const Json& id, std::int64_t account = 11) {
        return Json{{"task_id", id},
                    {"title", "标题"},
                    {"account", {{"id", account}}},
                    {"images", {"/files/p.png"}}};
    }

    // Counts rounds through the vision step and lets a test hold a round there.
    void count_rounds(Worker& worker, const Gate* hold_first = nullptr) {
        worker.set_round_steps_for_testing(
            [this, hold_first]() -> asio::awaitable<void> {
                int round = ++vision_steps_;
                if (round == 1 && hold_first) {
                    co_await hold_first->wait();
                }
            },
            [this]() -> asio::awaitable<void> {
                ++monitoring_steps_;
                co_return;
            });
    }

    void stop_and_wait(Worker& worker) {
        worker.stop();
        ASSERT_TRUE(wait_until([&] { return !worker.is_running(); }));
    }

    // Members, not locals of a test: the worker (stopped in TearDown) may
    // still touch them after the test body has ended.
    std::atomic<int> vision_steps_{0};
    std::atomic<int> monitoring_steps_{0};
    GatedPath gated_;
    Gate hold_;
};

TEST_F(WorkerTest, NotConnectedRoundsLogAndSendNothing) {
    Worker& worker = make_worker(options(), /*connected=*/false);
    count_rounds(worker);
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return out_.count_log(texts::NOT_CONNECTED) >= 3; }));
    stop_and_wait(worker);
    EXPECT_EQ(sim().requests().size(), 0u);
    EXPECT_EQ(vision_steps_, 0);
    EXPECT_EQ(out_.log().size(), out_.count_log(texts::NOT_CONNECTED));
}

TEST_F(WorkerTest, NonEmptyConfigIsFetchedOnTheFirstRoundThenOnlyWhenOlderThan1800Seconds) {
    sim().admin_put("replies/config", Json{{"title_selector", "#title"}});
    common::ManualClock clock;
    auto opts = options();
    opts.clock = &clock;
    Worker& worker = make_worker(opts);
    count_rounds(worker);
    auto rounds_later = [&](int more) {
        int target = vision_steps_ + more;
        return wait_until([&] { return vision_steps_ >= target; });
    };

    worker.start_in_thread();
    ASSERT_TRUE(rounds_later(3));
    EXPECT_EQ(request_count("config"), 1u);

    clock.advance(1800s);  // not more than 1800 yet
    ASSERT_TRUE(rounds_later(3));
    EXPECT_EQ(request_count("config"), 1u);

    clock.advance(1s);
    ASSERT_TRUE(rounds_later(3));
    EXPECT_EQ(request_count("config"), 2u);
    stop_and_wait(worker);
    EXPECT_EQ(worker.config_cache_for_testing(), (Json{{"title_selector", "#title"}}));
}

TEST_F(WorkerTest, AbsentOrEmptyConfigIsFetchedEveryRound) {
    for (Json reply : {Json(), Json::object()}) {
        SCOPED_TRACE(reply.dump());
        sim().reset();
        if (!reply.is_null())
            sim().admin_put("replies/config", reply);
        vision_steps_ = 0;
        Worker& worker = make_worker();
        count_rounds(worker);
        worker.start_in_thread();
        ASSERT_TRUE(wait_until([&] { return vision_steps_ >= 3; }));
        stop_and_wait(worker);
        EXPECT_GE(request_count("config"), 3u);
        EXPECT_EQ(request_count("config"), request_count("pending"));
    }
}

TEST_F(WorkerTest, AFailedConfigFetchIsSilentAndTheRoundGoesOn) {
    sim().admin_put("replies/config", Json{{"k", 1}});
    sim().admin_post("faults", Json{{"action", "config"}, {"kind", "drop"}, {"count", 1}});
    Worker& worker = make_worker();
    count_rounds(worker);
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return vision_steps_ >= 2; }));
    stop_and_wait(worker);
    EXPECT_EQ(request_count("config"), 2u);  // failed in round 1, fetched in round 2, kept after
    EXPECT_EQ(out_.log().size(), 0u);
    EXPECT_EQ(worker.config_cache_for_testing(), (Json{{"k", 1}}));
}

TEST_F(WorkerTest, AFailedPendingCostsThatRoundOnlyAndSkipsVisionAndMonitoring) {
    struct Case {
        Json fault;
        std::string logged;  // exact, or a prefix when it ends in "…"
        bool prefix;
    };
    const std::vector<Case> cases = {
        {Json{{"kind", "refuse"}, {"code", 401}, {"msg", "设备令牌无效"}}, "轮询异常：设备令牌无效",
         false},
        {Json{{"kind", "non_json"}}, "轮询异常：服务器返回异常数据", false},
        {Json{{"kind", "drop"}}, "轮询异常：无法连接服务器：", true},
        {Json{{"kind", "http_status"},
              {"status", 200},
              {"body", R"({"code": 200, "data": {"tasks": {"task_id": 1}}})"}},
         "轮询异常：服务器返回异常数据", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        sim().reset();
        Json fault = c.fault;
        fault["action"] = "pending";
        fault["count"] = 1;
        sim().admin_post("faults", fault);
        vision_steps_ = monitoring_steps_ = 0;
        Outputs fresh;
        Worker& worker = make_worker();
        fresh.wire(worker);
        count_rounds(worker);
        worker.start_in_thread();
        ASSERT_TRUE(wait_until([&] { return vision_steps_ >= 2; }));
        stop_and_wait(worker);

        auto log = fresh.log();
        ASSERT_FALSE(log.empty());
        if (c.prefix) {
            EXPECT_TRUE(log[0].starts_with(c.logged)) << log[0];
        } else {
            EXPECT_EQ(log[0], c.logged);
        }
        EXPECT_EQ(log.size(), 1u);
        // Every round asked for tasks; the failed one went no further.
        EXPECT_EQ(static_cast<std::size_t>(vision_steps_) + 1, request_count("pending"));
        EXPECT_EQ(monitoring_steps_.load(), vision_steps_.load());
        worker_.reset();  // its outputs went to `fresh`, which ends here
    }
}

TEST_F(WorkerTest, ListedEntriesThatAreNotTasksAreSkippedAndPollingGoesOn) {
    gated_.expect({8});
    gated_.gate(8).open();
    list_once(Json::array(
        {5, "x", nullptr, Json::array(), Json{{"task_id", {{"a", 1}}}}, publishable(8)}));
    Worker& worker = make_worker();
    worker.set_publish_path_for_testing(gated_.path());
    count_rounds(worker);
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return results().size() == 1 && vision_steps_ >= 3; }));
    stop_and_wait(worker);
    EXPECT_EQ(results()[0]["task_id"], "8");
    EXPECT_EQ(gated_.entered, 1);
    EXPECT_EQ(out_.log(),
              (std::vector<std::string>{"开始发布任务 #8：标题", "✅ 任务 #8 发布成功"}));
}

TEST_F(WorkerTest, ATaskListedAgainWhileItRunsIsNotStartedTwiceAndRunsAgainAfterItEnded) {
    gated_.expect({5});
    Worker& worker = make_worker();
    worker.set_publish_path_for_testing(gated_.path());
    count_rounds(worker);
    post_task(publishable(5));
    worker.start_in_thread();

    ASSERT_TRUE(wait_until([&] { return gated_.entered == 1; }));
    int seen = vision_steps_;
    ASSERT_TRUE(wait_until([&] { return vision_steps_ >= seen + 3; }));  // listed three more times
    EXPECT_EQ(gated_.entered, 1);
    EXPECT_TRUE(worker.is_publishing());

    gated_.gate(5).open();
    ASSERT_FALSE(wait_for_results(1).empty());
    // Once its id is released the next listing runs it again; that may come
    // before the sim has taken the report in, so the task is listed anew too.
    post_task(publishable(5));
    ASSERT_TRUE(wait_until([&] { return gated_.entered >= 2; }));
}

TEST_F(WorkerTest, TwoTasksRunAtTheSameTimeAndPublishingLastsUntilTheLastHasEnded) {
    gated_.expect({21, 22});
    add_account(12, "xhs_12.json");  // one account's tasks would take turns
    Worker& worker = make_worker();
    worker.set_publish_path_for_testing(gated_.path());
    EXPECT_FALSE(worker.is_publishing());
    list_once(Json::array({publishable(21), publishable("22", 12)}));
    worker.start_in_thread();

    ASSERT_TRUE(wait_until([&] { return gated_.inside == 2; }));
    EXPECT_TRUE(worker.is_publishing());

    gated_.gate(21).open();
    ASSERT_TRUE(wait_until([&] { return results().size() == 1; }));
    EXPECT_EQ(results()[0]["task_id"], "21");
    EXPECT_TRUE(worker.is_publishing());  // 22 still runs

    gated_.gate(22).open();
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    EXPECT_EQ(wait_for_results(2).size(), 2u);
    EXPECT_EQ(gated_.most_inside, 2);
}

TEST_F(WorkerTest, StopLetsTheRoundAndItsPauseFinishAndStartsNoFurtherRound) {
    auto opts = options();
    opts.round_pause = 1e6;  // a pause that outlasts the test
    Worker& worker = make_worker(opts);
    count_rounds(worker, &hold_);
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return vision_steps_ == 1; }));

    worker.stop();
    hold_.open();
    ASSERT_TRUE(
        wait_until([&] { return monitoring_steps_ == 1; }));  // the round went on to its end
    // A job handed to the loop now runs once the round has moved on from its
    // end, into its pause.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto job = [ran]() -> asio::awaitable<void> {
        *ran = true;
        co_return;
    };
    ASSERT_TRUE(worker.submit(job));
    ASSERT_TRUE(wait_until([&] { return ran->load(); }));
    EXPECT_TRUE(worker.is_running());  // ... where it waits
    EXPECT_EQ(vision_steps_, 1);
}

TEST_F(WorkerTest, StopEndsTheRoundsAfterThePause) {
    Worker& worker = make_worker();
    count_rounds(worker, &hold_);
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return vision_steps_ == 1; }));
    worker.stop();
    hold_.open();
    ASSERT_TRUE(wait_until([&] { return !worker.is_running(); }));
    EXPECT_EQ(vision_steps_, 1);
    EXPECT_EQ(monitoring_steps_, 1);
    EXPECT_EQ(request_count("pending"), 1u);
}

TEST_F(WorkerTest, AReportForAnIdThatIsNotANumberSendsNothing) {
    Worker& worker = make_worker();
    for (const Json& id : {Json("abc"), Json("12a"), Json(), Json::object(), Json::array({1})}) {
        worker._safe_report(id, net::ReportStatus::failed, "x");
    }
    worker._safe_report(Json("7"), net::ReportStatus::failed, "done");
    ASSERT_EQ(wait_for_results(1).size(), 1u);
    // Reports travel on threads of their own; one more made after all of
    // the above has arrived too.
    worker._safe_report(Json(8), net::ReportStatus::done);
    Json sent = wait_for_results(2);
    ASSERT_EQ(sent.size(), 2u);
    std::map<std::string, std::string> errors;
    for (const auto& fields : sent) {
        errors[fields["task_id"].get<std::string>()] = fields["error_msg"].get<std::string>();
    }
    EXPECT_EQ(errors, (std::map<std::string, std::string>{{"7", "done"}, {"8", ""}}));
}

TEST_F(WorkerTest, TheTimeLimitCancelsAHangingPathLetsItCleanUpReportsAndReleasesTheId) {
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<bool> browser_closed{false};
        std::atomic<bool> cleanup_saw_images{false};
    };
    auto seen = std::make_shared<Seen>();
    // 2 s at the test scale: ample for fetching one small image, short for a test.
    Worker& worker = make_worker(options(/*task_time_limit=*/400));
    worker.set_publish_path_for_testing(
        [seen](PublishRequest request) -> asio::awaitable<PublishResult> {
            if (++seen->calls > 1) {
                co_return PublishResult{true, "", {}, {}};
            }
            auto hang = []() -> asio::awaitable<PublishResult> {
                co_await common::pause(1e9);
                co_return PublishResult{};
            };
            // A browser that must be closed with a wait of its own, even when cancelled.
            auto close_browser = [seen, images = request.images]() -> asio::awaitable<void> {
                co_await common::pause(1);
                seen->cleanup_saw_images = std::filesystem::exists(images.at(0));
                seen->browser_closed = true;
            };
            co_return co_await pelivo::common::with_cleanup(hang(), close_browser);
        });
    post_task(publishable(31));
    worker.start_in_thread();

    Json sent = wait_for_results(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "3");
    EXPECT_EQ(sent[0]["error_msg"], texts::TIMED_OUT);
    EXPECT_TRUE(seen->browser_closed);
    EXPECT_TRUE(seen->cleanup_saw_images);  // the path cleans up before the images go
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    EXPECT_TRUE(tmp_files().empty());

    post_task(publishable(31));  // released: the next listing runs it again
    ASSERT_TRUE(wait_until([&] { return results().size() == 2; }));
    EXPECT_EQ(results()[1]["status"], "2");
}

TEST_F(WorkerTest, TheLimitPassingWhileTheCleanUpWaitsForAHelperAddsNoSecondReport) {
    gated_.expect({41});
    // 3 s at the test scale; two helpers, both held below.
    auto opts = options(/*task_time_limit=*/600);
    opts.helper_threads = 2;
    Worker& worker = make_worker(opts);
    worker.set_publish_path_for_testing(gated_.path());
    list_once(publishable(41));
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return gated_.entered == 1; }));  // its images are ready

    PoolHold hold(worker.helper_pool_for_testing(), opts.helper_threads);
    ASSERT_TRUE(hold.held());
    gated_.gate(41).open();
    Json sent = wait_for_results(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "2");
    EXPECT_EQ(sent[0]["note_url"], "https://note/41");
    // Its clean-up (deleting the images) waits behind the busy helpers, so
    // only the limit ends the execution.
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    hold.release();
    ASSERT_TRUE(wait_until([&] { return tmp_files().empty(); }));  // cleaned up all the same

    list_once(publishable(41));  // released: the next listing runs it again
    sent = wait_for_results(2);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& fields : sent) {
        EXPECT_EQ(fields["task_id"], "41");
        EXPECT_EQ(fields["status"], "2");
        EXPECT_EQ(fields["error_msg"], "");
    }
}

TEST_F(WorkerTest, AfterTheLimitHasPassedTheTimeOutIsTheOnlyReport) {
    // A path that answers its cancellation with a failure of its own instead
    // of passing the cancellation on.
    auto calls = std::make_shared<std::atomic<int>>(0);
    Worker& worker = make_worker(options(/*task_time_limit=*/400));
    worker.set_publish_path_for_testing([calls](PublishRequest) -> asio::awaitable<PublishResult> {
        if (++*calls > 1) {
            co_return PublishResult{true, "https://note/again", {}, {}};
        }
        try {
            co_await common::pause(1e9);
        } catch (...) {
        }
        co_return PublishResult{false, "", "页面已关闭", {}};
    });
    list_once(publishable(42));
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return calls->load() == 1 && !worker.is_publishing(); }));

    list_once(publishable(42));  // released: the next listing runs it again
    Json sent = wait_for_results(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["status"], "3");
    EXPECT_EQ(sent[0]["error_msg"], texts::TIMED_OUT);
    EXPECT_EQ(sent[1]["status"], "2");
    EXPECT_EQ(sent[1]["note_url"], "https://note/again");
}

TEST_F(WorkerTest, SubmittedJobsRunOnTheWorkersLoopOnlyOnceStarted) {
    Worker& worker = make_worker();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto job = [ran]() -> asio::awaitable<void> {
        *ran = true;
        co_return;
    };
    EXPECT_FALSE(worker.submit(job));  // not started: dropped
    worker.start_in_thread();
    EXPECT_TRUE(worker.submit(job));
    EXPECT_TRUE(wait_until([&] { return ran->load(); }));
}

}  // namespace
}  // namespace pelivo::test
