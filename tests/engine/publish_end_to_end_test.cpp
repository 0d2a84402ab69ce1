// One task from the back-end's list to a note on the creator portal, at the
// real pace: the Worker downloads and converts the images, the built-in
// publisher drives a headed Chromium through pelivo-sim's publish page, and
// the result reaches the back-end.

#include <fstream>
#include <utility>
#include <vector>

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtGui/QImage>

#include "common/atomic_file.h"
#include "common/pause.h"
#include "engine/image_files.h"
#include "engine_fixture.h"
#include "state/paths.h"
#include "support/operator_texts.h"

namespace fs = std::filesystem;

namespace pelivo::test {
namespace {

// Runs at full pace (scale 1.0) against the sim's sites. Without a display, the skip in SetUp also
// keeps the test body from running.
class PublishEndToEnd : public EngineTest {
  protected:
    void SetUp() override {
        if (!has_display()) {
            GTEST_SKIP() << "the publish profile is headed: run under xvfb-run";
        }
        set_up_with_sim_sites(1.0);
    }
};

TEST_F(PublishEndToEnd, AListedTaskIsPublishedThroughThePortalAndReported) {
    // Neither image is a JPEG and this one is partly transparent (alpha 120), so both have to be
    // converted before upload.
    QImage translucent(60, 40, QImage::Format_ARGB32);
    translucent.fill(QColor(200, 40, 90, 120));
    QImage green(50, 50, QImage::Format_RGB32);
    green.fill(QColor(30, 160, 90));
    const std::string cover = encode(translucent, "PNG");
    const std::string detail = encode(green, "WEBP");
    sim().put_file("cover.png", cover, "image/png");
    sim().put_file("detail.webp", detail, "image/webp");
    // The JPEGs the agent must make of them, made the same way here.
    const fs::path expected_dir = home_ / "expected";
    fs::create_directories(expected_dir);
    std::vector<std::string> expected_digests;
    for (const auto& [name, bytes] :
         {std::pair{"cover.png", cover}, std::pair{"detail.webp", detail}}) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the conversion reads it.
        std::ofstream(expected_dir / name, std::ios::binary) << bytes;
        // This is the agent's own converter, so the digests show that the right bytes reached the
        // page, not that the conversion is right. They match only as long as equal input gives an
        // equal JPEG.
        const fs::path jpeg = engine::_ensure_jpg(expected_dir / name);
        ASSERT_FALSE(jpeg.empty()) << name;
        expected_digests.push_back(sha256_of_file(jpeg));
    }

    // The fixture's session file is left out because the next statement writes one holding a
    // portal login.
    add_account(21, "xhs_21.json", /*create_session_file=*/false);
    common::write_json_file(state::cookies_dir() / "xhs_21.json", sim().portal_session(),
                            common::FileAccess::OwnerOnly);

    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    // One image is given as a path and the other as a full address, so both forms must be fetched.
    // The space after the last topic is deliberate input: the body check below expects it to
    // survive.
    list_once(Json{{"task_id", 501},
                   {"title", "端到端标题"},
                   {"content", "端到端正文"},
                   {"topics", "#a #b "},
                   {"account", {{"id", 21}}},
                   {"images", {"/files/cover.png", sim().base_url() + "/files/detail.webp"}}});

    ASSERT_TRUE(wait_until([&] { return !results().empty(); }, std::chrono::seconds(300)));
    // The result can arrive while the job is still finishing. Waiting for its end lets the checks
    // of the log and the leftover files see a settled state.
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    const Json sent = results();
    ASSERT_EQ(sent.size(), 1u);
    const Json portal = sim().portal();
    ASSERT_EQ(portal["notes"].size(), 1u) << portal.dump(2);
    const Json note = portal["notes"][0];
    EXPECT_EQ(sent[0]["task_id"], "501");
    EXPECT_EQ(sent[0]["status"], "2") << sent[0].dump();
    EXPECT_EQ(sent[0]["note_url"], note["url"]);

    // The page saw exactly the two converted files, in the task's order.
    ASSERT_EQ(portal["uploads"].size(), 2u) << portal.dump(2);
    // Each name is built from the task id, the image's position from 0 and its original stem:
    // cover.png, first in task 501, becomes t501_0_cover.jpg.
    const char* names[] = {"t501_0_cover.jpg", "t501_1_detail.jpg"};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& upload = portal["uploads"][i];
        EXPECT_EQ(upload["name"], names[i]);
        EXPECT_EQ(upload["sha256"], expected_digests[i]) << upload.dump();
        EXPECT_EQ(upload["content_type"], "image/jpeg") << upload.dump();
        EXPECT_EQ(upload["accepted"], true);
    }
    ASSERT_EQ(portal["clicks"].size(), 1u);
    EXPECT_EQ(portal["clicks"][0]["title"], "端到端标题");
    // Content, one blank line, then the topics exactly as they were listed.
    EXPECT_EQ(portal["clicks"][0]["body"], "端到端正文\n\n#a #b ");
    EXPECT_EQ(note["images"], (Json{"t501_0_cover.jpg", "t501_1_detail.jpg"}));

    const auto lines = publish_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "✅ 任务 #501 发布成功 note_url=" + note["url"].get<std::string>());
    // rfind with position 0 can match only at the start, so a result of 0 means the line begins
    // with this prefix.
    EXPECT_EQ(lines[1].rfind("   步骤: ", 0), 0u) << lines[1];
    EXPECT_EQ(out_.records(), (std::vector<Outputs::Record>{{"任务发布", "成功", "端到端标题"}}));
    EXPECT_EQ(out_.count_log("✅ 任务 #501 发布成功"), 1u);
    EXPECT_TRUE(tmp_files().empty());
}

// A publish the portal never confirms: the back-end hears the failure as it
// always did, and one folder keeps the page (a picture as wide as the
// publish window) and a report with its address, steps and failure text.
TEST_F(PublishEndToEnd, AnUnconfirmedPublishLeavesAPictureOfItsPageAndAReport) {
    // Set after SetUp, which chose 1.0, and before the worker is made. Waits shrink to a
    // twentieth: 100 seconds become 5.
    common::set_time_scale_for_testing(0.05);
    sim().set_portal_scenario("publish_disabled");
    sim().put_file("p.jpg", jpeg_bytes(16, 16), "image/jpeg");
    add_account(22, "xhs_22.json", /*create_session_file=*/false);
    common::write_json_file(state::cookies_dir() / "xhs_22.json", sim().portal_session(),
                            common::FileAccess::OwnerOnly);
    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    list_once(Json{{"task_id", 502},
                   {"title", "未确认"},
                   {"account", {{"id", 22}}},
                   {"images", {"/files/p.jpg"}}});

    ASSERT_TRUE(wait_until([&] { return !results().empty(); }, std::chrono::seconds(300)));
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    const Json sent = results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["status"], "3");
    const std::string error_msg = sent[0]["error_msg"];
    const std::string failure = texts::NOT_CONFIRMED;
    // The back-end gets the failure followed by the steps, but not the folder, whose path belongs
    // only in the local log line checked below. The record kept for the operator holds the bare
    // failure text.
    EXPECT_EQ(error_msg.rfind(failure + " | 步骤: ", 0), 0u) << error_msg;
    EXPECT_EQ(error_msg.find("现场"), std::string::npos) << error_msg;
    EXPECT_EQ(out_.records(), (std::vector<Outputs::Record>{{"任务发布", "失败", failure}}));

    fs::path folder;
    // The folder may appear later than the result, so it is polled for, and it counts only once
    // its report exists. With the error code, a `failures` directory that isn't there yet gives an
    // empty loop instead of an exception.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home_ / "failures", ec))
            if (fs::exists(entry.path() / "report.txt"))
                folder = entry.path();
        return !folder.empty();
    }));
    // Built from the very text sent to the back-end plus the folder just found, so this ties the
    // log line to both.
    EXPECT_EQ(out_.count_log("❌ 任务 #502 发布失败：" + error_msg + " | 现场: " + folder.string()),
              1u);
    const QImage picture((folder / "screenshot.png").c_str());
    // QImage doesn't throw on a missing or unreadable file but comes out null, so this has to be
    // checked before the width means anything.
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), 1440);  // the publish profile's viewport
    const std::string report = common::read_file(folder / "report.txt");
    EXPECT_NE(report.find(sim().creator_origin() + "/publish/publish"), std::string::npos)
        << report;
    EXPECT_NE(report.find(failure), std::string::npos) << report;
    // A step reached before the failure must be in the report too, not just the final error.
    EXPECT_NE(report.find(texts::STEP_BUTTON_FOUND), std::string::npos) << report;
}

}  // namespace
}  // namespace pelivo::test
