// Whole recordings on pelivo-sim's publish pages, in the record profile's
// headed browser with a bound account's session: a script-driven operator
// publishes once with the pointer and the keyboard while the capture runs,
// then the steps are fetched and the sim shows what the page published.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "automation/browser_session.h"
#include "automation/driver/frame.h"
#include "automation/driver/page.h"
#include "automation/recorder/capture.h"
#include "common/json.h"
#include "support/sim_fixture.h"
#include "support/test_loop.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace pelivo::automation::recorder {
namespace {

using driver::ElementState;
using driver::Timeout;

constexpr Timeout WAIT{10'000};

// The two pictures the operator chooses, and the digests of their bytes.
struct Picture {
    const char* name;
    const char* bytes;
    const char* sha256;
};
// Three bytes each, the size that expected_files() writes out as 3. The digests belong to exactly
// these bytes, so a change to one has to change the other.
constexpr Picture PICTURES[] = {
    {"a.jpg", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"b.jpg", "def", "cb8379ac2098aa165029e3938a51da0bcecfc008fd6795f401178647f96c5b34"},
};

Json expected_files() {
    Json files = Json::array();
    for (const auto& picture : PICTURES) {
        files.push_back(Json{{"name", picture.name}, {"size", 3}, {"sha256", picture.sha256}});
    }
    return files;
}

// What an operator's recording left: the steps and the status lines.
struct Recording {
    Json steps;
    std::vector<std::string> lines;
};

class SimRecording : public test::SimTest {
  protected:
    void SetUp() override {
        // The skip leaves SetUp before the base set-up and before dir_ is named. TearDown runs all
        // the same, hence its check for an empty path.
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "the record profile is headed: run under xvfb-run";
        }
        test::SimTest::SetUp();
        dir_ =
            fs::temp_directory_path() / ("pelivo-record-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        for (const auto& picture : PICTURES) {
            // Binary mode keeps the bytes as given, so that the digests hold. The temporary stream
            // is closed at the end of the statement, before the browser reads the file.
            std::ofstream(dir_ / picture.name, std::ios::binary) << picture.bytes;
            pictures_.push_back(dir_ / picture.name);
        }
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Opens `address` in the record profile logged in to `site`, switches
    // capturing on, lets `operate` publish, and stops.
    template <typename Operate>
    Recording record(const std::string& site, std::string address, Operate operate) {
        const fs::path session_file = dir_ / (site + "_1.json");
        // The file holds a login session, so access is limited to its owner.
        common::write_json_file(session_file, sim().site_session(site),
                                common::FileAccess::OwnerOnly);
        SessionRequest request;
        request.session_file = session_file;
        // The coroutine reads its captures from this lambda object, not from its own frame, so
        // body has to stay alive until run_on() returns. Capturing by value makes it independent
        // of the caller's variables.
        request.app_dir = dir_;
        // Named before it goes to the coroutine (see src/common/async.h).
        auto body = [address, operate](BrowserSession& session) -> asio::awaitable<Recording> {
            auto page = session.page();
            // Waiting for the load event matters to an operator that looks up frames at once, as
            // the Channels one does.
            driver::NavigateOptions loaded{.wait_until = driver::WaitUntil::Load};
            co_await page->navigate(address, loaded);
            // Shared with the callback, which may be kept beyond this scope; the lines are copied
            // out only once the recording has stopped.
            auto lines = std::make_shared<std::vector<std::string>>();
            StatusCallback on_status = [lines](const std::string& line) { lines->push_back(line); };
            // Capturing has to be on before the operator's first click, or that step would be
            // missing.
            co_await record_flow(page, on_status);
            co_await operate(page);
            Recording recording;
            recording.steps = co_await stop_recording(page);
            recording.lines = *lines;
            co_return recording;
        };
        return testing::run_on(io_, with_browser_session(Profile::Record, request, body),
                               std::chrono::seconds{240});
    }

    asio::io_context io_;
    fs::path dir_;
    std::vector<fs::path> pictures_;
};

// Chooses the pictures in the picker that a click on `opener` opens.
asio::awaitable<void> choose_pictures(std::shared_ptr<driver::Page> page, driver::Locator opener,
                                      std::vector<fs::path> pictures) {
    // The waiter is set up before the click, since the picker may open before the click has
    // returned and the event would then be missed.
    auto waiter = co_await page->expect_file_chooser();
    co_await opener.click();
    auto chooser = co_await waiter->wait(WAIT);
    co_await chooser.set_files(pictures);
}

std::vector<std::string> kinds(const Json& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps)
        out.push_back(step["type"].get<std::string>());
    return out;
}

// The last step of `kind` whose target has `key` equal to `value`.
const Json* last_step(const Json& steps, const std::string& kind, const std::string& key,
                      const std::string& value) {
    // Typing yields a step per key, each with the text so far, so the last match is the one with
    // the whole text. The pointer refers into steps and is valid only while they live; null means
    // no match. Steps of this kind must have a target with that key, because indexing a const Json
    // with a missing key is undefined.
    const Json* found = nullptr;
    for (const auto& step : steps) {
        if (step["type"] == kind && step["target"][key] == value)
            found = &step;
    }
    return found;
}

// Both tests compare the callback's lines with these exactly, so a status line more or less fails
// them too.
const std::vector<std::string> STATUS_LINES = {
    "🔴 录制开始：请手动完成一次发布操作（选图文→传图→填标题正文→点发布）",
    "   完成后点「停止录制」"};

TEST_F(SimRecording, DouyinPublishIsRecordedStepByStep) {
    const auto pictures = pictures_;
    const Recording recording = record(
        "douyin", sim().douyin_origin() + "/creator-micro/content/upload",
        [pictures](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
            co_await page->get_by_text("发布图文").click();
            co_await choose_pictures(page, page->get_by_role("button", "上传图文"), pictures);
            // nth counts from 0, so this waits for the second picture, and the operator goes on
            // only when both are in the form.
            co_await page->locator(".img-item-q2Nf4 >> nth=1")
                .wait_for(ElementState::Visible, WAIT);
            co_await page->locator("input[placeholder=\"添加作品标题\"]").click();
            co_await page->keyboard_type("春日穿搭");
            co_await page->locator("div.zone-container").click();
            co_await page->keyboard_type("今天的穿搭 #春天");
            co_await page
                ->locator(".mention-suggest-item-container-rZ8mX >> nth=0 >> .tag-name-kL0xW")
                .click();
            co_await page->get_by_role("button", "发布", true).click();
            // The page reports success before the recording stops, so the publish has reached the
            // sim by the time its record is read.
            co_await page->get_by_text("发布成功").wait_for(ElementState::Visible, WAIT);
        });

    EXPECT_EQ(recording.lines, STATUS_LINES);
    const Json& steps = recording.steps;
    // The tab, the upload button and the page's own click on its hidden
    // input, the files, the title, the body key by key, the topic, publish.
    std::vector<std::string> expected_kinds = {"click", "click", "click", "upload", "click"};
    // Four keys for 春日穿搭, then the click into the editor, nine keys for the body with its space
    // and hash, the topic and publish: 21 steps in all. Counted from 0, the body's last key is
    // therefore step 18, the topic 19 and publish 20.
    expected_kinds.insert(expected_kinds.end(), 4, "type");
    expected_kinds.push_back("click");
    expected_kinds.insert(expected_kinds.end(), 9, "type");
    expected_kinds.insert(expected_kinds.end(), {"click", "click"});
    EXPECT_EQ(kinds(steps), expected_kinds) << steps.dump();

    EXPECT_EQ(steps[0]["target"]["text"], "发布图文");
    const Json* upload = last_step(steps, "upload", "type", "file");
    ASSERT_NE(upload, nullptr);
    // Comparing dumps rather than values also fixes the order of the keys, and any extra key, such
    // as a value or a position, would fail it.
    EXPECT_EQ(upload->dump(),
              Json::parse(R"({"type": "upload", "target": {"tag": "input", "text": "",
        "placeholder": "", "cls": "upload-btn-input-bIKMmy", "type": "file", "role": "", "name": "", "aria": ""}})")
                  .dump());
    const Json* title = last_step(steps, "type", "placeholder", "添加作品标题");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ((*title)["value"], "春日穿搭");
    ASSERT_EQ(steps.size(), expected_kinds.size());
    EXPECT_EQ(steps[18]["value"], "今天的穿搭 #春天");
    EXPECT_EQ(steps[18]["target"]["role"], "combobox");
    EXPECT_EQ(steps[19]["target"]["text"], "春天") << "the topic's name in the suggestion";
    const Json& publish = steps.back()["target"];
    EXPECT_EQ(publish["text"], "发布");
    EXPECT_EQ(publish["cls"], "button-dhlUZE primary-cECiOJ fixed-J9O8Yw");
    for (const auto& step : steps) {
        EXPECT_FALSE(step.contains("frame")) << "one document, no frames: " << step.dump();
    }
    // The steps travel as one line of JSON with the Chinese as it is.
    const std::string wire = common::to_wire_json(steps);
    EXPECT_NE(wire.find(R"("value": "春日穿搭")"), std::string::npos);
    EXPECT_EQ(Json::parse(wire), steps);

    // The body ends in a space that the operator didn't type and the last type step doesn't have:
    // it comes in when the topic is picked.
    const Json published = sim().upload_page("douyin")["publishes"];
    EXPECT_EQ(published, Json::array({Json{{"title", "春日穿搭"},
                                           {"body", "今天的穿搭 #春天 "},
                                           {"tags", Json::array({"春天"})},
                                           {"files", expected_files()}}}));
}

TEST_F(SimRecording, ChannelsStepsInsideTheFormFrameCarryTheFrame) {
    const std::string form = sim().channels_origin() + "/platform/post/form";
    const auto pictures = pictures_;
    const Recording recording = record(
        "channels", sim().channels_origin() + "/platform/post/create",
        [pictures, form](std::shared_ptr<driver::Page> page) -> asio::awaitable<void> {
            std::shared_ptr<driver::Frame> frame;
            for (const auto& candidate : page->frames()) {
                // The frame is opened with a query, so the prefix with the question mark finds it
                // and tells it from the page itself, whose address ends in create.
                if (candidate->url().rfind(form + "?", 0) == 0)
                    frame = candidate;
            }
            // An ASSERT would need a plain return, which a coroutine can't have, so a missing
            // frame is reported by throwing.
            if (!frame)
                throw std::runtime_error("the post form's frame is missing");
            const Json badge_in_frame =
                co_await frame->evaluate("!!document.getElementById('__xhsRecBadge')");
            const Json badge_in_page =
                co_await page->evaluate("!!document.getElementById('__xhsRecBadge')");
            EXPECT_EQ(badge_in_frame, false) << "the badge belongs to the page, not to its frames";
            EXPECT_EQ(badge_in_page, true);

            co_await page->get_by_text("图文", true).click();
            co_await choose_pictures(page, frame->locator(".upload-text"), pictures);
            co_await frame->locator(".media-item >> nth=1").wait_for(ElementState::Visible, WAIT);
            co_await frame->locator("div.input-editor").click();
            // Keys go to the element that has the focus, even inside a frame, so the click into
            // the editor has to come first.
            co_await page->keyboard_type("周末记录 #旅行");
            co_await frame->locator(".tag-item >> nth=0").click();
            co_await frame->locator("input[placeholder^=\"概括\"]").click();
            co_await page->keyboard_type("周末");
            co_await frame->get_by_role("button", "发表", true).click();
            co_await frame->get_by_text("发表成功").wait_for(ElementState::Visible, WAIT);
            // A click outside the frame after publishing gives the recording a last step that
            // belongs to the page.
            co_await page->get_by_text("数据中心").click();
        });

    EXPECT_EQ(recording.lines, STATUS_LINES);
    const Json& steps = recording.steps;
    // front() and back() need steps to exist, and the loop between them would check nothing in a
    // recording of two.
    ASSERT_GE(steps.size(), 4u) << steps.dump();
    // The page's own steps keep the plain form and stand around the frame's, in event order.
    EXPECT_EQ(steps.front()["target"]["text"], "图文");
    EXPECT_EQ(steps.back()["target"]["text"], "数据中心");
    EXPECT_FALSE(steps.front().contains("frame"));
    EXPECT_FALSE(steps.back().contains("frame"));
    for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
        ASSERT_TRUE(steps[i].contains("frame")) << steps[i].dump();
        EXPECT_EQ(steps[i]["frame"], form) << "the frame's address without its query";
        // The JSON keeps insertion order, so the last key is the one that was added last.
        const auto& last_key = std::prev(steps[i].end()).key();
        EXPECT_EQ(last_key, "frame") << "the frame comes after the other keys";
    }
    const Json* upload = last_step(steps, "upload", "type", "file");
    ASSERT_NE(upload, nullptr);
    // The editor's text is part of its target and grows with each key, so matching the full text
    // finds a step with everything typed.
    const Json* body = last_step(steps, "type", "text", "周末记录 #旅行");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ((*body)["value"], "周末记录 #旅行");
    const Json* title =
        last_step(steps, "type", "placeholder", "概括视频主要内容，字数建议6-16个字符");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ((*title)["value"], "周末");
    const Json* publish = last_step(steps, "click", "text", "发表");
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ((*publish)["target"]["cls"], "weui-desktop-btn weui-desktop-btn_primary");
    // Positions are the page's: the form sits right of the menu, so a click in it is not near the
    // left edge.
    EXPECT_GT(std::stod((*publish)["target"]["px"].get<std::string>()), 0.15);

    // The operator typed the body before the title, but the sim files them by field, again with
    // the space after the topic.
    EXPECT_EQ(sim().upload_page("channels")["publishes"],
              Json::array({Json{{"title", "周末"},
                                {"body", "周末记录 #旅行 "},
                                {"tags", Json::array({"旅行"})},
                                {"files", expected_files()}}}));
    EXPECT_EQ(sim().upload_page("douyin")["publishes"], Json::array())
        << "each site keeps its own record";
}

}  // namespace
}  // namespace pelivo::automation::recorder
