// The evidence of a failed publish as the engine keeps it: a folder per
// failure beside the unchanged report, log, record and notification, a
// bounded number of folders, and the time-out's evidence. A fake publishing
// path hands the engine what a browser would have shown.

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async.h"
#include "common/atomic_file.h"
#include "common/pause.h"
#include "engine/failure_folders.h"
#include "engine_fixture.h"
#include "support/operator_texts.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pelivo::automation::FailureEvidence;
using pelivo::engine::PublishRequest;
using pelivo::engine::PublishResult;
using pelivo::engine::Worker;

namespace pelivo::test {
namespace {

// The address already has a query, so a test can append a further parameter with a plain "&t=" and
// still have a well-formed address.
const std::string PAGE = "http://creator.sim.localhost/publish/publish?from=menu";
const std::vector<std::string> STEPS = {"启动浏览器（窗口已最小化，不会打扰你）", "打开发布页",
                                        "找到发布按钮"};

Json task(std::int64_t id) {
    return Json{{"task_id", id},
                {"title", "标题"},
                {"account", {{"id", 11}}},
                {"images", {"/files/p.png"}}};
}

// Tasks, account and picture have to agree: task() names account 11 and /files/p.png, and SetUp
// supplies both. The helpers find a failure's folder through its log line, since the time in the
// folder name cannot be known beforehand.
class FailureEvidenceTest : public EngineTest {
  protected:
    // The base fixture goes first because add_account and sim() work on what it sets up.
    void SetUp() override {
        EngineTest::SetUp();
        add_account(11, "xhs_11.json");
        sim().put_file("p.png", png_bytes(8, 8), "image/png");
    }

    // The folders under failures/, by name.
    std::set<std::string> folders() const {
        // With the error_code overload a missing failures directory gives an end iterator, so the
        // result is an empty set and not an exception.
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home_ / "failures", ec))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The folder a log line names after " | 现场: ", or empty.
    static fs::path named_folder(const std::string& line) {
        const std::string mark = " | 现场: ";
        // Takes everything from the mark to the end of the line, so the path must stay the last
        // thing the engine writes there. The empty path for an unmarked line is what the tests'
        // folder checks catch.
        const auto at = line.find(mark);
        return at == std::string::npos ? fs::path() : fs::path(line.substr(at + mark.size()));
    }

    std::string log_line_starting(const std::string& start) const {
        // rfind with position 0 is a prefix test. The first matching line wins, and an empty
        // string means that none matched.
        for (const auto& line : out_.log())
            if (line.rfind(start, 0) == 0)
                return line;
        return {};
    }

    // Every helper has finished what was handed to it before now.
    void settle_helpers(Worker& worker) {
        // The hold asks for as many threads as the default options give the helper pool; a worker
        // made with another number of helpers would need that number here. A failed ASSERT leaves
        // this helper but not the calling test, which then goes on.
        PoolHold hold(worker.helper_pool_for_testing(), Worker::Options{}.helper_threads);
        ASSERT_TRUE(hold.held());
    }
};

TEST_F(FailureEvidenceTest, AFailureKeepsItsPageAndReportWithoutChangingTheOutcome) {
    const std::string png = png_bytes(40, 30);
    Worker& worker = make_worker();
    const std::string token = cfg_->device_token;
    // An empty token would make the later search for it in the report succeed at position 0 and
    // fail the test for the wrong reason.
    ASSERT_FALSE(token.empty());
    // Set before the worker's thread starts, so the first task already meets the fake path. The
    // picture and token are captured by value, so the callback does not depend on the test's
    // locals.
    worker.set_publish_path_for_testing(
        [png, token](PublishRequest request) -> asio::awaitable<PublishResult> {
            // All three tasks fail with the same message and steps. They differ in evidence alone:
            // 61 has a picture, 62 has a reason for its absence, and 63 has none.
            PublishResult result{false, "", "发布按钮不可点击", STEPS};
            if (request.task_id == 61) {
                // The page's address carries the device token: it must not reach the report.
                result.evidence = FailureEvidence{PAGE + "&t=" + token, png, ""};
            } else if (request.task_id == 62) {
                result.evidence = FailureEvidence{PAGE, "", "页面已关闭"};
            }
            co_return result;
        });
    worker.start_in_thread();
    list_once(Json::array({task(61), task(62), task(63)}));
    Json sent = wait_for_results(3);
    // Having the results does not show that the worker is idle, so wait for that before reading
    // records and log.
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));

    // The back-end hears the same with evidence as without (task 63 had none).
    const std::string detail =
        "发布按钮不可点击 | 步骤: 启动浏览器（窗口已最小化，不会打扰你） → "
        "打开发布页 → 找到发布按钮";
    for (const auto& fields : sent) {
        EXPECT_EQ(fields["status"], "3");
        EXPECT_EQ(fields["error_msg"], detail) << fields.dump();
    }
    // The record carries the bare failure message, without the steps that the back-end's error_msg
    // adds.
    EXPECT_EQ(out_.records(),
              (std::vector<Outputs::Record>(3, {"任务发布", "失败", "发布按钮不可点击"})));
    EXPECT_TRUE(out_.notices().empty());
    EXPECT_EQ(out_.count_log("❌ 任务 #63 发布失败：" + detail), 1u) << "no evidence, no folder";
    for (const auto& line : publish_log_lines())
        EXPECT_EQ(line.find("现场"), std::string::npos) << line;

    // The log's failure line names each folder: {task id}_{YYYYmmdd-HHMMSS}.
    const std::string line61 = log_line_starting("❌ 任务 #61 发布失败：" + detail + " | 现场: ");
    const std::string line62 = log_line_starting("❌ 任务 #62 发布失败：" + detail + " | 现场: ");
    const fs::path folder61 = named_folder(line61), folder62 = named_folder(line62);
    ASSERT_FALSE(folder61.empty()) << ::testing::PrintToString(out_.log());
    ASSERT_FALSE(folder62.empty());
    EXPECT_EQ(folder61.parent_path(), home_ / "failures");
    EXPECT_TRUE(std::regex_match(folder61.filename().string(), std::regex(R"(61_\d{8}-\d{6})")))
        << folder61;
    // The folders are written on the helper pool, so the log line can name a folder whose files
    // are not there yet. Names may be checked before this point, contents must wait.
    settle_helpers(worker);
    EXPECT_EQ(folders(),
              (std::set<std::string>{folder61.filename().string(), folder62.filename().string()}));

    EXPECT_EQ(common::read_file(folder61 / "screenshot.png"), png);
    const std::string report = common::read_file(folder61 / "report.txt");
    // Read this with the next check: the address survives up to "&t=" while the token is gone, so
    // the value was masked and the address was not simply left out.
    EXPECT_NE(report.find(PAGE + "&t="), std::string::npos) << report;
    EXPECT_EQ(report.find(token), std::string::npos) << report;
    for (const auto& step : STEPS)
        EXPECT_NE(report.find(step), std::string::npos) << step;
    EXPECT_NE(report.find("发布按钮不可点击"), std::string::npos) << report;
    // The mask with perms::all drops the set-id and sticky bits, leaving the nine access bits to
    // compare with 0700.
    EXPECT_EQ(fs::status(folder61).permissions() & fs::perms::all, fs::perms::owner_all);

    // A page that was gone: a report that says so, no picture.
    EXPECT_FALSE(fs::exists(folder62 / "screenshot.png"));
    EXPECT_NE(common::read_file(folder62 / "report.txt").find("页面已关闭"), std::string::npos);
}

// Folders are named by task id and second, so the 31 failures get distinct names even when many
// fall within one second. Reusing an id here could merge two folders and hide a missing clean-up.
TEST_F(FailureEvidenceTest, ThirtyOneFailuresLeaveThirty) {
    Worker& worker = make_worker();
    worker.set_publish_path_for_testing([](PublishRequest) -> asio::awaitable<PublishResult> {
        PublishResult result{false, "", "页面变了", {}};
        result.evidence = FailureEvidence{PAGE, "png", ""};
        co_return result;
    });
    worker.start_in_thread();
    Json tasks = Json::array();
    // Ids 100 to 130 make 31 tasks, one more than the number of folders kept.
    for (int id = 100; id < 131; ++id)
        tasks.push_back(task(id));
    list_once(tasks);
    ASSERT_EQ(wait_for_results(31).size(), 31u);
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    // Removing old folders is part of the helpers' work too, so counting earlier could see too
    // many or too few.
    settle_helpers(worker);
    EXPECT_EQ(folders().size(), 30u);
}

TEST_F(FailureEvidenceTest, ARunCancelledByTheTimeLimitHandsItsPageOverBeforeItCloses) {
    // Shared between the test and the coroutine, and atomic because the worker's thread sets it
    // while the test's thread reads it.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // 2 s at the test scale.
    Worker& worker = make_worker(options(/*task_time_limit=*/400));
    worker.set_publish_path_for_testing(
        [closed](PublishRequest request) -> asio::awaitable<PublishResult> {
            // co_await is not allowed inside a catch block, so the exception is stored here and
            // the clean-up runs after the handler has ended.
            std::exception_ptr failure;
            try {
                // Far longer than the time limit, so in practice cancellation is what ends this
                // wait.
                co_await common::pause(1e9);
            } catch (...) {
                failure = std::current_exception();
            }
            // What the built-in publisher does in its clean-up.
            co_await asio::this_coro::reset_cancellation_state();
            PublishResult partial;
            partial.steps = STEPS;
            partial.evidence = FailureEvidence{PAGE, "png", ""};
            // The evidence goes out through the callback because this run ends in an exception and
            // never returns a PublishResult. It has to come before the closing pause, while the
            // page would still be open.
            request.on_cancelled(partial);
            co_await common::pause(0.2);  // the browser closing
            *closed = true;
            // Passing the stored exception on lets the run still end as a cancelled one.
            std::rethrow_exception(failure);
        });
    worker.start_in_thread();
    list_once(task(71));
    Json sent = wait_for_results(1);
    ASSERT_EQ(sent.size(), 1u);
    // A time-out reports its fixed text alone, without the steps, even though the run handed some
    // over.
    EXPECT_EQ(sent[0]["error_msg"], texts::TIMED_OUT);
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    // The flag is set after the 0.2 pause, so finding it true here means that the worker stayed
    // busy until the clean-up had finished.
    EXPECT_TRUE(*closed);

    const std::string line =
        log_line_starting("❌ 任务 #71 " + std::string(texts::TIMED_OUT) + " | 现场: ");
    const fs::path folder = named_folder(line);
    ASSERT_FALSE(folder.empty()) << ::testing::PrintToString(out_.log());
    settle_helpers(worker);
    // Steps and picture can have come from the on_cancelled call alone, so these checks show that
    // partial results reach the folder.
    const std::string report = common::read_file(folder / "report.txt");
    EXPECT_NE(report.find(texts::TIMED_OUT), std::string::npos) << report;
    EXPECT_NE(report.find("找到发布按钮"), std::string::npos) << report;
    EXPECT_EQ(common::read_file(folder / "screenshot.png"), "png");
}

}  // namespace
}  // namespace pelivo::test
