// Whole recording sessions through the Worker on pelivo-sim's publish pages,
// in the record profile's headed browser: a script-driven operator clicks and
// types on the recording page through the driver client, the operator's
// stop saves the flow, and the sim holds what the agent sent.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "automation/driver/frame.h"
#include "automation/driver/locator.h"
#include "automation/driver/page.h"
#include "common/atomic_file.h"
#include "common/pause.h"
#include "engine/unsaved_flows.h"
#include "engine_fixture.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace driver = pelivo::automation::driver;
using namespace std::chrono_literals;

namespace pelivo::test {
namespace {

// Limit for one wait inside a script. A script with several waits may take longer in total, and
// operate() caps the whole of it at 180 s.
constexpr driver::Timeout WAIT{10'000};

// The texts a recording says, as the operator reads them.
const std::string OPENING = "🟢 正在打开浏览器开始录制…";
const std::string CAPTURE_STARTED =
    "🔴 录制开始：请手动完成一次发布操作（选图文→传图→填标题正文→点发布）";
const std::string CAPTURE_HINT = "   完成后点「停止录制」";
// The platform's display name goes between the two halves, so "抖音" gives "🔴 录制中（抖音）：请手动完成…". The
// name is the one the operator reads, not the key such as "douyin".
const std::string RECORDING_BEFORE = "🔴 录制中（";  // + platform name
const std::string RECORDING_AFTER = "）：请手动完成一次发布操作，完成后点「停止录制并保存」";
const std::string SIGNAL_SENT = "已发送停止信号，正在保存录制流程…";
const std::string STOP_RECEIVED = "收到停止信号，正在保存录制流程…";
// The step count goes between the halves: five steps read "✅ 流程已保存（5 步），后续发布将自动重放".
const std::string SAVED_BEFORE = "✅ 流程已保存（";  // + count
const std::string SAVED_AFTER = " 步），后续发布将自动重放";
const std::string NOTHING_RECORDED = "未录制到任何操作（请确认已点击/输入操作）";
const std::string NO_RECORDING = "当前没有进行中的录制";
const std::string SAVE_FAILED = "保存流程失败：";

using Message = std::pair<std::string, std::string>;

// The first `n` code points of `text`.
std::string first_chars(const std::string& text, std::size_t n) {
    // Counts characters by their first bytes and cuts only in front of one, so a Chinese character
    // is not split. For "发布成功" and n = 2, characters start at bytes 0 and 3; the third starts at
    // byte 6, where the loop stops, and the result is the 6 bytes of "发布".
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        // In UTF-8 a continuation byte has the form 10xxxxxx. Anything else starts a new
        // character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Tested before counting, so the loop runs on over the continuation bytes of the n-th
            // character and stops at the start of the next one.
            if (chars == n) {
                break;
            }
            ++chars;
        }
    }
    // With n characters or fewer the loop runs to the end, i equals text.size() and the text comes
    // back whole. An empty text gives an empty result.
    return text.substr(0, i);
}

// What one message function received. Its record outlives the test's own
// variables, so that a recording that runs on after a failed assertion
// writes into something alive. Any thread.
class Messages {
  public:
    engine::MessageFn callback() {
        // The closure holds its own shared_ptr to the state and not `this`, which is what lets a
        // callback still in the worker's hands work after the Messages object is gone.
        return [state = state_](const std::string& status, const std::string& text) {
            std::lock_guard lock(state->mutex);
            state->list.emplace_back(status, text);
        };
    }
    // Hands out a copy made under the lock, so a test can walk the list while the recording thread
    // goes on adding to it. Two calls may therefore return different lists.
    std::vector<Message> list() const {
        std::lock_guard lock(state_->mutex);
        return state_->list;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& [status, text] : list()) {
            out.push_back(text);
        }
        return out;
    }
    // Looks for a whole message equal to `text`; a message that merely contains it does not count.
    bool has(const std::string& text) const {
        for (const auto& [status, said] : list()) {
            if (said == text) {
                return true;
            }
        }
        return false;
    }

  private:
    // The mutex lives beside the list it guards, so both last as long as the last callback or
    // Messages object that refers to them.
    struct State {
        std::mutex mutex;
        std::vector<Message> list;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Operate = std::function<asio::awaitable<void>(std::shared_ptr<driver::Page>)>;

// Fixture for sessions run through the real Worker. A test binds an account, starts record_flow,
// lets operate() act as the operator once the page is ready, ends with stop_and_wait(), and then
// compares what the sim stored with what the window and the log were told.
class RecordingSession : public EngineTest {
  protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once, before the sim's sites and the pictures are set up.
        // TearDown still runs after a skip, which is one reason why it checks worker_ for null.
        if (!has_display()) {
            GTEST_SKIP() << "the record profile is headed: run under xvfb-run";
        }
        // The recording's own pauses (the page's 2 s to settle, the 0.3 s
        // stop poll) at their real length: the page's frames are in place
        // by then, as they are for an operator.
        set_up_with_sim_sites(1);
        // The creator portal stays on its success message until the recording stops.
        sim().admin_put("portal/scenario", Json{{"name", "normal"}, {"redirect_after_ms", 600000}});
        fs::create_directories(home_ / "pictures");
        for (const char* name : {"a.jpg", "b.jpg"}) {
            // Three bytes are enough here because these tests look at the recorded steps and not
            // at the content of the uploads. The temporary stream is closed at the end of the
            // statement, so the file is complete before a script chooses it.
            std::ofstream(home_ / "pictures" / name, std::ios::binary) << "abc";
            pictures_.push_back(home_ / "pictures" / name);
        }
    }
    void TearDown() override {
        // A failed assertion can leave a recording running. It is stopped and waited for before
        // the base class tears down what the recording uses. worker_ is null after a skipped SetUp
        // and in the test that resets it.
        if (worker_ && worker_->is_recording()) {
            worker_->stop_record_flow();
            wait_until([&] { return !worker_->is_recording(); }, 60s);
        }
        EngineTest::TearDown();
    }

    // An account of `platform` logged in to the sim's `site`, its session file in cookies/.
    void bind(const std::string& platform, const std::string& site, std::int64_t id = 1) {
        // The account record holds just this file name, for example "douyin_1.json", while the
        // file itself is written under cookies_dir(). Both must be built from the same string for
        // the session to be found.
        const std::string cookie = platform + "_" + std::to_string(id) + ".json";
        common::write_json_file(state::cookies_dir() / cookie, sim().site_session(site),
                                common::FileAccess::OwnerOnly);
        add_account_record(Json{{"platform_account_id", id},
                                {"name", "账号" + std::to_string(id)},
                                {"platform", platform},
                                {"cookie", cookie}});
    }

    // Waits for the recording to be ready ("🔴 录制中"), then lets `operate`
    // drive its page on the recording's own loop.
    void operate(const Operate& fn) {
        // The slot is filled only when the page is ready, so a non-null slot is the signal that
        // the script may start. A fatal assertion in this helper returns from the helper alone;
        // the test body carries on after the call.
        ASSERT_TRUE(
            wait_until([&] { return worker_->recording_slot_for_testing() != nullptr; }, 120s))
            << "the recording never became ready";
        auto slot = worker_->recording_slot_for_testing();
        // A coroutine made from a lambda reads its captures out of the closure object. `fn` refers
        // to the caller's closure, which lives until this call returns.
        auto job = fn(slot->page);
        // The page belongs to the recording's loop, so the script is spawned on that loop's
        // executor instead of being run on the test thread. use_future turns its end into a
        // std::future on which the test thread can block.
        auto done = asio::co_spawn(slot->executor, std::move(job), asio::use_future);
        // A bounded wait turns a script that hangs into a test failure. Calling get() straight
        // away would block without limit.
        ASSERT_EQ(done.wait_for(180s), std::future_status::ready);
        // Rethrows on the test thread whatever the script threw, such as a wait that ran out or a
        // missing frame, so that the test fails with the script's own error.
        done.get();
    }

    // The stop is given the same Messages as the recording. SIGNAL_SENT, the answer to the stop,
    // thus lands in the same list as the recording's own lines, in the place where
    // expected_lines() has it.
    void stop_and_wait(Messages& messages) {
        worker_->stop_record_flow("发布流程", messages.callback());
        // The callers read the messages and the sim's state right after this, so the wait has to
        // last until the recording, saving included, is over.
        ASSERT_TRUE(wait_until([&] { return !worker_->is_recording(); }, 120s));
    }

    // Builds the expected lines from the steps the sim stored. The count and the step lines told
    // to the operator must therefore agree with what was really saved, without the tests fixing a
    // number of steps.
    static std::vector<std::string> expected_lines(const std::string& platform_name,
                                                   const Json& steps) {
        // Seven fixed lines come first, then one for each step, so a flow of 5 steps gives 12
        // lines. Tests compare the whole list, which makes a missing, extra or misplaced line a
        // failure.
        std::vector<std::string> lines = {
            OPENING,
            CAPTURE_STARTED,
            CAPTURE_HINT,
            RECORDING_BEFORE + platform_name + RECORDING_AFTER,
            SIGNAL_SENT,
            STOP_RECEIVED,
            SAVED_BEFORE + std::to_string(steps.size()) + SAVED_AFTER};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Json& target = steps[i]["target"];
            // Steps are numbered from 1 for the operator. Text and class are cut to 40 characters
            // and the placeholder to 30, counted in characters and not in bytes.
            lines.push_back(
                "  步骤" + std::to_string(i + 1) + ": type=" + steps[i]["type"].get<std::string>() +
                ", tag=" + target["tag"].get<std::string>() +
                ", text=" + first_chars(target["text"].get<std::string>(), 40) +
                ", placeholder=" + first_chars(target["placeholder"].get<std::string>(), 30) +
                ", cls=" + first_chars(target["cls"].get<std::string>(), 40));
        }
        return lines;
    }

    // Checks what the sim holds for `platform` against what the agent sent:
    // one save_flow, steps as one line of JSON with the Chinese as is.
    Json saved_flow(const std::string& platform) {
        // Uses EXPECT and not ASSERT because the function returns a value, which gtest's fatal
        // assertions do not allow. When nothing was saved it returns a null Json, so a caller that
        // indexes the result should check for that first.
        const Json saves = sim().requests("save_flow");
        EXPECT_EQ(saves.size(), 1u);
        if (saves.empty()) {
            return Json();
        }
        const Json& fields = saves[0]["fields"];
        EXPECT_EQ(fields["platform"], platform);
        EXPECT_EQ(fields["name"], "发布流程");
        const std::string wire = fields["steps"].get<std::string>();
        EXPECT_EQ(wire.find('\n'), std::string::npos);
        EXPECT_EQ(wire.find("\\u"), std::string::npos) << "Chinese travels as it is";
        EXPECT_EQ(wire.rfind(R"([{"type": ")", 0), 0u) << wire;
        const Json flow = sim().admin_get("state")["flows"][platform];
        // Checks the stored steps twice: first as parsed values, then by writing them out again
        // and comparing the text byte for byte.
        EXPECT_EQ(flow["steps"], Json::parse(wire));
        EXPECT_EQ(common::to_wire_json(flow["steps"]), wire) << "keys in their order";
        return flow;
    }

    // Keeps the log lines that begin with "[录制] " and removes that prefix, so that the result can
    // be compared directly with the texts the window received. Other log lines are dropped and the
    // order is kept.
    static std::vector<std::string> captured_log(const std::vector<std::string>& log) {
        std::vector<std::string> lines;
        for (const auto& line : log) {
            if (line.rfind("[录制] ", 0) == 0) {
                lines.push_back(line.substr(std::string("[录制] ").size()));
            }
        }
        return lines;
    }

    std::vector<fs::path> pictures_;
};

// Takes its arguments by value because it is a coroutine: the copies live in its frame across each
// co_await, whatever happens to the caller's variables.
asio::awaitable<void> choose_pictures(std::shared_ptr<driver::Page> page, driver::Locator opener,
                                      std::vector<fs::path> pictures) {
    // The wait for the file chooser is set up before the click that opens it. The other way round,
    // the chooser could open before anything was listening, and the wait would run out.
    auto waiter = co_await page->expect_file_chooser();
    co_await opener.click();
    auto chooser = co_await waiter->wait(WAIT);
    co_await chooser.set_files(pictures);
}

TEST_F(RecordingSession, DouyinPublishIsSavedWithItsStepsAndEveryLineInOrder) {
    bind("douyin", "douyin");
    engine::Worker& worker = make_worker();
    Messages messages;
    worker.record_flow("douyin", messages.callback());
    // A local copy for the closure to capture. The script runs on the recording's loop and so
    // works on its own data instead of reaching into the fixture from another thread.
    const auto pictures = pictures_;
    operate([pictures](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        co_await page->get_by_text("发布图文").click();
        co_await choose_pictures(page, page->get_by_role("button", "上传图文"), pictures);
        // Two pictures were chosen, so the item at index 1 is the second one. Once it is visible
        // both uploads have arrived and the form can be filled in.
        co_await page->locator(".img-item-q2Nf4 >> nth=1")
            .wait_for(driver::ElementState::Visible, WAIT);
        co_await page->locator("input[placeholder=\"添加作品标题\"]").click();
        co_await page->keyboard_type("春日");
        co_await page->get_by_role("button", "发布", true).click();
        // Waits for the page's success message before the stop, so that the publish has reached
        // the sim when the test counts it at the end.
        co_await page->get_by_text("发布成功").wait_for(driver::ElementState::Visible, WAIT);
    });
    stop_and_wait(messages);

    const Json flow = saved_flow("douyin");
    EXPECT_EQ(flow["start_url"], sim().douyin_origin() + "/creator-micro/content/upload");
    const Json& steps = flow["steps"];
    // Fatal, because the lines below take the first and last steps, which an empty list does not
    // have.
    ASSERT_GE(steps.size(), 5u) << steps.dump();
    EXPECT_EQ(steps[0]["target"]["text"], "发布图文");
    EXPECT_EQ(steps.back()["target"]["text"], "发布");
    // The title may be recorded in more than one step, so it is enough that one step of type
    // "type" holds the full text "春日".
    bool typed_title = false;
    for (const auto& step : steps) {
        typed_title = typed_title || (step["type"] == "type" && step["value"] == "春日");
    }
    EXPECT_TRUE(typed_title) << steps.dump();

    // Every line reached the window as "info" and the log with its prefix, in order.
    const auto expected = expected_lines("抖音", steps);
    EXPECT_EQ(messages.texts(), expected);
    for (const auto& [status, text] : messages.list()) {
        EXPECT_EQ(status, "info") << text;
    }
    EXPECT_EQ(captured_log(out_.log()), expected);
    // The publish button's class, 41 characters, is listed cut to 40.
    EXPECT_EQ(messages.texts().back(),
              "  步骤" + std::to_string(steps.size()) +
                  ": type=click, tag=button, text=发布, placeholder=, cls=button-dhlUZE "
                  "primary-cECiOJ fixed-J9O8Y");
    EXPECT_EQ(sim().upload_page("douyin")["publishes"].size(), 1u);
}

// The platform key and the site differ here: the account and the flow are stored under "wechat",
// while the sim's site is "channels". The form sits in a frame of the publish page, so the steps
// must also say which frame they belong to.
TEST_F(RecordingSession, ChannelsStepsInsideTheFormFrameAreSaved) {
    bind("wechat", "channels");
    engine::Worker& worker = make_worker();
    Messages messages;
    worker.record_flow("wechat", messages.callback());
    // The form's address without its query. The live frame is found by this address followed by
    // "?", whereas a saved step must hold the address alone, since the query may differ the next
    // time.
    const std::string form = sim().channels_origin() + "/platform/post/form";
    const auto pictures = pictures_;
    operate([pictures, form](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        std::shared_ptr<driver::Frame> frame;
        for (const auto& candidate : page->frames()) {
            if (candidate->url().rfind(form + "?", 0) == 0) {
                frame = candidate;
            }
        }
        if (!frame) {
            // Leaves the coroutine through the future and comes out of done.get() in operate(), so
            // the test stops with this text.
            throw std::runtime_error("the post form's frame is missing");
        }
        co_await choose_pictures(page, frame->locator(".upload-text"), pictures);
        co_await frame->locator(".media-item >> nth=1")
            .wait_for(driver::ElementState::Visible, WAIT);
        co_await frame->locator("input[placeholder^=\"概括\"]").click();
        // Keys are sent to the page and go to whatever has the focus. The click on the title field
        // just before is what directs them into the frame.
        co_await page->keyboard_type("周末");
        co_await frame->get_by_role("button", "发表", true).click();
        co_await frame->get_by_text("发表成功").wait_for(driver::ElementState::Visible, WAIT);
    });
    stop_and_wait(messages);

    const Json flow = saved_flow("wechat");
    // The start address is that of the outer page, .../post/create, not of the form's frame,
    // .../post/form. A replay opens the outer page and finds the frame from the steps.
    EXPECT_EQ(flow["start_url"], sim().channels_origin() + "/platform/post/create");
    const Json& steps = flow["steps"];
    ASSERT_FALSE(steps.empty());
    std::size_t in_frame = 0;
    for (const auto& step : steps) {
        if (step.contains("frame")) {
            ++in_frame;
            EXPECT_EQ(step["frame"], form);
        }
    }
    EXPECT_EQ(in_frame, steps.size()) << "every step was taken inside the form's frame";
    EXPECT_EQ(steps.back()["target"]["text"], "发表");
    EXPECT_EQ(messages.texts(), expected_lines("视频号", steps));
}

// The button is clicked by its CSS class, yet the saved step must carry its visible text "发布",
// which is checked on the last step.
TEST_F(RecordingSession, CreatorPortalPublishIsSaved) {
    bind("xhs", "creator");
    engine::Worker& worker = make_worker();
    Messages messages;
    worker.record_flow("xhs", messages.callback());
    const auto pictures = pictures_;
    operate([pictures](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        co_await choose_pictures(page, page->locator("button.upload-button"), pictures);
        co_await page->locator(".upload-item img >> nth=1")
            .wait_for(driver::ElementState::Visible, WAIT);
        co_await page->locator("input.d-text").click();
        co_await page->keyboard_type("标题");
        co_await page->locator("div.tiptap.ProseMirror").click();
        co_await page->keyboard_type("正文");
        co_await page->locator("button.ce-btn.bg-red").click();
        co_await page->get_by_text("发布成功").wait_for(driver::ElementState::Visible, WAIT);
    });
    stop_and_wait(messages);

    const Json flow = saved_flow("xhs");
    const Json& steps = flow["steps"];
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back()["target"]["text"], "发布");
    EXPECT_EQ(messages.texts(), expected_lines("小红书", steps));
    EXPECT_EQ(sim().portal()["notes"].size(), 1u);
}

// The README's demo: a Douyin account bound by QR login on the sim, then a
// recording on its publish page with the session that login saved.
TEST_F(RecordingSession, ADouyinAccountBoundByScanRecordsWithItsSession) {
    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    Messages login;
    worker.login_account("douyin", login.callback());
    // The scan is made only when the sim shows a login waiting; before that there is no QR code to
    // confirm.
    ASSERT_TRUE(wait_until([] { return !sim().admin_get("login")["waiting"].empty(); }, 120s));
    sim().scan_login();
    ASSERT_TRUE(wait_until([&] { return !worker.is_logging_in(); }, 180s));
    ASSERT_FALSE(login.list().empty());
    // The status of the last message tells success from failure. Its text is printed when the
    // check fails, since it says why the login ended.
    ASSERT_EQ(login.list().back().first, "done") << login.list().back().second;

    Messages messages;
    worker.record_flow("douyin", messages.callback());
    operate([](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        co_await page->get_by_text("发布图文").click();  // the form, not the QR code
    });
    stop_and_wait(messages);
    const Json flow = saved_flow("douyin");
    // saved_flow() returns null when nothing was saved, and the next line indexes into the result,
    // so this check has to be fatal.
    ASSERT_FALSE(flow.is_null());
    EXPECT_EQ(flow["steps"][0]["target"]["text"], "发布图文");
}

// Covers the calls that come at the wrong moment: a stop before the page is ready, a second
// recording during the first, and a stop after the end. Each has its own Messages, so an answer
// sent to the wrong callback would show.
TEST_F(RecordingSession, StopBeforeReadyIsAnsweredAndTheRecordingGoesOn) {
    bind("douyin", "douyin");
    engine::Worker& worker = make_worker();
    Messages messages;
    Messages early;
    worker.record_flow("douyin", messages.callback());
    // The browser cannot be up yet: the slot is filled only once the page is ready.
    worker.stop_record_flow("发布流程", early.callback());
    // Read straight after the call: the refusal is given before stop_record_flow returns, as
    // exactly one line.
    EXPECT_EQ(early.list(), (std::vector<Message>{{"info", NO_RECORDING}}));

    // A second recording while this one runs is refused and changes nothing.
    Messages second;
    worker.record_flow("wechat", second.callback());
    // The refusal comes during the call as well. The size check is fatal because the next lines
    // read the first entry.
    ASSERT_EQ(second.list().size(), 1u);
    EXPECT_EQ(second.list()[0].first, "info");
    EXPECT_NE(second.list()[0].second.find("录制"), std::string::npos);

    operate([](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        co_await page->get_by_text("发布图文").click();
    });
    EXPECT_TRUE(worker.is_recording()) << "the early stop did not end it";
    stop_and_wait(messages);
    const Json flow = saved_flow("douyin");
    ASSERT_FALSE(flow.is_null());
    EXPECT_EQ(flow["steps"].back()["target"]["text"], "发布图文");
    EXPECT_TRUE(sim().admin_get("state")["flows"].count("wechat") == 0);

    // After the end, a stop has nothing to stop.
    Messages late;
    worker.stop_record_flow("发布流程", late.callback());
    EXPECT_EQ(late.list(), (std::vector<Message>{{"info", NO_RECORDING}}));
}

TEST_F(RecordingSession, AWorkerDestroyedMidRecordingEndsItWithoutSaving) {
    bind("douyin", "douyin");
    engine::Worker& worker = make_worker();
    Messages messages;
    worker.record_flow("douyin", messages.callback());
    operate([](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        co_await page->get_by_text("发布图文").click();
    });
    // `worker` refers to the object destroyed here and must not be used below this line. worker_
    // is null from now on, which TearDown allows for.
    worker_.reset();  // ends the recording thread, its loop and its browser
    // The flow must be neither sent nor kept for later, although a click had been recorded. The
    // missing STOP_RECEIVED line shows that the recording did not end by way of an operator's
    // stop.
    EXPECT_EQ(sim().requests("save_flow").size(), 0u);
    EXPECT_FALSE(engine::has_unsaved_flows());
    EXPECT_FALSE(messages.has(STOP_RECEIVED));
}

TEST_F(RecordingSession, NoOperationSavesNothing) {
    bind("douyin", "douyin");
    engine::Worker& worker = make_worker();
    Messages messages;
    worker.record_flow("douyin", messages.callback());
    // The script does nothing; operate() is called for its wait until the recording is ready. The
    // co_return is what makes the empty lambda a coroutine.
    operate([](std::shared_ptr<driver::Page>) -> asio::awaitable<void> { co_return; });
    stop_and_wait(messages);
    const auto texts = messages.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), NOTHING_RECORDED);
    EXPECT_EQ(sim().requests("save_flow").size(), 0u);
    EXPECT_FALSE(engine::has_unsaved_flows());

    // The page the recorder was on is kept for the operator, and the log names it.
    std::vector<fs::path> kept;
    // The iterator throws when the folder does not exist, so a recording that kept nothing fails
    // the test here.
    for (const auto& entry : fs::directory_iterator(home_ / "failures"))
        kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename().string().rfind("record-douyin_", 0), 0u) << kept[0];
    const std::string report = common::read_file(kept[0] / "report.txt");
    EXPECT_NE(report.find(sim().douyin_origin()), std::string::npos) << report;
    EXPECT_NE(report.find(NOTHING_RECORDED), std::string::npos) << report;
    EXPECT_TRUE(fs::exists(kept[0] / "screenshot.png"));
    EXPECT_EQ(out_.count_log("[录制] 录制页面现场：" + kept[0].string()), 1u);
}

TEST_F(RecordingSession, UnknownPlatformRecordsOnTheXhsPageUnderItsOwnKey) {
    // Its own session is looked for: a portal login bound under the unknown key.
    bind("kuaishou", "creator");
    engine::Worker& worker = make_worker();
    Messages messages;
    worker.record_flow("kuaishou", messages.callback());
    std::string address;
    // `address` is written on the recording's loop. The test reads it after operate() has returned
    // from done.get(), so the write comes first.
    operate([&address](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        address = page->url();
        co_await page->locator("input.d-text").click();
    });
    EXPECT_EQ(address, state::xhs_image_publish_url()) << "the session was taken: no login page";
    stop_and_wait(messages);
    const Json flow = saved_flow("kuaishou");
    EXPECT_EQ(flow["start_url"], state::xhs_image_publish_url());
    // The window names the platform whose page is used, while saved_flow("kuaishou") has checked
    // that the flow went out under the unknown key.
    EXPECT_TRUE(messages.has(RECORDING_BEFORE + "小红书" + RECORDING_AFTER));
}

TEST_F(RecordingSession, RefusedSaveIsKeptAndSentAtTheNextRecordingsStart) {
    bind("douyin", "douyin");
    engine::Worker& worker = make_worker();
    // With a count of 1 only the first save_flow is refused. The attempt made at the next
    // recording's start then gets through.
    sim().admin_post(
        "faults",
        Json{{"action", "save_flow"}, {"kind", "refuse"}, {"msg", "数据库繁忙"}, {"count", 1}});
    Messages first;
    worker.record_flow("douyin", first.callback());
    operate([](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
        co_await page->get_by_text("发布图文").click();
    });
    stop_and_wait(first);

    const fs::path kept = home_ / "unsaved_flows" / "douyin.json";
    auto texts = first.texts();
    ASSERT_GE(texts.size(), 2u);
    // The failure with the back-end's own message comes next to last, and the last line tells the
    // operator where the flow was kept.
    EXPECT_EQ(texts[texts.size() - 2], SAVE_FAILED + "数据库繁忙");
    EXPECT_NE(texts.back().find(kept.string()), std::string::npos) << texts.back();
    EXPECT_TRUE(sim().admin_get("state")["flows"].empty());
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    // The mask leaves the permission bits alone, without the file type. 0600 lets the owner read
    // and write and gives group and others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Json file = *common::read_json_file(kept);
    EXPECT_EQ(file["platform"], "douyin");
    EXPECT_EQ(file["steps"][0]["target"]["text"], "发布图文");

    // The next recording's start sends it; its own saving is unaffected.
    Messages second;
    worker.record_flow("douyin", second.callback());
    operate([](std::shared_ptr<driver::Page>) -> asio::awaitable<void> { co_return; });
    // The removal of the file is taken as the sign that the flow was accepted, so the sim is asked
    // only after it. It is polled because the sending need not be finished when the page is ready.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(kept); }));
    const Json flows = sim().admin_get("state")["flows"];
    ASSERT_TRUE(flows.contains("douyin"));
    EXPECT_EQ(flows["douyin"]["steps"], file["steps"]);
    // The second recording has no steps and so saves nothing itself. What the sim holds for
    // "douyin" is still the first recording's flow.
    stop_and_wait(second);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(engine::has_unsaved_flows());
}

}  // namespace
}  // namespace pelivo::test
