// Recorded-flow publishing end to end: a script-driven operator records a
// flow on pelivo-sim's publish page of each platform (capture script, record
// profile, headed Chromium), the flow goes to the back-end, and then a listed
// task of that platform is replayed by the Worker on the replay profile and
// reported. The sim shows what each page received.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtGui/QImage>

#include <boost/asio/io_context.hpp>

#include "automation/browser_session.h"
#include "automation/driver/frame.h"
#include "automation/driver/page.h"
#include "automation/recorder/capture.h"
#include "common/atomic_file.h"
#include "common/pause.h"
#include "engine/image_files.h"
#include "engine_fixture.h"
#include "net/api.h"
#include "state/paths.h"
#include "support/test_loop.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace pelivo::test {
namespace {

using automation::driver::ElementState;
using automation::driver::Locator;
using automation::driver::Page;
using automation::driver::Timeout;

// Limit for one wait on a page while the operator's script runs. The whole recording has its own
// limit of 240 s in record().
constexpr Timeout WAIT{15'000};
// 26 characters: the pages get the first 20.
const std::string TITLE = "周末去海边拍照一日游全记录附带详细路线与机位推荐合集";
// The first 20 characters of TITLE, 60 bytes in UTF-8. It is written out instead of being cut by
// code, so that the check does not rest on the same way of cutting.
const std::string TITLE20 = "周末去海边拍照一日游全记录附带详细路线与";

// Chooses `pictures` in the picker that a click on `opener` opens.
asio::awaitable<void> choose_pictures(std::shared_ptr<Page> page, Locator opener,
                                      std::vector<fs::path> pictures) {
    // The wait has to be set up before the click. A chooser that opened first could be missed, and
    // the wait would then run out.
    auto waiter = co_await page->expect_file_chooser();
    co_await opener.click();
    auto chooser = co_await waiter->wait(WAIT);
    co_await chooser.set_files(pictures);
}

using Operate = std::function<asio::awaitable<void>(std::shared_ptr<Page>)>;

// Fixture for a full round: record() drives a browser on the test thread and stores the flow,
// bind() gives an account a live login, start() and a listed task let the Worker replay it, and
// reports() waits for the outcome. Between recording and replay a test clears the sim's page, so
// that the operator's own publish is not counted.
class ReplayEndToEnd : public EngineTest {
  protected:
    void SetUp() override {
        if (!has_display()) {
            GTEST_SKIP() << "recording and replay run headed: run under xvfb-run";
        }
        set_up_with_sim_sites(1.0);

        // The operator's own pictures, and the task's images (a PNG with
        // alpha and a WebP) with the JPEGs the agent must make of them.
        const fs::path mine = home_ / "operator";
        fs::create_directories(mine);
        for (const char* name : {"a.jpg", "b.jpg"}) {
            // Real JPEGs this time, unlike the task's images, and different from them in content.
            // A replay that uploaded the operator's pictures would therefore fail the digest
            // check.
            std::ofstream(mine / name, std::ios::binary) << jpeg_bytes(12, 12);
            pictures_.push_back(mine / name);
        }
        // Partly transparent (alpha 120 of 255), so the conversion to JPEG, which has no alpha
        // channel, has something to resolve.
        QImage translucent(60, 40, QImage::Format_ARGB32);
        translucent.fill(QColor(200, 40, 90, 120));
        QImage green(50, 50, QImage::Format_RGB32);
        green.fill(QColor(30, 160, 90));
        const std::string cover = encode(translucent, "PNG");
        const std::string detail = encode(green, "WEBP");
        sim().put_file("cover.png", cover, "image/png");
        sim().put_file("detail.webp", detail, "image/webp");
        // The same bytes the sim serves are converted here with the agent's own function. The
        // digests thus state which bytes the pages must receive after the worker has downloaded
        // and converted the images itself.
        const fs::path expected = home_ / "expected";
        fs::create_directories(expected);
        // The order matters: cover first, then detail, as in the task's image list. digests_ is
        // later compared index by index.
        for (const auto& [name, bytes] :
             {std::pair{"cover.png", cover}, std::pair{"detail.webp", detail}}) {
            std::ofstream(expected / name, std::ios::binary) << bytes;
            const fs::path jpeg = engine::_ensure_jpg(expected / name);
            // An empty path is how _ensure_jpg reports a failure, and there would be nothing to
            // hash.
            ASSERT_FALSE(jpeg.empty()) << name;
            digests_.push_back(sha256_of_file(jpeg));
        }
    }

    // Records a flow on `address` logged in to `site`, stores it on the
    // back-end for `platform` and returns its steps.
    Json record(const std::string& site, const std::string& platform, const std::string& address,
                Operate operate) {
        // Uses a session file of its own outside cookies/, so that recording does not depend on an
        // account being bound; tests call bind() afterwards for the replay.
        const fs::path session_file = home_ / ("record_" + site + ".json");
        common::write_json_file(session_file, session_of(site), common::FileAccess::OwnerOnly);
        automation::SessionRequest request;
        request.session_file = session_file;
        request.app_dir = home_;
        // The closure keeps copies of the address and the script because it runs later, inside
        // with_browser_session, across several suspensions.
        auto body = [address,
                     operate](automation::BrowserSession& session) -> asio::awaitable<Json> {
            auto page = session.page();
            automation::driver::NavigateOptions loaded{.wait_until =
                                                           automation::driver::WaitUntil::Load};
            // The order is fixed: the page is loaded first, then capture begins, then the operator
            // acts. Anything done before record_flow would not be among the steps.
            co_await page->navigate(address, loaded);
            co_await automation::recorder::record_flow(page);
            co_await operate(page);
            // Ends the capture and yields the steps, while the page is still open.
            co_return co_await automation::recorder::stop_recording(page);
        };
        // A loop just for this recording. run_on drives it on the test thread until the session
        // has finished, for at most 240 s, so the steps are complete before they are saved below.
        asio::io_context io;
        Json steps = testing::run_on(
            io, automation::with_browser_session(automation::Profile::Record, request, body),
            std::chrono::seconds{240});
        // Stores the flow through the API client directly, without the Worker. The Worker later
        // fetches it like a flow from anywhere else.
        net::ApiClient(sim().base_url(), sim().create_token())
            .save_flow(platform, "发布流程", address, steps);
        return steps;
    }

    // The creator portal's login comes from a call of its own; the other sites share one that
    // takes the site's name.
    Json session_of(const std::string& site) {
        return site == "creator" ? sim().portal_session() : sim().site_session(site);
    }

    // An account bound on this desktop with a live login to `site`. Its
    // cookies last a day, as a platform's do, so that the replay profile
    // keeps them from one browser to the next.
    void bind(std::int64_t id, const std::string& site) {
        const std::string file = site + "_" + std::to_string(id) + ".json";
        // The helper is told not to write a session file, because the one with the day-long
        // cookies is written below under the same name.
        add_account(id, file, /*create_session_file=*/false);
        Json session = session_of(site);
        for (auto& cookie : session["cookies"])
            cookie["expires"] = static_cast<double>(std::time(nullptr) + 86'400);
        common::write_json_file(state::cookies_dir() / file, session,
                                common::FileAccess::OwnerOnly);
    }

    // Covers several input forms at once. The topics are split by a full-width comma and one
    // already has its "#", yet the pages must receive 美食 and 旅行. One image is a path relative to
    // the back-end and the other a full address.
    Json task(std::int64_t id, const std::string& platform, std::int64_t account) {
        return Json{{"task_id", id},
                    {"title", TITLE},
                    {"content", "今天的海边很美"},
                    {"topics", "美食，#旅行"},
                    {"platform", platform},
                    {"account", {{"id", account}}},
                    {"images", {"/files/cover.png", sim().base_url() + "/files/detail.webp"}}};
    }

    // Starts the worker with a built-in publisher that must never run.
    engine::Worker& start() {
        engine::Worker& worker = make_worker();
        // The closure gets its own shared_ptr to the flag, so it does not depend on the fixture
        // while the worker runs.
        auto used = builtin_used_;
        worker.set_publish_path_for_testing(
            [used](engine::PublishRequest) -> asio::awaitable<engine::PublishResult> {
                *used = true;
                // Should it be called after all, the task is also reported as failed, with a text
                // that says why, so the status check shows it too.
                co_return engine::PublishResult{false, "", std::string("内置发布不应被调用"), {}};
            });
        worker.start_in_thread();
        return worker;
    }

    // Waits for `n` reports and the end of every execution.
    Json reports(std::size_t n) {
        // `n` is the total since the test began, not the number of new reports. A test that lists
        // tasks in rounds must add the earlier ones.
        EXPECT_TRUE(wait_until([&] { return results().size() >= n; }, std::chrono::seconds(500)));
        // A report can be in before the execution has finished. The callers go on to check the
        // log, the records and the temporary files, which must be settled by then.
        EXPECT_TRUE(wait_until([&] { return !worker_->is_publishing(); }));
        return results();
    }

    // A site's record of its publishes: the task's title cut to 20, its body,
    // its topics as tags and the agent's JPEGs, by content.
    void expect_published(const Json& published) {
        EXPECT_EQ(published["title"], TITLE20);
        // Compares only the start of the body, since the topics may follow the text there.
        EXPECT_EQ(published["body"].get<std::string>().rfind("今天的海边很美", 0), 0u)
            << published.dump();
        EXPECT_EQ(published["tags"], Json::array({"美食", "旅行"}));
        ASSERT_EQ(published["files"].size(), 2u);
        // The files must match in the order of the task's images. The names must end in ".jpg"
        // although the sources were a PNG and a WebP.
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(published["files"][i]["sha256"], digests_[i]) << published.dump();
            EXPECT_EQ(published["files"][i]["name"].get<std::string>().ends_with(".jpg"), true);
        }
    }

    // The operator types key by key, or pastes (one step per field).
    Json record_douyin(bool key_by_key) {
        const auto pictures = pictures_;
        return record(
            "douyin", "douyin", sim().douyin_origin() + "/creator-micro/content/upload",
            [pictures, key_by_key](std::shared_ptr<Page> page) -> asio::awaitable<void> {
                co_await page->get_by_text("发布图文").click();
                co_await choose_pictures(page, page->get_by_role("button", "上传图文"), pictures);
                co_await page->locator(".img-item-q2Nf4 >> nth=1")
                    .wait_for(ElementState::Visible, WAIT);
                // The operator enters these two markers instead of real text. In a replay the
                // task's title and body must appear in their place, which expect_published()
                // verifies.
                for (const auto& [field, text] :
                     {std::pair{"input[placeholder=\"添加作品标题\"]", "TITLE_HERE"},
                      std::pair{"div.zone-container", "CONTENT_HERE"}}) {
                    co_await page->locator(field).click();
                    // The two ways lead to recordings of very different length: typing gives many
                    // steps for a field, inserting the text gives one. A replay has to end with
                    // the same content for both.
                    if (key_by_key)
                        co_await page->keyboard_type(text);
                    else
                        co_await page->keyboard_insert_text(text);
                }
                co_await page->get_by_role("button", "发布", true).click();
                co_await page->get_by_text("发布成功").wait_for(ElementState::Visible, WAIT);
            });
    }

    std::vector<fs::path> pictures_;
    std::vector<std::string> digests_;
    // Atomic because the worker's side sets it while the test thread reads it.
    std::shared_ptr<std::atomic<bool>> builtin_used_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ReplayEndToEnd, ADouyinTaskIsPublishedByReplayingTheRecordedFlow) {
    const Json steps = record_douyin(/*key_by_key=*/true);
    // TITLE_HERE has 10 characters and CONTENT_HERE 12, so typing alone makes 22 keystrokes. The
    // bound makes sure that the replay is tried on a long key-by-key recording and not on a merged
    // one.
    ASSERT_GE(steps.size(), 20u) << steps.dump();
    // Recording really published on the sim. With that cleared, the single publish found below can
    // only come from the replay.
    sim().admin_delete("pages/douyin");
    bind(31, "douyin");

    start();
    list_once(task(601, "douyin", 31));
    const Json sent = reports(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "2") << sent[0].dump();
    // The replay ends on a page that is not a note page, so success comes with an empty link.
    EXPECT_EQ(sent[0]["note_url"], "");
    const Json published = sim().upload_page("douyin")["publishes"];
    ASSERT_EQ(published.size(), 1u) << published.dump();
    expect_published(published[0]);
    EXPECT_EQ(out_.count_log("🎥 任务 #601 使用录制流程发布（douyin，" +
                             std::to_string(steps.size()) + " 步）"),
              1u);
    // The operator's record keeps the full title; only the page gets the one cut to 20 characters.
    EXPECT_EQ(out_.records(), (std::vector<Outputs::Record>{{"任务发布", "成功", TITLE}}));
    EXPECT_TRUE(tmp_files().empty());
    EXPECT_FALSE(*builtin_used_);
}

TEST_F(ReplayEndToEnd, AChannelsTaskIsReplayedThroughThePostFormFrame) {
    const std::string form = sim().channels_origin() + "/platform/post/form";
    const auto pictures = pictures_;
    const Json steps = record(
        "channels", "wechat", sim().channels_origin() + "/platform/post/create",
        [pictures, form](std::shared_ptr<Page> page) -> asio::awaitable<void> {
            // Found by the form's address followed by "?", since the frame's live address carries
            // a query.
            std::shared_ptr<automation::driver::Frame> frame;
            for (const auto& candidate : page->frames()) {
                if (candidate->url().rfind(form + "?", 0) == 0)
                    frame = candidate;
            }
            if (!frame)
                throw std::runtime_error("the post form's frame is missing");
            // This click and the last one, on 数据中心, are outside the frame, and the rest of the
            // form is inside it. The replay must switch between the two within a single flow.
            co_await page->get_by_text("图文", true).click();
            co_await choose_pictures(page, frame->locator(".upload-text"), pictures);
            co_await frame->locator(".media-item >> nth=1").wait_for(ElementState::Visible, WAIT);
            co_await frame->locator("div.input-editor").click();
            co_await page->keyboard_type("CONTENT_HERE");
            co_await frame->locator("input[placeholder^=\"概括\"]").click();
            co_await page->keyboard_type("TITLE_HERE");
            co_await frame->get_by_role("button", "发表", true).click();
            co_await frame->get_by_text("发表成功").wait_for(ElementState::Visible, WAIT);
            co_await page->get_by_text("数据中心").click();
        });
    std::size_t in_frame = 0;
    for (const auto& step : steps)
        in_frame += step.contains("frame") ? 1 : 0;
    // Only steps taken inside the frame have the "frame" key. The bound makes sure that the
    // recording really went through the frame before the replay is judged.
    ASSERT_GE(in_frame, 5u) << steps.dump();
    sim().admin_delete("pages/channels");
    bind(41, "channels");

    start();
    list_once(task(701, "wechat", 41));
    const Json sent = reports(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "2") << sent[0].dump();
    const Json published = sim().upload_page("channels")["publishes"];
    ASSERT_EQ(published.size(), 1u) << published.dump();
    expect_published(published[0]);
    EXPECT_FALSE(*builtin_used_);
}

TEST_F(ReplayEndToEnd, AnXhsTaskWithAFlowIsReplayedNotPublishedByTheBuiltInPublisher) {
    const auto pictures = pictures_;
    const Json steps =
        record("creator", "xhs", sim().creator_origin() + "/publish/publish?from=menu&target=image",
               [pictures](std::shared_ptr<Page> page) -> asio::awaitable<void> {
                   co_await choose_pictures(page, page->locator("button.upload-button"), pictures);
                   co_await page->locator(".upload-item img >> nth=1")
                       .wait_for(ElementState::Visible, WAIT);
                   co_await page->locator("input.d-text").click();
                   co_await page->keyboard_type("TITLE_HERE");
                   co_await page->locator("div.tiptap.ProseMirror").click();
                   co_await page->keyboard_type("CONTENT_HERE");
                   co_await page->locator("button.ce-btn.bg-red").click();
                   co_await page->get_by_text("发布成功").wait_for(ElementState::Visible, WAIT);
               });
    ASSERT_FALSE(steps.empty());
    sim().admin_delete("portal");
    bind(21, "creator");

    start();
    list_once(task(801, "xhs", 21));
    const Json sent = reports(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "2") << sent[0].dump();
    EXPECT_FALSE(*builtin_used_) << "a recorded flow takes precedence";
    const Json portal = sim().portal();
    // One click on the publish button, after the portal was cleared, means that the replay
    // published once and did not repeat the step.
    ASSERT_EQ(portal["clicks"].size(), 1u) << portal.dump();
    const Json& click = portal["clicks"][0];
    EXPECT_EQ(click["title"], TITLE20);
    const std::string body = click["body"].get<std::string>();
    EXPECT_EQ(body.rfind("今天的海边很美", 0), 0u) << body;
    // On this platform the topics are looked for in the body as "#美食" and "#旅行", not in a list of
    // tags.
    EXPECT_NE(body.find("#美食"), std::string::npos) << body;
    EXPECT_NE(body.find("#旅行"), std::string::npos) << body;
    std::vector<std::string> uploaded;
    // Both uploads must arrive as JPEG, in the task's order and with the bytes worked out in
    // SetUp.
    for (const auto& upload : portal["uploads"]) {
        EXPECT_EQ(upload["content_type"], "image/jpeg");
        uploaded.push_back(upload["sha256"].get<std::string>());
    }
    EXPECT_EQ(uploaded, digests_);
}

TEST_F(ReplayEndToEnd, TwoTasksAtOnceAreReplayedOneAfterTheOtherAndABrokenSessionFileStillRuns) {
    common::set_time_scale_for_testing(0.3);
    // Pasting keeps the flow short, which matters because it is replayed three times in this test.
    record_douyin(/*key_by_key=*/false);
    sim().admin_delete("pages/douyin");
    bind(31, "douyin");
    bind(32, "douyin");

    start();
    list_once(Json::array({task(901, "douyin", 31), task(902, "douyin", 32)}));
    Json sent = reports(2);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& fields : sent)
        EXPECT_EQ(fields["status"], "2") << fields.dump();
    EXPECT_EQ(sim().upload_page("douyin")["publishes"].size(), 2u);
    std::size_t waited = 0;
    // Either task may be the one that waits, so the prefix stops at "#90" and matches 901 as well
    // as 902. One match in total means that the first replay did not wait.
    for (const auto& line : out_.log())
        waited += line.rfind("⏳ 任务 #90", 0) == 0 ? 1 : 0;
    EXPECT_EQ(waited, 1u) << "the second replay says that it waits for the first";

    // Account 32's session file is broken now: the profile's own cookies carry the replay.
    std::ofstream(state::cookies_dir() / "douyin_32.json", std::ios::trunc) << "{not json";
    list_once(task(903, "douyin", 32));
    // Three counts the two reports of the first round, so the new one is at index 2.
    sent = reports(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["task_id"], "903");
    EXPECT_EQ(sent[2]["status"], "2") << sent[2].dump();
    EXPECT_EQ(sim().upload_page("douyin")["publishes"].size(), 3u);
    // Saved back afterwards: the profile's whole state.
    const auto saved = common::read_json_file(state::cookies_dir() / "douyin_32.json");
    // The file held invalid JSON before this replay, so being able to read it again shows that the
    // session was written back.
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE((*saved)["cookies"].is_array());
}

}  // namespace
}  // namespace pelivo::test

namespace pelivo::test {
namespace {

TEST_F(ReplayEndToEnd, TheNoteLinkIsThePagesLastAddressWhenItIsANotePage) {
    common::set_time_scale_for_testing(0.1);
    bind(51, "douyin");
    start();
    // A flow that does nothing but wait for zero time never leaves its start page. The page's last
    // address is then the start address, and each case can choose it freely.
    const Json wait_only = Json::array({Json{{"type", "wait"}, {"value", "0"}}});
    struct Case {
        std::int64_t id;
        std::string start_url;
        std::string status;
        std::string note_url;
    };
    // The two shapes of note address, /explore/ and /discovery/item/, come back as the link. The
    // upload page succeeds with an empty link, and a flow without a start address fails with
    // status "3".
    const Case cases[] = {
        {1001, sim().site_origin() + "/explore/abc123", "2",
         sim().site_origin() + "/explore/abc123"},
        {1002, sim().site_origin() + "/discovery/item/9", "2",
         sim().site_origin() + "/discovery/item/9"},
        {1003, sim().douyin_origin() + "/creator-micro/content/upload", "2", ""},
        {1004, "", "3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start_url);
        // Saved again under "douyin" in each round, so the task listed next is replayed from this
        // case's address.
        net::ApiClient(sim().base_url(), sim().create_token())
            .save_flow("douyin", "发布流程", c.start_url, wait_only);
        const std::size_t before = results().size();
        list_once(task(c.id, "douyin", 51));
        const Json sent = reports(before + 1);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back()["status"], c.status) << sent.back().dump();
        EXPECT_EQ(sent.back()["note_url"], c.note_url);
        if (c.status == "3") {
            EXPECT_NE(sent.back()["error_msg"], "");
        }
    }
}

// A replay that fails at its third step keeps the page it failed on, with a
// report that names the step; the back-end hears what it always heard.
TEST_F(ReplayEndToEnd, AReplayFailingAtStepThreeKeepsItsPageWithTheStepNamed) {
    const std::string address = sim().douyin_origin() + "/creator-micro/content/upload";
    // The first two waits are for zero time and pass. The third has a word where a number is
    // needed, so the replay fails at step 3 without depending on the page's content.
    const Json steps =
        Json::array({Json{{"type", "wait"}, {"value", 0}}, Json{{"type", "wait"}, {"value", 0}},
                     Json{{"type", "wait"}, {"value", "片刻"}}});
    net::ApiClient(sim().base_url(), sim().create_token())
        .save_flow("douyin", "发布流程", address, steps);
    bind(63, "douyin");
    start();
    list_once(task(603, "douyin", 63));
    const Json sent = reports(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "3");
    const std::string error = sent[0]["error_msg"];
    // The error begins with the step's number counted from 1: index 2 in the array is 步骤3.
    EXPECT_EQ(error.rfind("步骤3 ", 0), 0u) << error;

    fs::path folder;
    ASSERT_TRUE(wait_until([&] {
        // With the error code the iterator does not throw while the failures folder is still
        // missing; it is simply empty, and the poll tries again. A folder counts only once its
        // report.txt exists.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home_ / "failures", ec))
            if (fs::exists(entry.path() / "report.txt"))
                folder = entry.path();
        return !folder.empty();
    }));
    // The folder's name begins with the task id, so it can be matched to the task without opening
    // it.
    EXPECT_EQ(folder.filename().string().rfind("603_", 0), 0u) << folder;
    const std::string report = common::read_file(folder / "report.txt");
    EXPECT_NE(report.find(error), std::string::npos) << report;
    EXPECT_NE(report.find(address), std::string::npos) << report;
    // Decoding the picture shows more than that the file exists: an empty or cut-off screenshot
    // would give a null image.
    const QImage picture((folder / "screenshot.png").c_str());
    EXPECT_FALSE(picture.isNull());
    // The log line must carry the same error text that the back-end received, plus the full path
    // of the kept folder, and must appear exactly once.
    EXPECT_EQ(out_.count_log("❌ 任务 #603 发布失败：" + error + " | 现场: " + folder.string()), 1u);
}

}  // namespace
}  // namespace pelivo::test
