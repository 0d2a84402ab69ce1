// Account binding from the Worker's call to a publish with the bound
// session: a headed Chromium on pelivo-sim's login page, the scan, the
// session file, accounts.json, the back-end's record and the operator's
// messages, then a task for that account through the creator portal.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/pause.h"
#include "engine_fixture.h"
#include "login_messages.h"
#include "login_support.h"
#include "state/paths.h"
#include "state/platforms.h"
#include "support/operator_texts.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelivo::test {
namespace {

// A missing folder gives an empty list, because the error_code form of the iterator ends at once
// instead of throwing. Tests can therefore ask about the cookies folder even when no login has
// made it.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to compare equal to a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The domains of the cookies named `name` in a session document.
std::vector<std::string> cookie_domains(const Json& session, const std::string& name) {
    // Repeats are kept, so comparing the result with a one-element list also proves that the
    // session holds exactly one cookie of that name.
    std::vector<std::string> domains;
    for (const auto& entry : session["cookies"]) {
        if (entry["name"] == name) {
            domains.push_back(entry["domain"].get<std::string>());
        }
    }
    return domains;
}

class LoginEndToEnd : public EngineTest {
  protected:
    void SetUp() override {
        // The skip returns before EngineTest::SetUp, so without a display neither the environment
        // nor the time scale is touched.
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "the login profile is headed: run under xvfb-run";
        }
        // The simulator's origins go into the environment before the reset and before the engine
        // is set up, so that whatever looks them up afterwards finds these values.
        for (const auto& [name, value] : sim().origin_env()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        state::reset_origins_for_testing();
        EngineTest::SetUp();
        // Nine seconds to scan; the publish that follows at the same pace.
        common::set_time_scale_for_testing(0.05);
    }

    // Scans as the operator would: once a login page shows its code.
    void scan_when_shown() {
        // The code must be on show first, since `waiting` lists the pages that can be scanned.
        // ASSERT_TRUE returns from this helper alone and needs it to stay void.
        ASSERT_TRUE(wait_until([] { return !sim().admin_get("login")["waiting"].empty(); }, 120s));
        sim().scan_login();
    }

    // Call this only after a page was seen waiting: by then the login has begun, so a false flag
    // means that it ended and not that it has yet to start. Returns false after 180 seconds, hence
    // the ASSERT_TRUE around each call.
    bool wait_for_login_end() {
        return wait_until([&] { return !worker_->is_logging_in(); }, 180s);
    }
};

TEST_F(LoginEndToEnd, AScannedAccountIsBoundAndItsSessionPublishes) {
    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    Messages messages;
    worker.login_account("xhs", messages.callback());
    scan_when_shown();
    ASSERT_TRUE(wait_for_login_end());

    // The whole list is compared, so an extra, missing or reordered message fails. It is read
    // after the login has ended, when nothing more is added.
    EXPECT_EQ(messages.list(),
              (std::vector<Message>{{"waiting", "请在浏览器窗口中用小红书 App 扫码登录…"},
                                    {"success", "登录成功，正在获取账号信息…"},
                                    {"done", "账号「模拟创作者」绑定成功"}}));
    EXPECT_EQ(out_.notices(),
              (std::vector<Outputs::Notice>{{"绑定成功", "已绑定小红书账号「模拟创作者」"}}));

    const Json binds = sim().requests("bind_account");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]["fields"]["account_name"], "模拟创作者");
    EXPECT_EQ(binds[0]["fields"]["account_id"], "95270012345");
    EXPECT_EQ(binds[0]["fields"]["platform"], "xhs");
    // The back-end's own id for the account, not the portal's 95270012345, names the session file:
    // an id of 1001 would give xhs_1001.json.
    const auto id = sim().admin_get("state")["accounts"][0]["id"].get<std::int64_t>();
    const std::string file = "xhs_" + std::to_string(id) + ".json";

    // One lasting session file, owner-only, with the portal's and the main site's cookies.
    EXPECT_EQ(files_in(state::cookies_dir()), (std::vector<std::string>{file}));
    const fs::path session_file = state::cookies_dir() / file;
    struct stat info {};
    ASSERT_EQ(::stat(session_file.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Json session = *common::read_json_file(session_file);
    EXPECT_EQ(cookie_domains(session, "creator_session"),
              (std::vector<std::string>{"creator.sim.localhost"}));
    EXPECT_FALSE(cookie_domains(session, "web_session").empty());
    EXPECT_EQ(cookie_domains(session, "a1"), (std::vector<std::string>{"www.sim.localhost"}));

    // Compared as text and not as JSON, which also fixes the key order, the two-space indent, the
    // unescaped Chinese and the absence of a final newline.
    EXPECT_EQ(common::read_file(state::accounts_path()),
              "[\n"
              "  {\n"
              "    \"platform_account_id\": " +
                  std::to_string(id) +
                  ",\n"
                  "    \"name\": \"模拟创作者\",\n"
                  "    \"platform\": \"xhs\",\n"
                  "    \"cookie\": \"" +
                  file +
                  "\"\n"
                  "  }\n"
                  "]");

    // The bound session is what the publisher logs in with.
    sim().put_file("cover.png", png_bytes(40, 30), "image/png");
    // The task names the account by the back-end's id, which accounts.json ties to the session
    // file. The cover is stored beforehand because the worker is already running and may take the
    // task as soon as it is listed.
    list_once(Json{{"task_id", 701},
                   {"title", "绑定后的第一篇"},
                   {"content", "正文"},
                   {"account", {{"id", id}}},
                   {"images", {"/files/cover.png"}}});
    ASSERT_TRUE(wait_until([&] { return !results().empty(); }, 300s));
    const Json sent = results();
    EXPECT_EQ(sent[0]["status"], "2") << sent[0].dump();
    const Json portal = sim().portal();
    // One click and one note show that the task was published once, not repeated.
    ASSERT_EQ(portal["clicks"].size(), 1u) << portal.dump(2);
    EXPECT_EQ(portal["clicks"][0]["title"], "绑定后的第一篇");
    ASSERT_EQ(portal["notes"].size(), 1u);
    EXPECT_EQ(sent[0]["note_url"], portal["notes"][0]["url"]);
}

// The key `kuaishou` goes unchanged into the binding, the file name and accounts.json, while the
// page is the creator portal's and the notice still says 小红书.
TEST_F(LoginEndToEnd, AnUnknownPlatformLogsInOnTheXhsPageUnderItsOwnKey) {
    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    // A login without a message callback must still run to its end; the operator notice below does
    // not depend on one.
    worker.login_account("kuaishou", nullptr);
    // Spelled out instead of calling scan_when_shown(), because the list of waiting pages has to
    // be checked before the scan.
    ASSERT_TRUE(wait_until([] { return !sim().admin_get("login")["waiting"].empty(); }, 120s));
    EXPECT_EQ(sim().admin_get("login")["waiting"], Json::array({"creator"}));
    sim().scan_login();
    ASSERT_TRUE(wait_for_login_end());

    const Json binds = sim().requests("bind_account");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]["fields"]["platform"], "kuaishou");
    const auto id = sim().admin_get("state")["accounts"][0]["id"].get<std::int64_t>();
    const std::string file = "kuaishou_" + std::to_string(id) + ".json";
    EXPECT_EQ(files_in(state::cookies_dir()), (std::vector<std::string>{file}));
    const Json accounts = *common::read_json_file(state::accounts_path());
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["platform"], "kuaishou");
    EXPECT_EQ(accounts[0]["cookie"], file);
    EXPECT_EQ(out_.notices(),
              (std::vector<Outputs::Notice>{{"绑定成功", "已绑定小红书账号「模拟创作者」"}}));
}

TEST_F(LoginEndToEnd, ABindingRefusedForTheTokenTellsTheOperatorToPairAgain) {
    engine::Worker& worker = make_worker();
    // Only the binding is refused, so the login page, the scan and the account details still work
    // and the failure comes at the last step.
    sim().admin_post(
        "faults",
        Json{{"action", "bind_account"}, {"kind", "refuse"}, {"code", 401}, {"msg", "令牌无效"}});
    worker.start_in_thread();
    Messages messages;
    worker.login_account("xhs", messages.callback());
    scan_when_shown();
    ASSERT_TRUE(wait_for_login_end());

    // The back-end's msg becomes the error text word for word, and no "done" follows.
    EXPECT_EQ(messages.list(),
              (std::vector<Message>{{"waiting", "请在浏览器窗口中用小红书 App 扫码登录…"},
                                    {"success", "登录成功，正在获取账号信息…"},
                                    {"error", "令牌无效"}}));
    // The notice adds the advice to pair again, which the login's own message lacks.
    EXPECT_EQ(out_.notices(),
              (std::vector<Outputs::Notice>{
                  {"连接异常", "令牌无效，请退出程序后重新打开，并重新生成连接码连接"}}));
    EXPECT_FALSE(fs::exists(state::accounts_path()));
    // login_xhs itself leaves the file in place after a refused binding, so its removal is the
    // work of the code that called it.
    EXPECT_TRUE(files_in(state::cookies_dir()).empty()) << "the unbound session is not kept";
}

// A creator home that never answers after the scan: the login's own limit
// closes the browser, tells the operator and frees the guard.
TEST_F(LoginEndToEnd, APortalThatHangsAfterTheScanIsGivenUpAndItsBrowserClosed) {
    // 120000 ms is two minutes, four times the 30-second limit below, so the home page cannot
    // answer first.
    sim().admin_put("account", Json{{"home_delay_ms", 120000}});
    // Room for the launch and the scan, far less than the page's own time-outs.
    const LoginJobLimit limit(std::chrono::seconds{30});
    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    Messages messages;
    worker.login_account("xhs", messages.callback());
    scan_when_shown();
    ASSERT_TRUE(wait_for_login_end());

    // "success" before "error" shows that the scan was noticed and that the time ran out
    // afterwards.
    EXPECT_EQ(messages.list(), (std::vector<Message>{{"waiting", texts::LOGIN_WAITING},
                                                     {"success", texts::LOGIN_SCANNED},
                                                     {"error", texts::LOGIN_JOB_TIMED_OUT}}));
    EXPECT_EQ(
        out_.notices(),
        (std::vector<Outputs::Notice>{{texts::LOGIN_FAILED_TITLE, texts::LOGIN_JOB_TIMED_OUT}}));
    expect_no_process_left();
    EXPECT_TRUE(sim().requests("bind_account").empty());
    EXPECT_FALSE(fs::exists(state::accounts_path()));
    EXPECT_TRUE(files_in(state::cookies_dir()).empty());
}

}  // namespace
}  // namespace pelivo::test
