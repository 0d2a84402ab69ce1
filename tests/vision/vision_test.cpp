// Image recognition against the in-process sim, without a browser: the
// cookie map, the direct download, the model call and the vision step when
// every image comes directly (or none is needed).

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "common/atomic_file.h"
#include "common/error.h"
#include "state/paths.h"
#include "support/operator_texts.h"
#include "vision/image_fetch.h"
#include "vision/model_call.h"
#include "vision_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::vision {
namespace {

using test::Json;
using test::MODEL_KEY;
namespace texts = test::texts;

// Compared in full with what the sim received, so the download has to send exactly this text.
constexpr const char* BROWSER_UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// A null domain leaves the field out altogether, which is a different case from an empty domain,
// and both are tested below.
Json cookie(const std::string& name, const std::string& value, const Json& domain) {
    Json entry{{"name", name}, {"value", value}};
    if (!domain.is_null()) {
        entry["domain"] = domain;
    }
    return entry;
}

// ---- the cookie map ------------------------------------------------------

using ReadCookies = test::VisionTest;

TEST_F(ReadCookies, SiteDomainsOnlyLaterValuesWinDamageKeepsWhatCameBefore) {
    const fs::path file = state::cookies_dir() / "xhs_1.json";
    // "a" is there twice for two hosts of the site, and the later value 5 wins. "c" belongs to
    // another site and "d" has an empty domain, so both are dropped. "f" would fit but is not in
    // the result: it stands behind an entry without a name, and reading ends before it while "a"
    // and "b" are kept.
    common::write_json_file(
        file, Json{{"cookies",
                    {cookie("a", "1", ".sim.localhost"), cookie("b", "2", "www.sim.localhost"),
                     cookie("c", "3", ".example.org"), cookie("d", "4", ""),
                     cookie("a", "5", "creator.sim.localhost"), cookie("e", "6", nullptr),
                     Json{{"value", "7"}, {"domain", ".sim.localhost"}},
                     cookie("f", "8", ".sim.localhost")}},
                   {"origins", Json::array()}});
    EXPECT_EQ(_read_cookies(file), (CookieMap{{"a", "5"}, {"b", "2"}}));

    // A missing file and one that is not JSON both give an empty map rather than an exception, so
    // the caller goes on without cookies.
    EXPECT_TRUE(_read_cookies(state::cookies_dir() / "missing.json").empty());
    common::write_file_atomic(file, "{not json");
    EXPECT_TRUE(_read_cookies(file).empty());
}

// ---- direct download -----------------------------------------------------

class DirectDownload : public test::VisionTest {
  protected:
    // An empty optional means the download failed, with the reason in the log. Otherwise it is the
    // path of the new file in tmp/.
    std::optional<fs::path> download(const std::string& url) {
        return _try_direct_download(url, cookies_, state::tmp_dir());
    }
    void SetUp() override {
        VisionTest::SetUp();
        // Has to follow the base SetUp, which makes the directory the session is written to. The
        // cookies go through _read_cookies, so the other site's cookie is filtered out as it is in
        // the step itself.
        cookies_ = _read_cookies(write_session("xhs_501.json"));
    }
    CookieMap cookies_;
};

// Checks the file first, then the request as the sim saw it.
TEST_F(DirectDownload, LooksLikeTheBrowserAndWritesTheFile) {
    const std::string bytes = image_bytes("png", 300);
    sim().put_image("cover.png", bytes, "image/png");

    const auto path = download(image_url("cover.png"));
    ASSERT_TRUE(path);
    // Thirteen digits, a second number and the extension, for example
    // vision_req_1234567890123_0.png.
    EXPECT_TRUE(
        std::regex_match(path->filename().string(), std::regex(R"(vision_req_\d{13}_\d+\.png)")))
        << *path;
    EXPECT_EQ(path->parent_path(), state::tmp_dir());
    EXPECT_EQ(common::read_file(*path), bytes);

    // A refused request would be recorded as well, so the status is checked along with the
    // headers.
    const Json request = image_requests().back();
    EXPECT_EQ(request["status"], 200);
    EXPECT_EQ(request["referer"], sim().site_origin() + "/");
    EXPECT_EQ(request["user_agent"], BROWSER_UA);
    EXPECT_EQ(request["accept"], "image/webp,image/apng,image/*,*/*;q=0.8");
    // No Origin is sent, which is why images under the portal's rule cannot come this way.
    EXPECT_EQ(request["origin"], "");
    // Every cookie of the site's domain, none of another.
    EXPECT_EQ(request["cookies"], Json::array({"creator_session", "web_session"}));
}

// The bytes are those of a JPEG in every case, so an extension of .png shows that the header
// decides and not the content. An empty or unrelated type falls back to .jpg.
TEST_F(DirectDownload, ExtensionFromTheContentType) {
    const struct {
        const char* type;
        const char* ext;
    } cases[] = {{"image/png", ".png"}, {"image/webp", ".webp"},
                 {"image/gif", ".gif"}, {"image/jpeg", ".jpg"},
                 {"", ".jpg"},          {"application/octet-stream", ".jpg"}};
    int n = 0;
    for (const auto& c : cases) {
        // The address has no extension either, so it cannot be the source of the result.
        const std::string name = "typed" + std::to_string(n++);
        sim().put_image(name, image_bytes("jpeg", 200), c.type);
        const auto path = download(image_url(name));
        ASSERT_TRUE(path) << c.type;
        EXPECT_EQ(path->extension(), c.ext) << c.type;
    }
}

TEST_F(DirectDownload, ShortBodiesRefusalsAndOversizedImagesFail) {
    // The two sides of the lower limit: 100 bytes are refused, 101 are accepted.
    sim().put_image("tiny.jpg", image_bytes("jpeg", 100), "image/jpeg");
    sim().put_image("small.jpg", image_bytes("jpeg", 101), "image/jpeg");
    sim().put_image("guarded.jpg", image_bytes("jpeg", 300), "image/jpeg", "creator_page");
    // 20971521 bytes, one more than 20 MiB allows.
    sim().put_image("huge.jpg", image_bytes("jpeg", 20 * 1024 * 1024 + 1), "image/jpeg");

    EXPECT_FALSE(download(image_url("tiny.jpg")));
    // The status is 200, so the line also names the size, which is the actual reason.
    EXPECT_EQ(log_lines("WARNING direct download HTTP 200, 100 bytes").size(), 1u) << log_text();
    EXPECT_TRUE(download(image_url("small.jpg")));

    EXPECT_FALSE(download(image_url("guarded.jpg")));
    // Enough bytes, but the wrong status: each condition alone makes the download fail.
    EXPECT_EQ(log_lines("WARNING direct download HTTP 403").size(), 1u) << log_text();

    EXPECT_FALSE(download(image_url("huge.jpg")));
    EXPECT_EQ(log_lines("WARNING direct download failed: reply larger than 20 MiB").size(), 1u)
        << log_text();
    // Only the one good image stays.
    EXPECT_EQ(tmp_files().size(), 1u);
}

// An address that starts with "//" has no scheme of its own and gets "https:" in front.
TEST_F(DirectDownload, ProtocolRelativeAddressGoesOverHttps) {
    sim().put_image("cover.png", image_bytes("png", 300), "image/png");
    const std::string address =
        "//img.sim.localhost:" + std::to_string(sim().port()) + "/img/cover.png";
    // The sim speaks plain HTTP only, so the TLS handshake fails before any request.
    EXPECT_FALSE(download(address));
    // The log has the completed address, which proves the scheme that was chosen even though no
    // request got through.
    EXPECT_EQ(log_lines("(https:" + address + ")").size(), 1u) << log_text();
    EXPECT_TRUE(image_requests().empty());
}

// ---- the model call ------------------------------------------------------

class ModelCall : public test::VisionTest {
  protected:
    // The two files are written by hand, so these tests need no session, no task and no download.
    void SetUp() override {
        VisionTest::SetUp();
        png_ = image_bytes("png", 400, 'p');
        jpeg_ = image_bytes("jpeg", 300, 'j');
        // The second name has no extension on purpose, to show which media type is sent then.
        files_ = {state::tmp_dir() / "vision_1_0.png", state::tmp_dir() / "vision_1_1"};
        common::write_file_atomic(files_[0], png_);
        common::write_file_atomic(files_[1], jpeg_);
    }
    // Calls the function directly and waits for its answer, without the loop or the helper pool.
    // Model and instruction stay fixed, and tests vary the base address and the key.
    ModelResult call(const std::string& base, const std::string& key = MODEL_KEY) {
        return _call_qwen_vl(base, key, "qwen-vl-max", files_, "描述这些图片");
    }
    std::string base() const { return sim().base_url() + "/api/v1/"; }

    std::string png_, jpeg_;
    std::vector<fs::path> files_;
};

TEST_F(ModelCall, RequestHoldsTheImagesInOrderThenTheInstruction) {
    // Nothing is scripted here, so the sim gives its standing answer, which contains a prompt
    // line.
    const ModelResult result = call(base());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_NE(result.text.find("Prompt: A cozy reading corner"), std::string::npos);

    const Json requests = model_requests();
    // Exactly one: the images travel together in a single request and a good answer is not asked
    // for twice.
    ASSERT_EQ(requests.size(), 1u);
    const Json& request = requests[0];
    EXPECT_EQ(request["path"], "/compatible-mode/v1/chat/completions");
    EXPECT_EQ(request["authorization"], std::string("Bearer ") + MODEL_KEY);
    EXPECT_EQ(request["content_type"], "application/json");
    // The complete list of fields, so an added one would fail the test even if its value did no
    // harm.
    EXPECT_EQ(request["keys"], Json::array({"model", "messages", "temperature", "max_tokens"}));
    EXPECT_EQ(request["model"], "qwen-vl-max");
    EXPECT_EQ(request["temperature"], 0.5);
    EXPECT_EQ(request["max_tokens"], 1600);
    ASSERT_EQ(request["messages"].size(), 1u);
    EXPECT_EQ(request["messages"][0]["role"], "user");
    const Json& parts = request["messages"][0]["parts"];
    // Two images and the instruction. The hashes show that the files arrived byte for byte and in
    // the order of files_.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]["keys"], Json::array({"type", "image_url"}));
    EXPECT_EQ(parts[0]["media_type"], "image/png");
    EXPECT_EQ(parts[0]["sha256"], test::sha256_of(png_));
    EXPECT_EQ(parts[1]["media_type"], "image/jpg");  // a file without extension
    EXPECT_EQ(parts[1]["sha256"], test::sha256_of(jpeg_));
    // Compares the whole part, its list of fields included, so the text part may hold nothing
    // else.
    EXPECT_EQ(parts[2],
              (Json{{"type", "text"}, {"text", "描述这些图片"}, {"keys", {"type", "text"}}}));
}

// An ending of /api/v1 is replaced by /compatible-mode/v1, with or without a slash behind it, and
// whatever stands before it is kept: /gateway/api/v1 becomes /gateway/compatible-mode/v1. A base
// that already names a compatible-mode version keeps it, v2 included, and a bare host gets the v1
// path.
TEST_F(ModelCall, EndpointFollowsTheBaseAddress) {
    const struct {
        const char* suffix;
        const char* path;
    } cases[] = {
        {"/api/v1/", "/compatible-mode/v1/chat/completions"},
        {"/compatible-mode/v1", "/compatible-mode/v1/chat/completions"},
        {"", "/compatible-mode/v1/chat/completions"},
        {"/compatible-mode/v2", "/compatible-mode/v2/chat/completions"},
        {"/gateway/api/v1", "/gateway/compatible-mode/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        // Empties the list of recorded requests, so each case finds just its own. The key set in
        // SetUp stays valid, as the successful calls after it show.
        sim().admin_delete("model");
        EXPECT_TRUE(call(sim().base_url() + c.suffix).ok) << c.suffix;
        const Json requests = model_requests();
        ASSERT_EQ(requests.size(), 1u) << c.suffix;
        EXPECT_EQ(requests[0]["path"], c.path) << c.suffix;
    }
}

// One table for the three kinds of failure: a status other than success, an answer without usable
// text, and a reply that breaks off or cannot be parsed. Operators get to see these texts, so most
// are compared in full.
TEST_F(ModelCall, EveryFailureHasItsText) {
    // The service repeats the key in its message. The error must show *** in its place and keep
    // the rest of the sentence.
    const std::string quoted_key = std::string("key ") + MODEL_KEY + " is disabled";
    const struct {
        const char* name;
        Json reply;  // the service's scripted answer; null: none needed
        std::string key;
        std::string expected;
        // Set where the fixed text is followed by a detail whose wording the test does not pin
        // down.
        bool prefix_only;
    } cases[] = {
        {"wrong key", nullptr, "sk-not-the-key", "HTTP 401: Invalid key", false},
        {"no choices", Json{{"json", {{"id", "chatcmpl-1"}}}}, MODEL_KEY,
         texts::VISION_EMPTY_ANSWER, false},
        {"empty choices", Json{{"json", {{"choices", Json::array()}}}}, MODEL_KEY,
         texts::VISION_EMPTY_ANSWER, false},
        {"blank content", Json{{"json", {{"choices", {{{"message", {{"content", " \n "}}}}}}}}},
         MODEL_KEY, texts::VISION_EMPTY_ANSWER, false},
        {"not JSON", Json{{"body", "<html>502 Bad Gateway</html>"}}, MODEL_KEY,
         texts::VISION_PARSE_FAILED, true},
        {"content not text", Json{{"json", {{"choices", {{{"message", {{"content", 5}}}}}}}}},
         MODEL_KEY, texts::VISION_PARSE_FAILED, true},
        {"error status, body cut to 200 characters",
         Json{{"status", 500},
              {"body",
               [] {
                   std::string text;
                   // 300 characters, which are 900 bytes in UTF-8.
                   for (int i = 0; i < 300; ++i)
                       text += "错";
                   return text;
               }()}},
         MODEL_KEY,
         "HTTP 500: " +
             [] {
                 std::string text;
                 // The cut counts characters, not bytes: 200 of them, 600 bytes. A cut at 200
                 // bytes would fall inside the 67th character and leave broken UTF-8.
                 for (int i = 0; i < 200; ++i)
                     text += "错";
                 return text;
             }(),
         false},
        {"error status with an empty message",
         Json{{"status", 429}, {"json", {{"error", {{"message", ""}}}, {"x", 1}}}}, MODEL_KEY,
         R"(HTTP 429: {"error":{"message":""},"x":1})", false},
        {"the key quoted back",
         Json{{"status", 403}, {"json", {{"error", {{"message", quoted_key}}}}}}, MODEL_KEY,
         "HTTP 403: key *** is disabled", false},
        {"a reply over 16 MiB", Json{{"bytes", 16 * 1024 * 1024 + 1}}, MODEL_KEY,
         "请求失败：reply larger than 16 MiB", false},
    };
    for (const auto& c : cases) {
        // Clears what the case before left behind, so its scripted reply cannot answer this one.
        sim().admin_delete("model");
        // Only the wrong key has no reply, because the sim refuses that call by itself.
        if (!c.reply.is_null()) {
            script_model(c.reply);
        }
        const ModelResult result = call(base(), c.key);
        EXPECT_FALSE(result.ok) << c.name;
        // The detail must really be there: the error has to be longer than the prefix, not just
        // equal to it.
        if (c.prefix_only) {
            EXPECT_EQ(result.error.rfind(c.expected, 0), 0u) << c.name << ": " << result.error;
            EXPECT_GT(result.error.size(), c.expected.size()) << c.name;
        } else {
            EXPECT_EQ(result.error, c.expected) << c.name;
        }
        // Holds for every case and not only for the one that quotes the key, since parts of a
        // reply are copied into several of these texts.
        EXPECT_EQ(result.error.find(MODEL_KEY), std::string::npos) << c.name;
    }
}

// All three end before anything is sent, and each still comes back as a result with an error text
// instead of an exception.
TEST_F(ModelCall, NoKeyNoBaseOrABrokenKeyFailWithoutReachingTheService) {
    // A missing key has a text of its own, because the operator can mend it in the settings.
    ModelResult result = call(base(), "");
    EXPECT_EQ(result.error, texts::VISION_NO_API_KEY);

    // Without a base there is no address to call. This falls under the general request failure,
    // followed by the cause.
    result = call("");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind(texts::VISION_REQUEST_FAILED, 0), 0u) << result.error;
    EXPECT_GT(result.error.size(), std::string(texts::VISION_REQUEST_FAILED).size());

    // A line break would end the Authorization header and start another one. The call fails
    // instead of sending such a request.
    result = call(base(), std::string(MODEL_KEY) + "\r\nX-Injected: 1");
    EXPECT_EQ(result.error.rfind(texts::VISION_REQUEST_FAILED, 0), 0u) << result.error;

    // One check for all three calls, as nothing clears the list between them.
    EXPECT_TRUE(model_requests().empty());
}

TEST_F(ModelCall, SlowAnswerIsWaitedFor) {
    // Two seconds without a byte must not count as a failure, since a model may think for a while
    // before it answers.
    script_model(
        Json{{"delay_seconds", 2}, {"text", "Prompt: a slow but complete answer arrives"}});
    const ModelResult result = call(base());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.text, "Prompt: a slow but complete answer arrives");
}

// Other failures come back in ModelResult, but this one is thrown, so a caller has to be ready for
// both.
TEST_F(ModelCall, AnUnreadableImageFileIsAFailureOfItsOwn) {
    files_.push_back(state::tmp_dir() / "vision_1_2.jpg");  // never written
    EXPECT_THROW(call(base()), Error);
    // The files are read before the request goes out, so the two readable images are not sent
    // without the third.
    EXPECT_TRUE(model_requests().empty());
}

// ---- the vision step, images downloaded directly ---------------------------

class VisionStep : public test::VisionTest {
  protected:
    // Both images have the default rule, so they come directly, but only with the session that
    // logged_in() writes.
    void SetUp() override {
        VisionTest::SetUp();
        sim().put_image("a.png", image_bytes("png", 500, 'a'), "image/png");
        sim().put_image("b.jpg", image_bytes("jpeg", 400, 'b'), "image/jpeg");
    }
    // The inner braces hold two plain strings, which makes a JSON array of addresses and not a key
    // with its value.
    Json task(std::int64_t id) const {
        return Json{{"task_id", id}, {"images", {image_url("a.png"), image_url("b.jpg")}}};
    }
    // Not part of SetUp, because some tests need the state without a session.
    void logged_in() {
        write_session("xhs_501.json");
        write_accounts({{"xhs", "xhs_501.json"}});
    }
};

// A missing session fails the tasks one by one instead of ending the step, so the back end hears
// about each of them.
TEST_F(VisionStep, WithoutASessionEveryTaskIsReported) {
    queue_tasks(Json::array({task(31), task(32)}), vision_config());
    poll();
    const Json results = vision_results();
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Reports come in the order of the queue: index 0 is task 31, index 1 is task 32.
        EXPECT_EQ(results[i]["task_id"], std::to_string(31 + i));
        EXPECT_EQ(results[i]["status"], "3");
        EXPECT_EQ(results[i]["error_msg"], texts::VISION_NOT_LOGGED_IN);
    }
    EXPECT_TRUE(model_requests().empty());
    // The session is checked before any work, so no image is asked for either.
    EXPECT_TRUE(image_requests().empty());
}

// The step never goes on to the second record. In the first case that helps, as the second names a
// missing file. In the other two it makes the task fail although xhs_501.json is there.
TEST_F(VisionStep, TheFirstAccountRecordDecidesTheSession) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> accounts;
        const char* status;
    } cases[] = {
        // Another platform's account comes first: its session is the one used.
        {"first record of another platform",
         {{"douyin", "douyin_501.json"}, {"xhs", "missing.json"}},
         "2"},
        {"first record without its file",
         {{"douyin", "missing.json"}, {"xhs", "xhs_501.json"}},
         "3"},
        {"first record naming no file", {{"xhs", ""}, {"xhs", "xhs_501.json"}}, "3"},
    };
    // Both files exist during all cases, so only the account records make the difference.
    write_session("douyin_501.json");
    write_session("xhs_501.json");
    std::int64_t id = 40;
    for (const auto& c : cases) {
        write_accounts(c.accounts);
        queue_tasks(Json::array({task(++id)}), vision_config());
        poll();
        // The sim keeps the reports of earlier cases, so the newest is the one to look at. The id
        // check confirms that it belongs to this case.
        const Json result = vision_results().back();
        EXPECT_EQ(result["task_id"], std::to_string(id)) << c.name;
        EXPECT_EQ(result["status"], c.status) << c.name;
        // A failure must come from the session and not from a later stage such as the download.
        if (std::string(c.status) == "3") {
            EXPECT_EQ(result["error_msg"], texts::VISION_NOT_LOGGED_IN) << c.name;
        }
    }
}

TEST_F(VisionStep, EachOutcomeIsReportedAndNoFileStays) {
    const std::string analysis =
        "1. 风格：清新\n4. 提示词：见下\nPrompt: A bright kitchen table with fresh lemons and "
        "linen\n5. 金句：无";
    // Null has a meaning in two fields: no `images` leaves the task its two good ones, and no
    // `reply` leaves the model unscripted. An analysis without a prompt still counts as done, with
    // status 2 and an empty prompt.
    const struct {
        const char* name;
        Json images;
        Json config;
        Json reply;
        const char* status;
        std::string result;
        std::string prompt;
        std::string error;
        bool error_is_prefix;
        bool model_asked;
    } cases[] = {
        {"analysis with a prompt", nullptr, vision_config(), Json{{"text", analysis}}, "2",
         analysis, "A bright kitchen table with fresh lemons and linen", "", false, true},
        {"no prompt in the analysis", nullptr, vision_config(),
         Json{{"text", "画面清新，配色柔和，没有英文。"}}, "2", "画面清新，配色柔和，没有英文。",
         "", "", false, true},
        {"no key", nullptr, vision_config(""), nullptr, "3", "", "", texts::VISION_NO_API_KEY,
         false, false},
        {"no base address", nullptr, Json{{"api_base", ""}, {"api_key", MODEL_KEY}}, nullptr, "3",
         "", "", texts::VISION_REQUEST_FAILED, true, false},
        {"a key the service refuses", nullptr, vision_config("sk-wrong-key"), nullptr, "3", "", "",
         "HTTP 401: Invalid key", false, true},
        {"no choices", nullptr, vision_config(), Json{{"json", {{"object", "chat.completion"}}}},
         "3", "", "", texts::VISION_EMPTY_ANSWER, false, true},
        {"no images", Json::array(), vision_config(), nullptr, "3", "", "", texts::VISION_NO_IMAGES,
         false, false},
        {"images that are no list", "a.png", vision_config(), nullptr, "3", "", "",
         texts::VISION_UNEXPECTED, true, false},
    };
    // Once is enough, because the session and account files stay in place for the whole test.
    logged_in();
    std::int64_t id = 100;
    for (const auto& c : cases) {
        // Without this the check on model_requests() would also see the calls of earlier cases.
        sim().admin_delete("model");
        if (!c.reply.is_null()) {
            script_model(c.reply);
        }
        // The ids run from 101 to 108 in the order of the table, and the log checks at the end
        // rely on that: 105 is the key the service refuses.
        Json one = task(++id);
        if (!c.images.is_null()) {
            // Replaces the whole field, so a case can give an empty list or even a plain string.
            one["images"] = c.images;
        }
        queue_tasks(Json::array({one}), c.config);
        poll();

        const Json result = vision_results().back();
        EXPECT_EQ(result["task_id"], std::to_string(id)) << c.name;
        EXPECT_EQ(result["status"], c.status) << c.name;
        EXPECT_EQ(result["result"], c.result) << c.name;
        EXPECT_EQ(result["prompt"], c.prompt) << c.name;
        const std::string error = result["error_msg"];
        // With a prefix the rest must not be empty, so the report says more than the fixed text.
        if (c.error_is_prefix) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
            EXPECT_GT(error.size(), c.error.size()) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // A refused key counts as asked, since the request did reach the service. The cases
        // without key, base address or images stop before that.
        EXPECT_EQ(model_requests().empty(), !c.model_asked) << c.name;
        // Checked per case, so a file left by one of them is blamed on the right one.
        EXPECT_TRUE(tmp_files().empty()) << c.name;
    }
    // The id and the count are part of the text, so exactly one line can match, although most
    // cases download the same two images.
    EXPECT_EQ(log_lines("INFO vision task 101: downloading 2 images").size(), 1u);
    EXPECT_EQ(log_lines("INFO vision task 101: calling qwen-vl with 2 images").size(), 1u);
    EXPECT_EQ(log_lines("WARNING vision task 105: qwen-vl failed: HTTP 401: Invalid key").size(),
              1u);
}

// The service quotes the key in its refusal, and that text goes two ways: into the log and into
// the report. Both must have *** in its place.
TEST_F(VisionStep, TheModelKeyReachesNeitherTheLogNorTheBackEnd) {
    logged_in();
    const std::string quoted = std::string("API key ") + MODEL_KEY + " has been suspended";
    script_model(Json{{"status", 403}, {"json", {{"error", {{"message", quoted}}}}}});
    queue_tasks(Json::array({task(201)}), vision_config());
    poll();
    const Json result = vision_results().back();
    EXPECT_EQ(result["error_msg"], "HTTP 403: API key *** has been suspended");
    EXPECT_EQ(log_lines("qwen-vl failed: HTTP 403: API key *** has been suspended").size(), 1u);
    // Searches the whole log, so a line written anywhere in the step would be found.
    EXPECT_EQ(log_text().find(MODEL_KEY), std::string::npos);
    // The whole state as text, so the key would be found in any field and not only in error_msg.
    EXPECT_EQ(sim().admin_get("state").dump().find(MODEL_KEY), std::string::npos);
}

TEST_F(VisionStep, AReplyWithoutTasksEndsTheStep) {
    logged_in();
    // Nothing was queued, so the back end's reply holds no tasks.
    poll();
    const Json requests = sim().requests();
    // Asking for tasks is the only request: no report is sent when there was nothing to do.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["action"], "vision_pending");
    EXPECT_TRUE(image_requests().empty());
}

// poll() has to return normally here, as an exception from the step would fail the test.
TEST_F(VisionStep, AReportThatFailsEndsTheStepQuietly) {
    // Every report is lost on its way, the second one included, which is why the step gives up
    // instead of going on to task 302.
    sim().admin_post("faults", Json{{"action", "vision_result"}, {"kind", "drop"}});
    // There is no login, so the first task gets to its report without any download or model call.
    queue_tasks(Json::array({task(301), task(302)}), vision_config());
    poll();
    const Json reports = sim().requests("vision_result");
    // The task's own report, then the try to report that failure; task 302 waits.
    ASSERT_EQ(reports.size(), 2u);
    // Both reports are for the same task. The first has the real outcome, the second tells that
    // reporting it went wrong.
    EXPECT_EQ(reports[0]["fields"]["task_id"], "301");
    EXPECT_EQ(reports[0]["fields"]["error_msg"], texts::VISION_NOT_LOGGED_IN);
    EXPECT_EQ(reports[1]["fields"]["task_id"], "301");
    EXPECT_EQ(
        reports[1]["fields"]["error_msg"].get<std::string>().rfind(texts::VISION_UNEXPECTED, 0),
        0u);
}

// Cancelling must unwind the step so that its files are removed, yet it must not pass for a failed
// task, which would be reported to the back end.
TEST_F(VisionStep, AStepCancelledDuringTheModelCallLeavesNoFileAndSendsNoReport) {
    namespace asio = boost::asio;
    logged_in();
    // The delay keeps the model call open for two seconds, long enough to cancel in the middle of
    // it.
    script_model(Json{{"delay_seconds", 2}, {"text", "Prompt: an answer that nobody waits for"}});
    queue_tasks(Json::array({task(401)}), vision_config());

    asio::cancellation_signal stop;
    // Started by hand because run() would not return before the end. The slot carries the
    // cancellation into the coroutine, and the future receives its outcome.
    auto done = asio::co_spawn(io_, poll_vision_tasks(context()),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // One limit shared by both loops, so a step that hangs fails the test instead of blocking it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (model_requests().empty() && std::chrono::steady_clock::now() < deadline) {
        // Nothing else drives io_, so the step advances only inside these slices of 20 ms, and the
        // sim is asked again between them.
        io_.run_for(std::chrono::milliseconds(20));
    }
    // Makes sure the step is really in the model call. Cancelled any earlier, it would prove
    // nothing about the files.
    ASSERT_FALSE(model_requests().empty());
    // Emitted on the thread that also runs io_, and between two slices. A cancellation_signal may
    // not be used while another thread works with its slot.
    stop.emit(asio::cancellation_type::terminal);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        // emit() only asks for the end. The coroutine has to run on to unwind and delete its
        // files.
        io_.run_for(std::chrono::milliseconds(20));
    }
    // Needed before get(), which would otherwise wait for good, as only this thread drives io_.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The cancellation comes out as an exception and is not swallowed, so whoever runs the step
    // can tell it from a normal end.
    EXPECT_THROW(done.get(), boost::system::system_error);
    EXPECT_TRUE(tmp_files().empty());
    EXPECT_TRUE(vision_results().empty());
}

TEST_F(VisionStep, AnUnreachableBackEndEndsTheStepQuietly) {
    // Nothing is expected to listen on port 1, so the connection is refused at once and the test
    // does not have to wait for a timeout.
    const auto unreachable = std::make_shared<net::ApiClient>("http://127.0.0.1:1", "token");
    vision::VisionContext ctx = context();
    // Changes this copy of the context only. The fixture's own api_ still points at the sim.
    ctx.api = unreachable;
    run(poll_vision_tasks(ctx));
    // With no tasks to be had, the step returns without an exception and without a line about
    // vision.
    EXPECT_TRUE(log_lines("vision").empty()) << log_text();
}

}  // namespace
}  // namespace pelivo::vision
