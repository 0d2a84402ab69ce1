// The QR-code login in a real, headed Chromium against pelivo-sim's login
// pages and creator home: what counts as leaving the login page, the account
// details and their fallbacks, the session file and the binding.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "automation/browser_lookup.h"
#include "automation/browser_session.h"
#include "automation/driver/browser_context.h"
#include "automation/driver/driver_process.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "automation/login/account_info.h"
#include "automation/login/login.h"
#include "automation/support/test_loop.h"
#include "common/flavour.h"
#include "common/json.h"
#include "common/pause.h"
#include "common/temp_home.h"
#include "login_support.h"
#include "net/api.h"
#include "state/paths.h"
#include "state/platforms.h"
#include "support/operator_texts.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelivo::automation::login {
namespace {

namespace texts = test::texts;
using Message = std::pair<std::string, std::string>;
using Messages = std::vector<Message>;

// Both constants scale the same 180-second wait for a scan: 180 × 0.05 = 9 and 180 × 0.03 = 5.4.
constexpr double SCAN_SCALE = 0.05;     // 9 seconds to scan: the sim's page asks after 1 s
constexpr double TIMEOUT_SCALE = 0.03;  // 5.4 seconds of waiting in vain

using test::expect_no_process_left;

// The cookie `name` of a session document, or nullopt.
std::optional<Json> cookie(const Json& session, const std::string& name) {
    // Returns a copy of the first match, whatever its domain, so callers check the domain
    // themselves.
    for (const auto& entry : session["cookies"]) {
        if (entry["name"] == name) {
            return entry;
        }
    }
    return std::nullopt;
}

// A file that cannot be read by stat gives 0, which no test expects, so a missing file fails the
// comparison with 0600.
unsigned file_mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// The outcome of one login: its result or its failure, and its messages.
struct LoginRun {
    // After login() exactly one of `result` and `failure` is set. The messages are kept in both
    // cases, including those sent before a failure.
    std::optional<LoginResult> result;
    std::exception_ptr failure;
    Messages messages;

    // An exception_ptr can only be looked into by rethrowing it. Without a failure the text is
    // empty, so it can be streamed into any assertion.
    std::string failure_text() const {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    // True for E and for classes derived from it; false for another type and also when nothing
    // failed.
    template <typename E>
    bool failed_with() const {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const E&) {
            return true;
        } catch (...) {
        }
        return false;
    }
};

// Calls login_xhs directly, without the Worker around it, so these tests see its exceptions and
// files before any caller has dealt with them.
class LoginTest : public test::SimTest {
  protected:
    // Done once for the suite, because the environment belongs to the whole process and not to a
    // single test.
    static void SetUpTestSuite() {
        for (const auto& [name, value] : sim().origin_env()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        state::reset_origins_for_testing();
    }

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "the login profile is headed: run under xvfb-run";
        }
        test::SimTest::SetUp();
        // The temporary home comes before cookies_dir() is asked for the session path, so the path
        // is taken with that home in place.
        home_ = std::make_unique<testing::TempHome>();
        session_file_ = state::cookies_dir() / "pending_1.json";
        api_ = std::make_shared<const net::ApiClient>(sim().base_url(), sim().create_token("测试"));
        // The default for these tests; LoginWait sets its own scale before it calls login().
        common::set_time_scale_for_testing(SCAN_SCALE);
    }
    // Also runs after a skipped SetUp, when home_ is still null and the reset does nothing.
    void TearDown() override { home_.reset(); }

    // Blocks until the login has ended, for at most 240 seconds. Whatever it throws is stored and
    // not passed on, so a test can check the exception, the messages and the files left behind
    // together.
    LoginRun login(const std::string& login_url, const std::string& platform = "xhs") {
        LoginRun run;
        MessageFn on_message = [&run](const std::string& status, const std::string& text) {
            run.messages.emplace_back(status, text);
        };
        try {
            run.result = testing::run_on(io_,
                                         login_xhs(api_, session_file_, login_url, on_message,
                                                   platform, pool_.get_executor()),
                                         240s);
        } catch (...) {
            run.failure = std::current_exception();
        }
        return run;
    }

    // The three messages of a login that went through, in their order. Only the last depends on
    // the account.
    static Messages messages_of_success(const std::string& nickname) {
        return {{"waiting", texts::LOGIN_WAITING},
                {"success", texts::LOGIN_SCANNED},
                {"done", texts::LOGIN_DONE_BEFORE + nickname + texts::LOGIN_DONE_AFTER}};
    }

    // Declared before the pool and therefore destroyed after it: the pool's destructor joins its
    // thread while the io_context still exists.
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{1};
    std::unique_ptr<testing::TempHome> home_;
    fs::path session_file_;
    std::shared_ptr<const net::ApiClient> api_;
};

TEST_F(LoginTest, AScanSavesBothSitesCookiesOwnerOnlyAndBindsTheAccount) {
    sim().scan_login();              // held until the login page first asks
    const LoginRun run = login("");  // the portal's own login page

    ASSERT_TRUE(run.result) << run.failure_text();
    EXPECT_EQ(run.messages, messages_of_success("模拟创作者"));
    EXPECT_EQ(run.result->account_name, "模拟创作者");
    EXPECT_EQ(run.result->account_id, "95270012345");
    // The number the back-end gave the account, as opposed to account_id, which was read from the
    // portal.
    EXPECT_EQ(run.result->platform_account_id, 1001);

    // The cookies/ folder was made for the file, which only its owner may read.
    ASSERT_TRUE(fs::exists(session_file_));
    EXPECT_EQ(file_mode(session_file_), 0600u);
    const Json session = *common::read_json_file(session_file_);
    const std::string creator_host = "creator.sim.localhost";
    const std::string site_host = "www.sim.localhost";
    // Each lookup is asserted before it is dereferenced, since an empty optional has no value to
    // read.
    ASSERT_TRUE(cookie(session, "creator_session"));
    EXPECT_EQ((*cookie(session, "creator_session"))["domain"], creator_host);
    // Only its presence is checked; the domain is left open, unlike that of the other cookies.
    ASSERT_TRUE(cookie(session, "web_session"));
    // These three carry the main site's host, which shows that the browser visited that site too
    // and not the creator portal alone.
    for (const char* name : {"a1", "webId", "xsecappid"}) {
        ASSERT_TRUE(cookie(session, name)) << name << " from the main site";
        EXPECT_EQ((*cookie(session, name))["domain"], site_host);
    }

    const Json binds = sim().requests("bind_account");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]["fields"]["account_name"], "模拟创作者");
    EXPECT_EQ(binds[0]["fields"]["account_id"], "95270012345");
    EXPECT_EQ(binds[0]["fields"]["platform"], "xhs");
    expect_no_process_left();
}

TEST_F(LoginTest, ABindingRefusedByTheBackEndFailsAfterTheSessionWasWritten) {
    sim().admin_post("faults", Json{{"action", "bind_account"},
                                    {"kind", "refuse"},
                                    {"code", 401},
                                    {"msg", "令牌无效，请重新连接"}});
    sim().scan_login();
    const LoginRun run = login("");

    // The back-end's error arrives as the ApiError it was, not wrapped in a LoginError, so a
    // caller can tell a refused binding from a failed login.
    EXPECT_TRUE(run.failed_with<net::ApiError>());
    EXPECT_EQ(run.failure_text(), "令牌无效，请重新连接");
    // No "error" message is sent from here: login_xhs only throws. The one the operator sees in
    // the end-to-end test is added by its caller.
    EXPECT_EQ(run.messages,
              (Messages{{"waiting", texts::LOGIN_WAITING}, {"success", texts::LOGIN_SCANNED}}));
    // The session is written before the binding is tried and stays after a refusal, so removing it
    // falls to the caller.
    EXPECT_TRUE(fs::exists(session_file_));
    expect_no_process_left();
}

// ---- what ends the wait ---------------------------------------------------

// A page that goes to /files/{target} 300 ms after it has loaded.
std::string page_going_to(const std::string& target) {
    // The pause lets the page's own load finish first, so the move is a navigation of its own.
    // With the target welcome.html the script assigns /files/welcome.html.
    return "<!doctype html><meta charset=utf-8><title>扫码登录</title><p>二维码</p>"
           "<script>setTimeout(() => location.assign('/files/" +
           target + "'), 300);</script>";
}
// Has no script, so the browser stays where page_going_to() sent it.
const std::string PLAIN_PAGE = "<!doctype html><meta charset=utf-8><title>页面</title><p>页面</p>";

struct File {
    std::string name;
    std::string html;
};

// One page or platform and whether the wait for the scan should end there. Fields left out mean no
// fixture pages, no page that must be reached, and a time-out.
struct WaitCase {
    const char* name;
    // A function and not a string, because googletest builds the parameters before SetUpTestSuite
    // puts the simulator's origins into the environment. It is called only inside the test, when
    // the addresses are right.
    std::function<std::string()> login_url;
    std::string platform;
    bool scan;                         // the sim is told to scan
    std::vector<File> files = {};      // fixture pages, served at /files/{name}
    std::string must_be_fetched = {};  // a fixture page the browser must have reached
    bool leaves = false;               // the wait ends (else it times out)
};

class LoginWait : public LoginTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(LoginWait, OnlyAMainFrameNavigationAwayFromLoginEndsIt) {
    const WaitCase& c = GetParam();
    // A case that should leave gets the longer wait, so that a slow page does not look like a
    // time-out; one that should time out gets the shorter.
    common::set_time_scale_for_testing(c.leaves ? SCAN_SCALE : TIMEOUT_SCALE);
    for (const auto& file : c.files) {
        sim().put_file(file.name, file.html, "text/html; charset=utf-8");
    }
    // Where this is false, only the page's own script can move the browser, so a wait that ends
    // was ended by the navigation and not by a scan.
    if (c.scan) {
        sim().scan_login();
    }
    const LoginRun run = login(c.login_url(), c.platform);

    if (c.leaves) {
        ASSERT_TRUE(run.result) << run.failure_text();
        // Built from the name in the result, so this checks that message and result agree without
        // fixing the name.
        EXPECT_EQ(run.messages, messages_of_success(run.result->account_name));
        EXPECT_TRUE(fs::exists(session_file_));
        const Json binds = sim().requests("bind_account");
        ASSERT_EQ(binds.size(), 1u);
        // The platform key reaches the back-end as given, whichever page was used to log in.
        EXPECT_EQ(binds[0]["fields"]["platform"], c.platform);
    } else {
        // A wait in vain stops before anything is saved or bound: one message, no session file, no
        // request.
        EXPECT_TRUE(run.failed_with<LoginError>()) << run.failure_text();
        EXPECT_EQ(run.failure_text(), texts::LOGIN_TIMEOUT);
        EXPECT_EQ(run.messages, (Messages{{"waiting", texts::LOGIN_WAITING}}));
        EXPECT_FALSE(fs::exists(session_file_)) << "no session file without a scan";
        EXPECT_TRUE(sim().requests("bind_account").empty());
    }
    // Without this check a case that expects a time-out would also pass if its page had never
    // navigated at all, and would prove nothing about the address.
    if (!c.must_be_fetched.empty()) {
        bool fetched = false;
        for (const auto& download : sim().admin_get("downloads")) {
            fetched = fetched || download["path"] == "/files/" + c.must_be_fetched;
        }
        EXPECT_TRUE(fetched) << "the page never went to " << c.must_be_fetched;
    }
    expect_no_process_left();
}

// A free function that asks the fixture's instance, because the case lambdas that use it stand
// outside any test class.
std::string files_url(const std::string& name) {
    return test::SimFixture::instance().base_url() + "/files/" + name;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, LoginWait,
    ::testing::Values(
        WaitCase{"portal_never_scanned", [] { return state::xhs_login_url(); }, "xhs", false},
        // Douyin's and Channels' login addresses lack "login": their own load never counts.
        WaitCase{"douyin_never_scanned", [] { return state::find_platform("douyin")->login_url; },
                 "douyin", false},
        WaitCase{"douyin_scanned",
                 [] { return state::find_platform("douyin")->login_url; },
                 "douyin",
                 true,
                 {},
                 "",
                 true},
        WaitCase{"channels_scanned",
                 [] { return state::find_platform("wechat")->login_url; },
                 "wechat",
                 true,
                 {},
                 "",
                 true},
        WaitCase{"redirect_to_Login",
                 [] { return files_url("qr_login.html"); },
                 "xhs",
                 false,
                 {{"qr_login.html", page_going_to("oauth_Login_callback.html")},
                  {"oauth_Login_callback.html", PLAIN_PAGE}},
                 "oauth_Login_callback.html"},
        WaitCase{"redirect_elsewhere",
                 [] { return files_url("qr_login.html"); },
                 "xhs",
                 false,
                 {{"qr_login.html", page_going_to("welcome.html")}, {"welcome.html", PLAIN_PAGE}},
                 "welcome.html",
                 true},
        // The main frame's address lacks "login", so only the frame test keeps
        // the iframe's navigation from counting.
        WaitCase{
            "iframe_navigation",
            [] { return files_url("qr_frame.html"); },
            "xhs",
            false,
            {{"qr_frame.html",
              "<!doctype html><title>扫码</title><iframe src='/files/frame_start.html'></iframe>"},
             {"frame_start.html", page_going_to("frame_next.html")},
             {"frame_next.html", PLAIN_PAGE}},
            "frame_next.html"}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// ---- the account's details ------------------------------------------------

constexpr const char* FALLBACK = "<fallback>";  // expected: the fallback form
// Sixteen characters, the length to which a longer web_session is cut when it serves as the user
// id.
constexpr const char* FIRST_16 = "0123456789abcdef";

struct AccountCase {
    const char* name;
    Json account;                            // the sim's account settings
    // nullopt adds no cookie, while an empty text adds one without a value. Both must lead to the
    // same fallback.
    std::optional<std::string> web_session;  // the context's web_session cookie
    std::string nickname;                    // or FALLBACK
    std::string user_id;                     // or FALLBACK (milliseconds)
};

TEST_F(LoginTest, AccountDetailsComeFromTheCreatorHomeOrTheirFallbacks) {
    // Each case changes one thing about the account. The user id comes from the page's state if it
    // is long enough: "12345abcdef" is taken whole, but "1234" is passed over. Next comes
    // web_session, so "abcdefghij" is used as it is and "0123456789abcdefXYZ" is cut to its first
    // 16 characters. Last comes the current time in milliseconds.
    const std::vector<AccountCase> cases = {
        {"defaults", Json::object(), std::nullopt, "模拟创作者", "95270012345"},
        {"padded nickname",
         {{"nickname", "  空格昵称 \n"}},
         std::nullopt,
         "空格昵称",
         "95270012345"},
        {"span.nickname",
         {{"nickname_selector", "span.nickname"}},
         std::nullopt,
         "模拟创作者",
         "95270012345"},
        {".account-name",
         {{"nickname_selector", ".account-name"}},
         std::nullopt,
         "模拟创作者",
         "95270012345"},
        {"sidebar header",
         {{"nickname_selector", "div.sidebar-header span"}},
         std::nullopt,
         "模拟创作者",
         "95270012345"},
        {"user card",
         {{"nickname_selector", "div[class*=\"user\"] span[class*=\"name\"]"}},
         std::nullopt,
         "模拟创作者",
         "95270012345"},
        {"no nickname anywhere",
         {{"nickname_selector", nullptr}},
         std::nullopt,
         FALLBACK,
         "95270012345"},
        {"numeric user id", {{"user_id", 95270012345}}, std::nullopt, "模拟创作者", "95270012345"},
        // The platform's ids are hexadecimal texts: read whole, letters included.
        {"hexadecimal user id",
         {{"user_id", "5f3a2b1c0000000001abcd00"}},
         std::nullopt,
         "模拟创作者",
         "5f3a2b1c0000000001abcd00"},
        {"digits, then letters",
         {{"user_id", "12345abcdef"}},
         std::nullopt,
         "模拟创作者",
         "12345abcdef"},
        {"router data",
         {{"state_global", "_ROUTER_DATA"}},
         std::nullopt,
         "模拟创作者",
         "95270012345"},
        {"four digits, 10-character web_session",
         {{"user_id", "1234"}},
         "abcdefghij",
         "模拟创作者",
         "abcdefghij"},
        {"no id, long web_session",
         {{"user_id", nullptr}},
         std::string(FIRST_16) + "XYZ",
         "模拟创作者",
         FIRST_16},
        {"no state, empty web_session", {{"state_global", nullptr}}, "", "模拟创作者", FALLBACK},
        {"no id, no web_session", {{"user_id", nullptr}}, std::nullopt, "模拟创作者", FALLBACK},
    };
    const SessionRequest fresh;
    // One browser serves all the cases. They are kept apart by a new context each, with its own
    // cookies, and by resetting the simulator.
    auto session = testing::run_on(io_, BrowserSession::open(Profile::Login, fresh), 120s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset must precede the settings: they change only the keys they name, and a selector
        // or id from the case before would otherwise still apply.
        sim().reset();
        sim().admin_put("account", c.account);
        // Cookies of a session that is already logged in, so the details can be read without a
        // login page or a scan.
        Json cookies = sim().portal_session()["cookies"];
        if (c.web_session) {
            cookies.push_back(Json{{"name", "web_session"},
                                   {"value", *c.web_session},
                                   {"domain", "creator.sim.localhost"},
                                   {"path", "/"}});
        }
        auto context = testing::run_on(io_, session->browser()->new_context(), 60s);
        testing::run_on(io_, context->add_cookies(cookies), 60s);
        auto page = testing::run_on(io_, context->new_page(), 60s);

        // The fallbacks are made from the clock, so their exact value is unknown; the two readings
        // enclose the moment at which they were made.
        const auto before = std::chrono::system_clock::now();
        const AccountInfo info = testing::run_on(io_, _grab_account_info(page, context), 120s);
        const auto after = std::chrono::system_clock::now();
        testing::run_on(io_, context->close(), 60s);

        if (std::string(c.nickname) == FALLBACK) {
            std::smatch digits;
            // The number is the Unix time in seconds modulo 100000, written without leading zeros:
            // 1700000042 gives 小红书账号42, not 小红书账号00042.
            ASSERT_TRUE(std::regex_match(info.nickname, digits,
                                         std::regex("小红书账号(0|[1-9][0-9]{0,4})")))
                << info.nickname;
            const long long seconds = std::stoll(digits[1]);
            bool in_range = false;
            // Tries each second from `before` to `after`, because the remainder wraps from 99999
            // to 0 and a plain range check would fail across that point. Rounding down includes
            // the second in which `before` fell.
            for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += 1s) {
                in_range = in_range || t.time_since_epoch().count() % 100000 == seconds;
            }
            EXPECT_TRUE(in_range) << info.nickname;
        } else {
            EXPECT_EQ(info.nickname, c.nickname);
        }
        if (c.user_id == FALLBACK) {
            ASSERT_TRUE(std::regex_match(info.user_id, std::regex("[0-9]{13}"))) << info.user_id;
            const auto ms = [](auto t) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch())
                    .count();
            };
            // Milliseconds since the epoch do not wrap here, so unlike the nickname's number they
            // can be compared directly with both readings.
            EXPECT_GE(std::stoll(info.user_id), ms(before));
            EXPECT_LE(std::stoll(info.user_id), ms(after));
        } else {
            EXPECT_EQ(info.user_id, c.user_id);
        }
    }
    // The browser is closed before the process check, which would otherwise report it as left
    // over.
    testing::run_on(io_, session->close(), 60s);
    expect_no_process_left();
}

// ---- a packaged build without its browser -----------------------------------

TEST(LoginPackaged, WithoutTheShippedBrowserNothingStarts) {
    testing::TempHome home;
    // The flag is set before the paths are reset, so that app_dir() is worked out anew for a
    // packaged build.
    common::set_packaged_for_testing(true);
    state::reset_paths_for_testing();
    // Worked out while the packaged flag is still set, because the message contains the path where
    // the browser is looked for and that path depends on app_dir().
    const std::string expected = missing_browser_file_text(fixed_path_candidate(state::app_dir()));
    // The test means something only if the file really is absent.
    ASSERT_FALSE(fs::exists(fixed_path_candidate(state::app_dir())));

    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    Messages messages;
    MessageFn on_message = [&messages](const std::string& status, const std::string& text) {
        messages.emplace_back(status, text);
    };
    // No server is needed at this address: the login is expected to fail before it makes a
    // request.
    auto api = std::make_shared<const net::ApiClient>("http://127.0.0.1:9", "t");
    std::exception_ptr failure;
    try {
        testing::run_on(io, login_xhs(api, home / "cookies" / "pending_1.json", "", on_message,
                                      "xhs", pool.get_executor()));
    } catch (...) {
        failure = std::current_exception();
    }
    // The overrides apply to the whole process, so they are undone before the assertions below,
    // any of which could leave the test early. That is why the exception was stored first.
    common::set_packaged_for_testing(std::nullopt);
    state::reset_paths_for_testing();
    state::reset_origins_for_testing();

    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const LoginError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
        // rfind with position 0 matches only at the very start, so this asks whether the text
        // begins with the known sentence; the path may follow it.
        EXPECT_EQ(expected.rfind(texts::BROWSER_FILE_MISSING, 0), 0u);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a LoginError: " << e.what();
    }
    // Not even "waiting" was sent, so the operator is never told to scan in a window that does not
    // open.
    EXPECT_TRUE(messages.empty());
    // The tree may contain this process itself, hence one and not zero.
    EXPECT_TRUE(driver::process_tree(static_cast<int>(::getpid())).size() <= 1)
        << "no driver, no browser";
}

}  // namespace
}  // namespace pelivo::automation::login
