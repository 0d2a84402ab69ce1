// Publish-task execution end to end: the sim lists tasks and serves images,
// a fake publishing path stands in for the browser.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/pause.h"
#include "engine_fixture.h"
#include "image_samples.h"
#include "state/paths.h"
#include "support/operator_texts.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pelivo::Json;
using pelivo::engine::PublishRequest;
using pelivo::engine::PublishResult;
using pelivo::engine::Worker;

namespace pelivo::test {
namespace {

// Records what it was given and answers by task id.
struct FakePath {
    std::mutex mutex;
    std::map<std::int64_t, PublishRequest> requests;
    std::map<std::int64_t, std::vector<std::string>> tmp_at_publish;  // tmp/ as the path saw it
    std::function<PublishResult(const PublishRequest&)> answer = [](const PublishRequest&) {
        return PublishResult{true, "https://www.sim.localhost/explore/abc", {}, {}};
    };

    pelivo::engine::PublishPath path() {
        return [this](PublishRequest request) -> asio::awaitable<PublishResult> {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(state::tmp_dir())) {
                names.push_back(entry.path().filename().string());
            }
            std::sort(names.begin(), names.end());
            {
                std::lock_guard lock(mutex);
                tmp_at_publish[request.task_id] = names;
                requests[request.task_id] = request;
            }
            co_return answer(request);
        };
    }
};

// A publishing path whose runs last a moment: which ran when, and how many at once.
struct Overlaps {
    std::mutex mutex;
    std::vector<std::string> events;  // "start N" and "end N", in order
    int running = 0;
    int most = 0;

    // Each run lasts `seconds` at the test time scale.
    pelivo::engine::PublishPath path(double seconds) {
        return [this, seconds](PublishRequest request) -> asio::awaitable<PublishResult> {
            const std::string id = std::to_string(request.task_id);
            {
                std::lock_guard lock(mutex);
                events.push_back("start " + id);
                most = std::max(most, ++running);
            }
            co_await common::pause(seconds);
            {
                std::lock_guard lock(mutex);
                events.push_back("end " + id);
                --running;
            }
            co_return PublishResult{true, "", {}, {}};
        };
    }

    std::size_t position(const std::string& event) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), event) - events.begin();
    }
};

// 22 characters; logs and notifications show the first 20.
const std::string TITLE = "春日穿搭分享｜一周不重样的通勤搭配合集大公开";
const std::string TITLE20 = "春日穿搭分享｜一周不重样的通勤搭配合集大";

Json with(Json task, const Json& more) {
    task.update(more);
    return task;
}

class ExecuteTaskTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        add_account(11, "xhs_11.json");
        sim().put_file("photo.PNG", png_bytes(30, 20, /*with_alpha=*/true), "image/png");
        sim().put_file("abc", jpeg_bytes(16, 16), "image/jpeg");
        sim().put_file("ok.jpg", jpeg_bytes(8, 8), "image/jpeg");
    }

    Worker& start() {
        Worker& worker = make_worker();
        worker.set_publish_path_for_testing(fake_.path());
        worker.start_in_thread();
        return worker;
    }

    // Reports by task id, once `n` have come and every execution has ended.
    std::map<std::string, Json> outcomes(std::size_t n) {
        Json sent = wait_for_results(n);
        EXPECT_EQ(sent.size(), n);
        EXPECT_TRUE(wait_until([&] { return !worker_->is_publishing(); }));
        std::map<std::string, Json> by_id;
        for (const auto& fields : sent)
            by_id[fields["task_id"].get<std::string>()] = fields;
        return by_id;
    }

    // Members, not locals of a test: the worker (stopped in TearDown) may
    // still touch them after the test body has ended.
    FakePath fake_;
    Overlaps overlaps_;

    static Json task(std::int64_t id, Json images, std::int64_t account = 11) {
        return Json{{"task_id", id},
                    {"title", TITLE},
                    {"content", "正文"},
                    {"topics", "#穿搭 #通勤"},
                    {"account", {{"id", account}}},
                    {"images", std::move(images)}};
    }
};

TEST_F(ExecuteTaskTest, ImagesAreNamedByTaskAndPositionConvertedAndDeletedAfterwards) {
    sim().admin_put("replies/config", Json{{"publish_button", "发布"}});
    start();
    list_once(task(7, {"/files/photo.PNG?x=1", sim().base_url() + "/files/abc"}));
    auto sent = outcomes(1);
    EXPECT_EQ(sent["7"]["status"], "2");
    EXPECT_EQ(sent["7"]["note_url"], "https://www.sim.localhost/explore/abc");

    std::lock_guard lock(fake_.mutex);
    const PublishRequest& request = fake_.requests.at(7);
    // photo.PNG became t7_0_photo.jpg (the PNG is gone); abc was converted in place.
    EXPECT_EQ(fake_.tmp_at_publish.at(7),
              (std::vector<std::string>{"t7_0_photo.jpg", "t7_1_abc.jpg"}));
    ASSERT_EQ(request.images.size(), 2u);
    EXPECT_EQ(request.images[0], state::tmp_dir() / "t7_0_photo.jpg");
    EXPECT_EQ(request.images[1], state::tmp_dir() / "t7_1_abc.jpg");
    EXPECT_EQ(request.session_file, state::cookies_dir() / "xhs_11.json");
    EXPECT_EQ(request.title, TITLE);
    EXPECT_EQ(request.topics, "#穿搭 #通勤");
    EXPECT_EQ(request.platform, "xhs");
    EXPECT_EQ(request.config, (Json{{"publish_button", "发布"}}));
    EXPECT_TRUE(tmp_files().empty());
}

TEST_F(ExecuteTaskTest, EveryEarlyRefusalReportsItsTextAndLeavesNothingBehind) {
    add_account(12, "xhs_12.json", /*create_session_file=*/false);
    add_account_record(Json{{"platform_account_id", 13}, {"name", "无会话"}, {"platform", "xhs"}});
    add_account(14, "../accounts.json", /*create_session_file=*/false);
    sim().put_file("page.png", "<html><body>登录后查看</body></html>", "text/html");
    sim().put_file("bomb.png", decompression_bomb_png().toStdString(), "image/png");
    const std::string huge =
        "/stream/size?bytes=" + std::to_string(64 * 1024 * 1024 + 1);  // over the cap
    const std::string long_address = "/files/" + std::string(80, 'n') + ".png";

    struct Case {
        Json task;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Json{{"task_id", 101}, {"images", {"/files/ok.jpg"}}},
         texts::NO_LOCAL_ACCOUNT},  // no account
        {task(102, {"/files/ok.jpg"}, 999), texts::NO_LOCAL_ACCOUNT},
        {Json{{"task_id", 103}, {"account", "11"}, {"images", {"/files/ok.jpg"}}},
         texts::NO_LOCAL_ACCOUNT},
        {task(104, {"/files/ok.jpg"}, 12), texts::SESSION_MISSING},  // file missing
        {task(105, {"/files/ok.jpg"}, 13), texts::SESSION_MISSING},  // no cookie named
        {task(106, {"/files/ok.jpg"}, 14), texts::SESSION_MISSING},  // not a plain name
        {task(107, Json::array()), texts::NO_IMAGES},
        {task(108, "/files/ok.jpg"), texts::NO_IMAGES},  // not a list
        {task(109, {"/files/missing.png"}),
         std::string(texts::DOWNLOAD_FAILED) + "/files/missing.png"},
        {task(110, {long_address}), texts::DOWNLOAD_FAILED + long_address.substr(0, 60)},
        {task(111, {std::string("/files/ok.jpg\0/../../x", 22)}),
         std::string(texts::DOWNLOAD_FAILED) +
             "/files/ok.jpg\uFFFD/../../x"},  // the NUL shown, not sent
        {task(112, {huge}), texts::DOWNLOAD_FAILED + huge},
        {task(113, {"/files/page.png"}), std::string(texts::BAD_IMAGE) + "/files/page.png"},
        {task(114, {"/files/bomb.png"}), std::string(texts::BAD_IMAGE) + "/files/bomb.png"},
        {task(115, {"/files/ok.jpg", "/files/../files/page.png", "/files/abc"}),
         std::string(texts::BAD_IMAGE) + "/files/../files/page.png"},
        {with(task(116, {"/files/ok.jpg"}), Json{{"platform", "douyin"}}),
         "未录制douyin发布流程，请先在助手中「录制发布流程」"},
        {task(117, {42}), std::string(texts::DOWNLOAD_FAILED) + "42"},
    };
    start();
    Json all = Json::array({Json{{"task_id", 0}, {"title", "零"}}, Json{{"title", "无编号"}}});
    for (const auto& c : cases)
        all.push_back(c.task);
    list_once(all);

    auto sent = outcomes(cases.size());
    for (const auto& c : cases) {
        std::string id = std::to_string(c.task["task_id"].get<std::int64_t>());
        SCOPED_TRACE(id);
        ASSERT_TRUE(sent.contains(id));
        EXPECT_EQ(sent[id]["status"], "3");
        EXPECT_EQ(sent[id]["error_msg"], c.expected);
        EXPECT_EQ(out_.count_log("开始发布任务 #" + id + "：" +
                                 (c.task.contains("title") ? TITLE20 : "")),
                  1u);
    }
    // Task 0 and a task without an id leave no trace; the tasks of one
    // account took turns, and those that waited said so.
    EXPECT_FALSE(sent.contains("0"));
    std::size_t started = 0;
    for (const auto& line : out_.log())
        started += line.rfind("⏳ 任务 #", 0) != 0;
    EXPECT_EQ(started, cases.size());
    {
        std::lock_guard lock(fake_.mutex);
        EXPECT_TRUE(fake_.requests.empty());
    }
    // Early refusals reach neither the publish log nor the task records.
    EXPECT_FALSE(fs::exists(publish_log_file()));
    EXPECT_TRUE(out_.records().empty());
    EXPECT_TRUE(out_.notices().empty());
    // Nothing left in tmp/ and nothing written anywhere else.
    EXPECT_TRUE(tmp_files().empty());
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
        if (entry.is_regular_file())
            written.push_back(fs::relative(entry.path(), home_).string());
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"accounts.json", "cookies/xhs_11.json"}));
}

TEST_F(ExecuteTaskTest, OutcomesGoToTheReportThePublishLogTheLogTheNotificationAndTheTaskRecord) {
    std::vector<std::string> fifteen, ten;
    for (int i = 1; i <= 15; ++i)
        fifteen.push_back("第" + std::to_string(i) + "步 " + std::string(70, 's'));
    for (int i = 1; i <= 10; ++i)
        ten.push_back("第" + std::to_string(i) + "步 " + std::string(50, 'f'));

    fake_.answer = [fifteen, ten](const PublishRequest& request) -> PublishResult {
        switch (request.task_id) {
            case 201:
                return {true, "https://www.sim.localhost/explore/n201", {}, fifteen};
            case 202:
                return {false, "", "发布按钮不可点击", ten};
            case 203:
                return {false, "", {}, {}};  // no error text: the caller says "发布失败"
            default:
                throw std::runtime_error("页面崩溃");
        }
    };
    start();
    list_once(Json::array({task(201, {"/files/ok.jpg"}), task(202, {"/files/ok.jpg"}),
                           task(203, {"/files/ok.jpg"}), task(204, {"/files/ok.jpg"})}));
    auto sent = outcomes(4);

    std::string success_trail, failure_trail;
    for (int i = 4; i <= 15; ++i) {
        if (!success_trail.empty())
            success_trail += " → ";
        success_trail += std::string(60, 's');  // the last 60 characters of each line
    }
    for (int i = 3; i <= 10; ++i) {
        if (!failure_trail.empty())
            failure_trail += " → ";
        failure_trail += std::string(40, 'f');
    }
    const std::string failure_detail = "发布按钮不可点击 | 步骤: " + failure_trail;

    EXPECT_EQ(sent["201"]["status"], "2");
    EXPECT_EQ(sent["201"]["note_url"], "https://www.sim.localhost/explore/n201");
    EXPECT_EQ(sent["201"]["error_msg"], "");
    EXPECT_EQ(sent["202"]["status"], "3");
    EXPECT_EQ(sent["202"]["error_msg"], failure_detail);
    EXPECT_EQ(sent["203"]["error_msg"], "发布失败");
    EXPECT_EQ(sent["204"]["error_msg"], "执行异常：页面崩溃");

    // Executions run at once, so lines of different tasks may come in any
    // order; each task's own lines are in order.
    auto lines = publish_log_lines();
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    std::ptrdiff_t success =
        at("✅ 任务 #201 发布成功 note_url=https://www.sim.localhost/explore/n201");
    ASSERT_LT(success + 1, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_EQ(lines[success + 1], "   步骤: " + success_trail);
    EXPECT_LT(at("❌ 任务 #202 发布失败：" + failure_detail),
              static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(at("❌ 任务 #203 发布失败：发布失败"), static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_EQ(lines.size(), 4u);  // the unexpected failure is not a publishing outcome

    EXPECT_EQ(out_.count_log("✅ 任务 #201 发布成功"), 1u);
    EXPECT_EQ(out_.count_log("❌ 任务 #202 发布失败：" + failure_detail), 1u);
    EXPECT_EQ(out_.notices(),
              (std::vector<Outputs::Notice>{{"发布成功", "「" + TITLE20 + "」已发布到小红书"}}));
    auto records = out_.records();
    std::sort(records.begin(), records.end(),
              [](auto& a, auto& b) { return a.text + a.status < b.text + b.status; });
    EXPECT_EQ(records, (std::vector<Outputs::Record>{
                           {"任务发布", "失败", "发布失败"},
                           {"任务发布", "失败", "发布按钮不可点击"},
                           {"任务发布", "成功", TITLE},
                       }));
    EXPECT_TRUE(tmp_files().empty());
}

TEST_F(ExecuteTaskTest, FieldsOfTheWrongTypeAreReadAsText) {
    start();
    list_once(Json{{"task_id", "401"},
                   {"title", 2024},
                   {"content", nullptr},
                   {"topics", Json::array({"#a"})},
                   {"account", {{"id", "11"}}},
                   {"images", {"/files/ok.jpg"}},
                   {"platform", ""}});
    auto sent = outcomes(1);
    EXPECT_EQ(sent["401"]["status"], "2");
    std::lock_guard lock(fake_.mutex);
    const auto& request = fake_.requests.at(401);
    EXPECT_EQ(request.title, "2024");
    EXPECT_EQ(request.content, "");
    EXPECT_EQ(request.topics, R"(["#a"])");
    EXPECT_EQ(request.platform, "xhs");
}

// Eight tasks listed at once with max_parallel_publish 2: two run at a time,
// the others wait their turn, and the time limit (shorter than the whole
// wait, longer than one run) counts from each task's turn.
TEST_F(ExecuteTaskTest, AtMostTheSettingRunAtOnceAndTheTimeLimitStartsWithTheTurn) {
    common::write_json_file(state::settings_path(), Json{{"max_parallel_publish", 2}});
    Json tasks = Json::array();
    for (int id = 501; id <= 508; ++id) {
        add_account(id, "xhs_" + std::to_string(id) + ".json");
        tasks.push_back(task(id, {"/files/ok.jpg"}, id));
    }
    // Runs of 0.2 s, a limit of 0.6 s: four rounds of two take 0.8 s.
    Worker& worker = make_worker(options(/*task_time_limit=*/120));
    worker.set_publish_path_for_testing(overlaps_.path(40));
    worker.start_in_thread();
    list_once(tasks);

    auto sent = outcomes(8);
    for (const auto& [id, fields] : sent) {
        EXPECT_EQ(fields["status"], "2") << fields.dump();
    }
    std::lock_guard lock(overlaps_.mutex);
    EXPECT_EQ(overlaps_.most, 2);
    EXPECT_EQ(overlaps_.events.size(), 16u);
    std::size_t waited = 0;
    for (const auto& line : out_.log()) {
        waited += line.rfind("⏳ 任务 #", 0) == 0 &&
                  line.ends_with(" 排队等待：同时发布的任务已达上限（2 个）");
    }
    EXPECT_EQ(waited, 6u) << ::testing::PrintToString(out_.log());
}

// Two tasks of one account never run together: the second starts once the
// first has ended, while a task of another account listed after it does not
// wait behind it.
TEST_F(ExecuteTaskTest, TasksOfOneAccountRunOneAfterTheOther) {
    add_account(12, "xhs_12.json");
    Worker& worker = make_worker();
    worker.set_publish_path_for_testing(overlaps_.path(40));
    worker.start_in_thread();
    list_once(Json{task(601, {"/files/ok.jpg"}, 11), task(602, {"/files/ok.jpg"}, 11),
                   task(603, {"/files/ok.jpg"}, 12)});

    auto sent = outcomes(3);
    for (const auto& [id, fields] : sent) {
        EXPECT_EQ(fields["status"], "2") << fields.dump();
    }
    EXPECT_GT(overlaps_.position("start 602"), overlaps_.position("end 601"));
    EXPECT_LT(overlaps_.position("start 603"), overlaps_.position("end 601"));
    EXPECT_EQ(out_.count_log("⏳ 任务 #602 等待同一账号的上一个任务发布结束"), 1u);
}

}  // namespace
}  // namespace pelivo::test
