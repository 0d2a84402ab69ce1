// Image recognition with the browser pass: a headless Chromium on the sim's
// creator portal fetches what the direct download could not get.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "state/paths.h"
#include "support/operator_texts.h"
#include "vision_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::vision {
namespace {

using test::Json;
namespace texts = test::texts;

// The word "prompt" also stands in the heading of section 4. The prompt expected in the report is
// the text after "Prompt:", without the section that follows it.
constexpr const char* ANSWER =
    "1. 画面风格总结：日系清新\n2. 配色方案：奶油白与浅绿\n3. 构图规律：对角线构图\n"
    "4. 反向英文绘画提示词(prompt)：\n"
    "Prompt: A cozy reading corner with warm sunlight and plants\n5. 金句：无";

// Every test here starts logged in and with an empty tmp/, then checks the report, the log lines
// and that no image file is left.
class BrowserFetch : public test::VisionTest {
  protected:
    // The step takes its session from the first account record, so the record and the file it
    // names are both needed. Without them each task would end as not logged in.
    void SetUp() override {
        VisionTest::SetUp();
        write_session("xhs_501.json");
        write_accounts({{"xhs", "xhs_501.json"}});
    }
    // Runs one task with these images and returns its report.
    Json run_task(std::int64_t id, const std::vector<std::string>& names) {
        // The images keep the order of `names`, and the numbers in the log lines count from 0 in
        // that order.
        Json images = Json::array();
        for (const auto& name : names) {
            images.push_back(image_url(name));
        }
        // poll() returns only when the step has ended, so the report can be read right after it.
        queue_tasks(Json::array({Json{{"task_id", id}, {"images", images}}}), vision_config());
        poll();
        const Json results = vision_results();
        // An ASSERT cannot be used in a function that returns a value, so an empty list is noted
        // here and the caller gets a null Json.
        EXPECT_FALSE(results.empty());
        return results.empty() ? Json() : results.back();
    }
};

TEST_F(BrowserFetch, TwoImagesDirectlyOneThroughThePageThenTheModel) {
    // Size and seed differ for each image, so a hash identifies one of them and a mix-up in the
    // order would show.
    const std::string first = image_bytes("png", 2048, 'a');
    const std::string guarded = image_bytes("webp", 3000, 'c');
    const std::string last = image_bytes("jpeg", 1500, 'b');
    sim().put_image("first.png", first, "image/png");
    // The direct download sends no Origin, which this rule demands, so only the portal page can
    // get the image.
    sim().put_image("guarded.webp", guarded, "image/webp", "creator_page");
    sim().put_image("last.jpg", last, "image/jpeg");
    script_model(Json{{"text", ANSWER}});

    // The guarded image is in the middle on purpose: in address order it would be part 1, but it
    // reaches the model as part 2.
    const Json report = run_task(7001, {"first.png", "guarded.webp", "last.jpg"});
    // The id was queued as a number and comes back as text, as does the status.
    EXPECT_EQ(report["task_id"], "7001");
    EXPECT_EQ(report["status"], "2");
    EXPECT_EQ(report["result"], ANSWER);
    EXPECT_EQ(report["prompt"], "A cozy reading corner with warm sunlight and plants");
    EXPECT_EQ(report["error_msg"], "");

    // The direct ones in address order, then the one the page fetched.
    const Json requests = model_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/compatible-mode/v1/chat/completions");
    EXPECT_EQ(requests[0]["temperature"], 0.5);
    EXPECT_EQ(requests[0]["max_tokens"], 1600);
    const Json& parts = requests[0]["messages"][0]["parts"];
    // Three images and the instruction.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]["media_type"], "image/png");
    EXPECT_EQ(parts[0]["sha256"], test::sha256_of(first));
    // Served as image/jpeg, but passed to the model as image/jpg.
    EXPECT_EQ(parts[1]["media_type"], "image/jpg");
    EXPECT_EQ(parts[1]["sha256"], test::sha256_of(last));
    EXPECT_EQ(parts[2]["media_type"], "image/webp");
    EXPECT_EQ(parts[2]["sha256"], test::sha256_of(guarded));
    EXPECT_EQ(parts[3]["type"], "text");
    // Neither the task nor the settings hold an instruction, so the default one is sent.
    EXPECT_EQ(parts[3]["text"], texts::VISION_DEFAULT_INSTRUCTION);

    // The guarded image: refused to the download, given to the creator page.
    std::vector<Json> guarded_requests;
    // The sim's list has the requests for all three images. Filtering keeps their order, so the
    // first entry is the direct try and the second the page's.
    for (const auto& request : image_requests()) {
        if (request["name"] == "guarded.webp") {
            guarded_requests.push_back(request);
        }
    }
    ASSERT_EQ(guarded_requests.size(), 2u);
    EXPECT_EQ(guarded_requests[0]["status"], 403);
    EXPECT_EQ(guarded_requests[1]["status"], 200);
    EXPECT_EQ(guarded_requests[1]["origin"], sim().creator_origin());

    // Two ways of counting: "image 0" and "image 2" are positions in the task, while fetch[0] is
    // the position among the images left for the browser, here the task's image 1.
    EXPECT_EQ(log_lines("INFO image 0 downloaded directly").size(), 1u);
    EXPECT_EQ(log_lines("INFO image 2 downloaded directly").size(), 1u);
    EXPECT_EQ(log_lines("INFO 1 images need browser fetch fallback").size(), 1u);
    EXPECT_EQ(log_lines("INFO fetch[0] OK (3KB)").size(), 1u) << log_text();
    EXPECT_TRUE(tmp_files().empty());
}

// A direct reply of 100 bytes counts as failed even with status 200, but the page has no such
// lower limit and delivers the same bytes.
TEST_F(BrowserFetch, AHundredByteImageGoesToThePage) {
    const std::string tiny = image_bytes("jpeg", 100);
    sim().put_image("tiny.jpg", tiny, "image/jpeg");
    const Json report = run_task(7002, {"tiny.jpg"});
    EXPECT_EQ(report["status"], "2");
    EXPECT_EQ(log_lines("WARNING direct download HTTP 200, 100 bytes").size(), 1u);
    // 100 bytes are logged as 0KB, 3000 as 3KB in the test above.
    EXPECT_EQ(log_lines("INFO fetch[0] OK (0KB)").size(), 1u) << log_text();
    // Copied, not bound to a reference: model_requests() returns a temporary that is gone at the
    // end of this line.
    const Json parts = model_requests().at(0)["messages"][0]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["sha256"], test::sha256_of(tiny));
    EXPECT_TRUE(tmp_files().empty());
}

TEST_F(BrowserFetch, ImagesOverTheCapAndRefusalsAreSkippedWithALine) {
    // One byte over the cap, 20971521 bytes. The download and the page both hold to 20 MiB, so the
    // fallback cannot bring in what the download turned down.
    sim().put_image("huge.jpg", image_bytes("jpeg", 20 * 1024 * 1024 + 1), "image/jpeg");
    sim().put_image("refused.jpg", image_bytes("jpeg", 500), "image/jpeg", "none");

    const Json report = run_task(7003, {"huge.jpg", "refused.jpg"});
    // With no image left the task fails before the model is called.
    EXPECT_EQ(report["status"], "3");
    EXPECT_EQ(report["error_msg"], texts::VISION_DOWNLOAD_FAILED);
    EXPECT_EQ(log_lines("WARNING direct download failed: reply larger than 20 MiB").size(), 1u);
    EXPECT_EQ(log_lines("INFO 2 images need browser fetch fallback").size(), 1u);
    EXPECT_EQ(log_lines("WARNING fetch[0] fail: ERR_image larger than 20 MiB").size(), 1u)
        << log_text();
    EXPECT_EQ(log_lines("WARNING fetch[1] fail: ERR_HTTP_403").size(), 1u) << log_text();
    EXPECT_EQ(log_lines("WARNING vision task 7003: no images downloaded").size(), 1u);
    EXPECT_TRUE(model_requests().empty());
    EXPECT_TRUE(tmp_files().empty());
}

TEST_F(BrowserFetch, AnErrorPageInPlaceOfThePictureIsNoImage) {
    // The portal rule sends this one to the page, which gets 326 bytes of HTML with status 200.
    // Neither status nor size gives it away, only the type at the head of the data address.
    sim().put_image("captcha.jpg", "<html><body>" + std::string(300, 'x') + "</body></html>",
                    "text/html", "creator_page");
    const Json report = run_task(7004, {"captcha.jpg"});
    EXPECT_EQ(report["status"], "3");
    EXPECT_EQ(report["error_msg"], texts::VISION_DOWNLOAD_FAILED);
    EXPECT_EQ(log_lines("WARNING fetch[0] not image data: data:text/html;base64").size(), 1u)
        << log_text();
    EXPECT_TRUE(tmp_files().empty());
}

// One image comes directly before the browser is needed, so the failure strikes while a file is
// already in tmp/.
TEST_F(BrowserFetch, ASessionTheBrowserCannotLoadFailsTheTaskAndLeavesNoFile) {
    sim().put_image("open.png", image_bytes("png", 500), "image/png", "open");
    sim().put_image("guarded.png", image_bytes("png", 500), "image/png", "creator_page");
    // Replaces the session that SetUp wrote. It is valid JSON, but its cookies are no list. The
    // first image is "open" so that it arrives without any cookie.
    common::write_file_atomic(state::cookies_dir() / "xhs_501.json", "{\"cookies\": 5}");

    const Json report = run_task(7005, {"open.png", "guarded.png"});
    EXPECT_EQ(report["status"], "3");
    const std::string error = report["error_msg"];
    // rfind from position 0 tests for a prefix. The error must also be longer than the fixed text,
    // so it carries a detail.
    EXPECT_EQ(error.rfind(texts::VISION_UNEXPECTED, 0), 0u) << error;
    EXPECT_GT(error.size(), std::string(texts::VISION_UNEXPECTED).size());
    EXPECT_EQ(log_lines("INFO image 0 downloaded directly").size(), 1u);
    // The model is not asked about the one image that did arrive.
    EXPECT_TRUE(model_requests().empty());
    EXPECT_TRUE(tmp_files().empty());  // the image downloaded before the failure is gone too
}

}  // namespace
}  // namespace pelivo::vision
