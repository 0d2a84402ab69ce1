// The choice between a recorded flow and the built-in publisher, and replays
// taking turns on the one replay profile. Fake publishing paths stand in for
// the browser; the sim holds the flows.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "support/operator_texts.h"

namespace asio = boost::asio;
using pelivo::engine::PublishRequest;
using pelivo::engine::PublishResult;

namespace pelivo::test {
namespace {

// Which path published which task, and when each replay began and ended.
struct Paths {
    // Guards events and replayed, which the publishing paths write on the worker's side while the
    // test thread reads them.
    std::mutex mutex;
    std::vector<std::string> events;  // "builtin 5", "replay-start 6", "replay-end 6"
    std::map<std::int64_t, PublishRequest> replayed;
    Gate gate;  // replays wait here once opened... or until opened
    // Read by the replays without the mutex, so a test sets it before it starts the worker.
    bool hold_replays = false;

    void add(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // The returned path captures `this`, so the Paths object must outlive the worker it is given
    // to. It reports success at once, which the back-end receives as status "2".
    engine::PublishPath builtin() {
        return [this](PublishRequest request) -> asio::awaitable<PublishResult> {
            add("builtin " + std::to_string(request.task_id));
            co_return PublishResult{true, "", {}, {}};
        };
    }
    // Records the start and the end as separate events, so that two overlapping replays would show
    // as two starts in a row.
    engine::PublishPath replay() {
        return [this](PublishRequest request) -> asio::awaitable<PublishResult> {
            add("replay-start " + std::to_string(request.task_id));
            {
                // The lock is confined to this block and released before the co_await. Held across
                // the suspension, it would block seen() and the other paths for as long as the
                // gate is shut.
                std::lock_guard lock(mutex);
                replayed[request.task_id] = request;
            }
            if (hold_replays) {
                co_await gate.wait();
            }
            add("replay-end " + std::to_string(request.task_id));
            co_return PublishResult{true, "", {}, {}};
        };
    }
};

// The fake replay does not carry these steps out. What counts is that the list is a non-empty
// array and that its length, 2, appears in the log line.
const Json TWO_STEPS = Json::array({Json{{"type", "click"}, {"target", {{"tag", "button"}}}},
                                    Json{{"type", "wait"}, {"value", 1}}});

class ReplayChoice : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        add_account(11, "xhs_11.json");
        sim().put_file("ok.jpg", jpeg_bytes(8, 8), "image/jpeg");
    }
    // Both paths are replaced before the worker's thread starts, so no task can reach the real
    // publishers.
    engine::Worker& start() {
        engine::Worker& worker = make_worker();
        worker.set_publish_path_for_testing(paths_.builtin());
        worker.set_replay_path_for_testing(paths_.replay());
        worker.start_in_thread();
        return worker;
    }
    // A complete task with one image, given as a path that SetUp has put on the sim. The account
    // defaults to 11, the one SetUp adds.
    static Json task(std::int64_t id, const std::string& platform, std::int64_t account = 11) {
        return Json{{"task_id", id},
                    {"title", "标题"},
                    {"content", "正文"},
                    {"topics", "美食"},
                    {"platform", platform},
                    {"account", {{"id", account}}},
                    {"images", {"/files/ok.jpg"}}};
    }
    Paths paths_;
};

TEST_F(ReplayChoice, AFlowWithStepsIsReplayedAndAnythingElseIsNoFlow) {
    struct Case {
        const char* name;
        const char* platform;
        Json flow;  // the back-end's reply; null: none
        bool lookup_fails;
        std::string path;  // "replay", "builtin" or "" (refused)
        std::string status;
        std::string error;
    };
    const std::string no_flow_douyin =
        std::string(texts::NO_FLOW_BEFORE) + "douyin" + texts::NO_FLOW_AFTER;
    // Without a usable flow the two platforms part ways: xhs falls back to the built-in publisher,
    // while douyin is refused with status "3" and a text naming the platform. Steps that arrive as
    // JSON text instead of an array count as no flow. In the failed lookup a flow does exist, but
    // the request for it is refused, so xhs is published by the built-in path.
    const Case cases[] = {
        {"xhs with a flow", "xhs", Json{{"steps", TWO_STEPS}, {"start_url", "http://a/"}}, false,
         "replay", "2", ""},
        {"douyin with a flow", "douyin", Json{{"steps", TWO_STEPS}}, false, "replay", "2", ""},
        {"douyin, flow without steps", "douyin", Json{{"steps", Json::array()}}, false, "", "3",
         no_flow_douyin},
        {"douyin, steps as text", "douyin", Json{{"steps", TWO_STEPS.dump()}}, false, "", "3",
         no_flow_douyin},
        {"douyin, no flow", "douyin", Json(), false, "", "3", no_flow_douyin},
        {"xhs, failed lookup", "xhs", Json{{"steps", TWO_STEPS}}, true, "builtin", "2", ""},
        {"xhs, no flow", "xhs", Json(), false, "builtin", "2", ""},
    };
    start();
    std::int64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own task id, 101 to 107, so its events can be told from those of
        // earlier cases in the same list.
        ++id;
        // The faults and the flow reply are set afresh for each case, because the worker and the
        // sim are shared by the whole loop.
        sim().admin_delete("faults");
        if (c.flow.is_null())
            sim().admin_delete("replies/get_flow");
        else
            sim().admin_put("replies/get_flow", c.flow);
        if (c.lookup_fails)
            sim().admin_post("faults", Json{{"action", "get_flow"}, {"kind", "refuse"}});
        // Reports pile up over the loop, so a new one shows as a count above this mark.
        const std::size_t before = results().size();
        list_once(task(id, c.platform));
        ASSERT_TRUE(wait_until([&] { return results().size() > before; }));
        // The report can arrive before the execution has ended. Waiting for both keeps the next
        // case from changing the sim's replies under a running task.
        ASSERT_TRUE(wait_until([&] { return !worker_->is_publishing(); }));
        const Json sent = results().back();
        EXPECT_EQ(sent["task_id"], std::to_string(id));
        EXPECT_EQ(sent["status"], c.status);
        EXPECT_EQ(sent["error_msg"], c.error);
        const std::string number = std::to_string(id);
        const auto events = paths_.seen();
        if (c.path == "replay") {
            EXPECT_EQ(events.back(), "replay-end " + number);
            EXPECT_EQ(out_.count_log("🎥 任务 #" + number + " 使用录制流程发布（" + c.platform +
                                     "，2 步）"),
                      1u);
            // replayed has no accessor, so the test takes the lock itself. seen() takes the same
            // non-recursive mutex and must not be called inside this scope.
            std::lock_guard lock(paths_.mutex);
            EXPECT_EQ(paths_.replayed.at(id).platform, c.platform);
        } else if (c.path == "builtin") {
            EXPECT_EQ(events.back(), "builtin " + number);
        } else {
            // A refused task must have reached neither path. Earlier cases may have left events,
            // so the check is that the latest one does not carry this id.
            EXPECT_TRUE(events.empty() || events.back().find(number) == std::string::npos);
        }
    }
}

TEST_F(ReplayChoice, TwoReplaysAtOnceTakeTurnsOnTheProfile) {
    sim().admin_put("replies/get_flow", Json{{"steps", TWO_STEPS}});
    // Set before start(), so the first replay stops at the gate and holds the profile until the
    // test opens it.
    paths_.hold_replays = true;
    add_account(12, "xhs_12.json");  // two accounts: the profile, not the account, makes them wait
    start();
    list_once(Json::array({task(201, "douyin"), task(202, "wechat", 12)}));
    // One replay runs and holds the profile; the other says in the log that it waits.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& line : out_.log())
            if (line.rfind("⏳ 任务 #", 0) == 0)
                return true;
        return false;
    }));
    // With one replay held and the other known to be waiting, exactly one event may exist: a start
    // without its end.
    ASSERT_TRUE(wait_until([&] { return paths_.seen().size() == 1; }));
    EXPECT_EQ(paths_.seen()[0].rfind("replay-start ", 0), 0u);
    paths_.gate.open();
    const Json sent = wait_for_results(2);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& fields : sent)
        EXPECT_EQ(fields["status"], "2") << fields.dump();
    const auto events = paths_.seen();
    ASSERT_EQ(events.size(), 4u);
    // Either task may come first, so the order is read from the first event: "replay-start 202"
    // gives "202", and the other id is then 201.
    const std::string first = events[0].substr(events[0].find(' ') + 1);
    const std::string second = first == "201" ? "202" : "201";
    // The second start must come after the first end. This exact order is the proof that the two
    // did not share the profile at any moment.
    EXPECT_EQ(events, (std::vector<std::string>{"replay-start " + first, "replay-end " + first,
                                                "replay-start " + second, "replay-end " + second}));
    EXPECT_EQ(out_.count_log("⏳ 任务 #" + second +
                             " 等待另一个录制流程发布结束（回放共用一个浏览器配置目录）"),
              1u);
}

}  // namespace
}  // namespace pelivo::test
