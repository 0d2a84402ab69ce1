/*
 * Gives each test a private home directory and a sim to talk to, and lets it work both ends of the
 * vision step. Session and account files go into the home, while tasks and model answers are set
 * in the sim over its admin routes. run() then drives the coroutine on the test's own loop, and
 * the readers fetch what the sim recorded, what the log says and which files remain. SetUp has to
 * come first in derived fixtures too, because the paths, the log and the model key all depend on
 * it.
 */
#include "vision_fixture.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "automation/support/test_loop.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace fs = std::filesystem;

namespace pelivo::test {

// The order counts: the home must exist before directories and the log are made in it, and the
// site addresses must be in the environment before the origins are reset.
void VisionTest::SetUp() {
    SimTest::SetUp();
    home_ = std::make_unique<pelivo::testing::TempHome>();
    // The last argument overwrites values that an earlier test left in the process, which would
    // point at that test's sim.
    for (const auto& [name, value] : sim().origin_env()) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Drops the origins in use, so the ones just set take effect.
    state::reset_origins_for_testing();
    state::_ensure_dirs();
    log::open_log(home_->path() / "agent.log");
    api_ = std::make_shared<net::ApiClient>(sim().base_url(), sim().create_token());
    pool_ = std::make_unique<boost::asio::thread_pool>(2);
    // From here on the sim refuses its usual key and takes MODEL_KEY.
    sim().admin_put("model", Json{{"api_key", MODEL_KEY}});
}

void VisionTest::TearDown() {
    // Helper work may still use files or write to the log, so it must be finished before the log
    // is flushed and the home goes away.
    pool_->join();
    log::flush();
    home_.reset();
}

// The context holds only an executor of the pool, not the pool, so pool_ must outlive every
// coroutine that is given it.
vision::VisionContext VisionTest::context() const {
    vision::VisionContext ctx;
    ctx.api = api_;
    ctx.helpers = pool_->get_executor();
    ctx.paths = vision::VisionPaths::of_application();
    return ctx;
}

void VisionTest::run(boost::asio::awaitable<void> task) {
    // An awaitable can only be moved, and runs once. The 300 seconds are a limit for a hanging
    // test, not a wait.
    pelivo::testing::run_on(io_, std::move(task), std::chrono::seconds{300});
}

fs::path VisionTest::write_session(const std::string& name, bool web_session) {
    Json session = sim().portal_session();
    if (web_session) {
        // Read from the sim, because an image under the default rule is refused with a stale
        // value.
        const std::string value = sim().admin_get("account")["web_session"].get<std::string>();
        // The leading dot makes the cookie valid for all hosts below sim.localhost, the image host
        // among them.
        session["cookies"].push_back(Json{{"name", "web_session"},
                                          {"value", value},
                                          {"domain", ".sim.localhost"},
                                          {"path", "/"},
                                          {"expires", -1},
                                          {"httpOnly", false},
                                          {"secure", false},
                                          {"sameSite", "Lax"}});
    }
    // Present in every session file, so a test can show that cookies of other sites are not sent.
    session["cookies"].push_back(Json{{"name", "elsewhere"},
                                      {"value", "not-for-the-site"},
                                      {"domain", ".example.org"},
                                      {"path", "/"},
                                      {"expires", -1},
                                      {"httpOnly", false},
                                      {"secure", false},
                                      {"sameSite", "Lax"}});
    const fs::path path = state::cookies_dir() / name;
    common::write_json_file(path, session);
    return path;
}

// Records are written in the order given, which matters: the vision step looks at the first one.
void VisionTest::write_accounts(const std::vector<std::pair<std::string, std::string>>& records) {
    Json accounts = Json::array();
    std::int64_t id = 501;
    for (const auto& [platform, cookie] : records) {
        accounts.push_back(Json{{"platform_account_id", id++},
                                {"name", "账号" + std::to_string(id)},
                                {"platform", platform},
                                {"cookie", cookie}});
    }
    common::write_json_file(state::accounts_path(), accounts);
}

// Takes the place of the reply set before, so a loop can queue a new task for each case. The tasks
// are passed on unchecked, which allows malformed ones.
void VisionTest::queue_tasks(const Json& tasks, const Json& vision_config) {
    sim().admin_put("replies/vision_pending",
                    Json{{"tasks", tasks}, {"vision_config", vision_config}});
}

Json VisionTest::vision_config(const std::string& api_key) const {
    return Json{{"api_base", sim().base_url() + "/api/v1/"},
                {"api_key", api_key},
                {"model", "qwen-vl-max"}};
}

void VisionTest::script_model(const Json& replies) {
    sim().admin_post("model/replies", replies);
}

Json VisionTest::vision_results() {
    return sim().admin_get("state")["vision_results"];
}

// A new snapshot on each call, so a test can ask again and again until a request shows up.
Json VisionTest::model_requests() {
    return sim().admin_get("model")["requests"];
}

Json VisionTest::image_requests() {
    return sim().admin_get("images")["requests"];
}

std::vector<std::string> VisionTest::tmp_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code a missing directory gives an empty list instead of an exception. The
    // order of the names is not defined.
    for (const auto& entry : fs::directory_iterator(state::tmp_dir(), ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::string VisionTest::log_text() const {
    // Lines may still be waiting to be written, and without the flush a check could miss them.
    log::flush();
    return common::read_file(home_->path() / "agent.log");
}

std::vector<std::string> VisionTest::log_lines(const std::string& part) const {
    std::vector<std::string> lines;
    std::istringstream text(log_text());
    for (std::string line; std::getline(text, line);) {
        // A plain substring test, which is why callers put the level in front of the text.
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string VisionTest::image_bytes(const std::string& format, std::size_t size, char seed) {
    // The lengths are given because the webp head contains zero bytes, at which a plain C string
    // would end. An unknown format gets no head.
    std::string head = format == "png"    ? std::string("\x89PNG\r\n\x1A\n", 8)
                       : format == "jpeg" ? std::string("\xFF\xD8\xFF\xE0", 4)
                       : format == "webp" ? std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)
                       : format == "gif"  ? std::string("GIF89a")
                                          : std::string();
    std::string bytes = head;
    for (std::size_t i = bytes.size(); i < size; ++i) {
        // Seven values in turn, from `seed` on: for "png" and 'a', byte 8 is 'b' since 8 % 7 = 1,
        // and byte 9 is 'c'.
        bytes += static_cast<char>(seed + static_cast<char>(i % 7));
    }
    // Only matters when `size` is less than the head: "png" with size 4 keeps the first four
    // bytes.
    bytes.resize(size);
    return bytes;
}

std::string VisionTest::image_url(const std::string& name) const {
    return sim().image_origin() + "/img/" + name;
}

std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest returns 1 on success. Anything else throws, so no test compares a half-filled
    // digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, then low: 0xAF gives "af" and 0x05 gives "05", so 32 bytes always make
        // 64 characters.
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

}  // namespace pelivo::test
