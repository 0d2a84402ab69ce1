// Account binding on the Worker with a stand-in login flow: the guard, the
// session file's lasting name, the accounts.json records and what the
// operator is told. The QR-code login itself runs in login_browser_test.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/pause.h"
#include "engine/login_flow.h"
#include "engine_fixture.h"
#include "login_messages.h"
#include "login_support.h"
#include "net/api.h"
#include "state/accounts.h"
#include "state/paths.h"
#include "state/platforms.h"
#include "support/operator_texts.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelivo::engine::LoginOutcome;
using pelivo::engine::LoginRequest;
using pelivo::engine::Worker;

namespace pelivo::test {
namespace {

const std::string GUARD_REFUSAL = texts::LOGIN_GUARD_REFUSAL;
const std::string TOKEN_TEXT = texts::TOKEN_TEXT;

// A session file's content that says which login wrote it.
Json session_of(const std::string& marker) {
    return Json{
        {"cookies",
         {{{"name", "creator_session"}, {"value", marker}, {"domain", "creator.sim.localhost"}}}},
        {"origins", Json::array()}};
}

class LoginAccountTest : public EngineTest {
  protected:
    // The stand-in flow: records the request, waits at `hold` when given,
    // writes the session at the temporary path the job chose and answers
    // with `answer` (which may throw instead).
    void use_flow(Worker& worker, std::function<LoginOutcome(const LoginRequest&)> answer,
                  Gate* hold = nullptr) {
        answer_ = std::move(answer);
        worker.set_login_flow_for_testing(
            [this, hold](LoginRequest request) -> asio::awaitable<LoginOutcome> {
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                ++entered_;
                if (hold) {
                    co_await hold->wait();
                }
                common::write_json_file(request.session_file, session_of(request.platform + "-new"),
                                        common::FileAccess::OwnerOnly);
                co_return answer_(request);
            });
    }

    std::vector<LoginRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Files in cookies/ now, by name.
    std::vector<std::string> cookie_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(state::cookies_dir())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits until the login job has ended, whichever way.
    bool wait_for_end() {
        return wait_until([&] { return !worker_->is_logging_in(); });
    }

    std::function<LoginOutcome(const LoginRequest&)> answer_;
    mutable std::mutex mutex_;
    std::vector<LoginRequest> requests_;
    std::atomic<int> entered_{0};
};

// ---- where each platform logs in and what it is called --------------------

struct PlatformCase {
    std::string given;      // the key passed to login_account
    std::string key;        // the key in the file name and the record
    std::string login_url;  // expected address of the login page
    std::string name;       // the platform's name in the notification
};

TEST_F(LoginAccountTest, EachPlatformLogsInOnItsOwnPageAndKeepsItsKey) {
    const std::string xhs_login = state::xhs_login_url();
    const std::vector<PlatformCase> cases = {
        {"xhs", "xhs", xhs_login, "小红书"},
        {"douyin", "douyin", state::find_platform("douyin")->login_url, "抖音"},
        {"wechat", "wechat", state::find_platform("wechat")->login_url, "视频号"},
        // Not in the catalogue: the xhs pages and name, but its own key.
        {"kuaishou", "kuaishou", xhs_login, "小红书"},
        // No key is xhs; binding that account again moves its record to the end.
        {"", "xhs", xhs_login, "小红书"},
    };
    Worker& worker = make_worker();
    use_flow(worker, [](const LoginRequest&) { return LoginOutcome{"账号甲", 42}; });
    worker.start_in_thread();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("platform \"" + c.given + "\"");
        Messages messages;
        worker.login_account(c.given, messages.callback());
        ASSERT_TRUE(wait_for_end());

        const LoginRequest request = requests().at(i);
        EXPECT_EQ(request.login_url, c.login_url);
        EXPECT_EQ(request.platform, c.key);
        EXPECT_EQ(request.session_file.parent_path(), state::cookies_dir());
        EXPECT_EQ(request.session_file.filename().string().rfind("pending_", 0), 0u)
            << request.session_file;
        EXPECT_TRUE(messages.list().empty()) << "the job itself only ever sends errors";
        EXPECT_EQ(out_.notices().back(),
                  (Outputs::Notice{"绑定成功", "已绑定" + c.name + "账号「账号甲」"}));

        const fs::path lasting = state::cookies_dir() / (c.key + "_42.json");
        ASSERT_TRUE(fs::exists(lasting));
        EXPECT_EQ(common::read_json_file(lasting), session_of(c.key + "-new"));
        struct stat info {};
        ASSERT_EQ(::stat(lasting.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // No temporary file stays behind, and the records came out in key order.
    EXPECT_EQ(cookie_files(), (std::vector<std::string>{"douyin_42.json", "kuaishou_42.json",
                                                        "wechat_42.json", "xhs_42.json"}));
    EXPECT_EQ(common::read_file(state::accounts_path()),
              "[\n"
              "  {\n"
              "    \"platform_account_id\": 42,\n"
              "    \"name\": \"账号甲\",\n"
              "    \"platform\": \"douyin\",\n"
              "    \"cookie\": \"douyin_42.json\"\n"
              "  },\n"
              "  {\n"
              "    \"platform_account_id\": 42,\n"
              "    \"name\": \"账号甲\",\n"
              "    \"platform\": \"wechat\",\n"
              "    \"cookie\": \"wechat_42.json\"\n"
              "  },\n"
              "  {\n"
              "    \"platform_account_id\": 42,\n"
              "    \"name\": \"账号甲\",\n"
              "    \"platform\": \"kuaishou\",\n"
              "    \"cookie\": \"kuaishou_42.json\"\n"
              "  },\n"
              "  {\n"
              "    \"platform_account_id\": 42,\n"
              "    \"name\": \"账号甲\",\n"
              "    \"platform\": \"xhs\",\n"
              "    \"cookie\": \"xhs_42.json\"\n"
              "  }\n"
              "]")
        << "the same id on several platforms gives one record each; binding xhs twice leaves one, "
           "at the end";
}

TEST_F(LoginAccountTest, RebindingReplacesTheSessionFileAndMovesTheRecordToTheEnd) {
    // Earlier records of the same account in every form the file may hold
    // them: an id as text, a record without a platform (xhs).
    add_account_record(
        Json{{"platform_account_id", "7"}, {"name", "旧名"}, {"cookie", "xhs_7.json"}});
    add_account_record(Json{{"platform_account_id", 8},
                            {"name", "别的账号"},
                            {"platform", "xhs"},
                            {"cookie", "xhs_8.json"}});
    add_account_record(Json{{"platform_account_id", 7},
                            {"name", "抖音号"},
                            {"platform", "douyin"},
                            {"cookie", "douyin_7.json"}});
    add_account_record(Json{{"platform_account_id", 7},
                            {"name", "旧名"},
                            {"platform", "xhs"},
                            {"cookie", "xhs_7.json"},
                            {"extra", 1}});
    common::write_json_file(state::cookies_dir() / "xhs_7.json", session_of("old"),
                            common::FileAccess::OwnerOnly);

    Worker& worker = make_worker();
    use_flow(worker, [](const LoginRequest&) { return LoginOutcome{"新名", 7}; });
    worker.start_in_thread();
    Messages messages;
    worker.login_account("xhs", messages.callback());
    ASSERT_TRUE(wait_for_end());

    EXPECT_EQ(common::read_json_file(state::cookies_dir() / "xhs_7.json"), session_of("xhs-new"));
    EXPECT_EQ(cookie_files(), (std::vector<std::string>{"xhs_7.json"}));
    EXPECT_EQ(state::load_accounts(), Json::parse(R"([
                {"platform_account_id": 8, "name": "别的账号", "platform": "xhs", "cookie": "xhs_8.json"},
                {"platform_account_id": 7, "name": "抖音号", "platform": "douyin", "cookie": "douyin_7.json"},
                {"platform_account_id": 7, "name": "新名", "platform": "xhs", "cookie": "xhs_7.json"}])"));
}

// ---- failures ---------------------------------------------------------------

struct FailureCase {
    std::string name;
    std::function<LoginOutcome(const LoginRequest&)> answer;
    std::string text;                       // the "error" message
    std::optional<Outputs::Notice> notice;  // none: nothing is notified
};

TEST_F(LoginAccountTest, AFailureIsToldThroughTheMessageAndANotification) {
    const std::string long_text = "页面异常：" + std::string(150, 'x');
    const std::vector<FailureCase> cases = {
        {"refused token",
         [](const LoginRequest&) -> LoginOutcome { throw net::ApiError("设备令牌无效或已过期"); },
         "设备令牌无效或已过期", Outputs::Notice{"连接异常", TOKEN_TEXT}},
        {"time-out",
         [](const LoginRequest&) -> LoginOutcome { throw Error("登录超时（3分钟），请重新尝试"); },
         "登录超时（3分钟），请重新尝试",
         Outputs::Notice{"登录失败", "登录超时（3分钟），请重新尝试"}},
        {"long text", [&](const LoginRequest&) -> LoginOutcome { throw Error(long_text); },
         long_text, Outputs::Notice{"登录失败", "页面异常：" + std::string(95, 'x')}},
        {"empty text", [](const LoginRequest&) -> LoginOutcome { throw Error(""); }, "",
         std::nullopt},
        {"no id from the back-end",
         [](const LoginRequest&) {
             return LoginOutcome{"某人", 0};
         },
         "服务器未返回账号ID，请重试", Outputs::Notice{"登录失败", "服务器未返回账号ID，请重试"}},
    };
    add_account(5, "xhs_5.json");
    const std::string accounts_before = common::read_file(state::accounts_path());

    Worker& worker = make_worker();
    std::size_t current = 0;
    use_flow(worker, [&](const LoginRequest& request) { return cases[current].answer(request); });
    worker.start_in_thread();
    for (current = 0; current < cases.size(); ++current) {
        const auto& c = cases[current];
        SCOPED_TRACE(c.name);
        const auto notices_before = out_.notices().size();
        Messages messages;
        // Each login may start at once: the one before released the guard.
        worker.login_account("xhs", messages.callback());
        ASSERT_TRUE(wait_for_end());

        EXPECT_EQ(messages.list(), (std::vector<Message>{{"error", c.text}}));
        const auto notices = out_.notices();
        if (c.notice) {
            ASSERT_EQ(notices.size(), notices_before + 1);
            EXPECT_EQ(notices.back(), *c.notice);
        } else {
            EXPECT_EQ(notices.size(), notices_before);
        }
        EXPECT_EQ(common::read_file(state::accounts_path()), accounts_before);
        // The session the failed login wrote is not left in cookies/.
        EXPECT_EQ(cookie_files(), (std::vector<std::string>{"xhs_5.json"}));
    }
}

TEST_F(LoginAccountTest, WithoutACallbackAFailureShowsOnlyAsANotification) {
    Worker& worker = make_worker();
    use_flow(worker, [](const LoginRequest&) -> LoginOutcome {
        throw Error("浏览器文件缺失: C:\\x\\chrome.exe");
    });
    worker.start_in_thread();
    worker.login_account("xhs", nullptr);  // the tray's entry
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(out_.notices(),
              (std::vector<Outputs::Notice>{{"登录失败", "浏览器文件缺失: C:\\x\\chrome.exe"}}));
}

TEST_F(LoginAccountTest, ADamagedAccountsFileIsAnErrorAndStaysAsItWas) {
    const std::string damaged = "[{\"platform_account_id\": 3, \"name\": \"半截";
    { std::ofstream(state::accounts_path(), std::ios::binary) << damaged; }
    Worker& worker = make_worker();
    use_flow(worker, [](const LoginRequest&) { return LoginOutcome{"账号乙", 9}; });
    worker.start_in_thread();
    Messages messages;
    worker.login_account("xhs", messages.callback());
    ASSERT_TRUE(wait_for_end());

    EXPECT_EQ(messages.list(),
              (std::vector<Message>{{"error", "账号列表文件 accounts.json 已损坏，未做修改"}}));
    EXPECT_EQ(common::read_file(state::accounts_path()), damaged)
        << "never an empty list written back";
    // The session already had its lasting name: it stays for the next attempt.
    EXPECT_EQ(cookie_files(), (std::vector<std::string>{"xhs_9.json"}));
}

TEST_F(LoginAccountTest, APlatformKeyThatCouldNameAnotherFolderIsRefused) {
    Worker& worker = make_worker();
    use_flow(worker, [](const LoginRequest&) { return LoginOutcome{"账号丙", 4}; });
    worker.start_in_thread();
    for (const std::string key : {"../evil", "a/b", "..", "x\\y", "xhs.json"}) {
        SCOPED_TRACE(key);
        Messages messages;
        worker.login_account(key, messages.callback());
        ASSERT_TRUE(wait_for_end());
        EXPECT_EQ(messages.list(), (std::vector<Message>{{"error", "平台标识无效：" + key}}));
    }
    EXPECT_EQ(entered_.load(), 0) << "no login window for such a key";
    EXPECT_TRUE(cookie_files().empty());
    EXPECT_FALSE(fs::exists(home_ / "evil_4.json"));
    EXPECT_FALSE(fs::exists(state::accounts_path()));
}

// ---- the guard ----------------------------------------------------------------

TEST_F(LoginAccountTest, TheGuardRefusesWithinTwoHundredSecondsAndClearsAStaleMark) {
    common::ManualClock clock;
    Worker::Options o = options();
    o.clock = &clock;
    Worker& worker = make_worker(o);
    Gate hold;
    use_flow(
        worker,
        [](const LoginRequest& request) {
            return LoginOutcome{"账号" + request.platform, request.platform == "xhs" ? 1 : 2};
        },
        &hold);
    worker.start_in_thread();

    Messages first;
    worker.login_account("xhs", first.callback());
    // A second call before the first job has even begun is refused too.
    Messages at_once;
    worker.login_account("douyin", at_once.callback());
    EXPECT_EQ(at_once.list(), (std::vector<Message>{{"error", GUARD_REFUSAL}}));
    ASSERT_TRUE(wait_until([&] { return entered_.load() == 1; }));

    clock.advance(150s);
    Messages refused;
    worker.login_account("douyin", refused.callback());
    EXPECT_EQ(refused.list(), (std::vector<Message>{{"error", GUARD_REFUSAL}}));
    worker.login_account("douyin", nullptr);  // the tray: refused without a word
    EXPECT_TRUE(out_.notices().empty());

    clock.advance(51s);  // 201 seconds since the first login began: its mark is stale
    Messages passed;
    worker.login_account("douyin", passed.callback());
    ASSERT_TRUE(wait_until([&] { return entered_.load() == 2; }));
    EXPECT_TRUE(passed.list().empty());
    // Both began within moments of each other, before either wrote its session.
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_NE(requests()[0].session_file, requests()[1].session_file);

    hold.open();
    ASSERT_TRUE(wait_until([&] { return out_.notices().size() == 2 && !worker.is_logging_in(); }));
    EXPECT_TRUE(first.list().empty());
    EXPECT_EQ(cookie_files(), (std::vector<std::string>{"douyin_2.json", "xhs_1.json"}));
    EXPECT_EQ(state::load_accounts().size(), 2u);

    // Both ended: the next login goes ahead at once.
    Messages later;
    worker.login_account("xhs", later.callback());
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(out_.notices().size(), 3u);
    EXPECT_TRUE(later.list().empty());
}

// A login that never ends by itself (a page that hangs) is ended by the
// job's own limit: its clean-up runs first, then the operator is told and
// the mark is cleared.
TEST_F(LoginAccountTest, ALoginPastItsLimitIsEndedAndReleasesTheGuard) {
    const LoginJobLimit limit(std::chrono::milliseconds{300});
    Worker& worker = make_worker();
    Gate never;
    std::atomic<bool> cleaned_up{false};
    worker.set_login_flow_for_testing(
        [this, &never, &cleaned_up](LoginRequest) -> asio::awaitable<LoginOutcome> {
            ++entered_;
            std::exception_ptr failure;
            try {
                co_await never.wait();
            } catch (...) {
                failure = std::current_exception();
            }
            // As the browser's close does: the clean-up itself waits.
            co_await asio::this_coro::reset_cancellation_state();
            co_await common::pause(0.1);
            cleaned_up.store(true);
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return LoginOutcome{"不会到这里", 1};
        });
    worker.start_in_thread();

    std::atomic<bool> cleaned_up_when_told{false};
    Messages messages;
    auto record = messages.callback();
    worker.login_account("xhs", [&](const std::string& status, const std::string& text) {
        cleaned_up_when_told.store(cleaned_up.load());
        record(status, text);
    });
    ASSERT_TRUE(wait_for_end());

    EXPECT_EQ(entered_.load(), 1);
    EXPECT_EQ(messages.list(), (std::vector<Message>{{"error", texts::LOGIN_JOB_TIMED_OUT}}));
    EXPECT_TRUE(cleaned_up_when_told.load()) << "told before the flow had cleaned up";
    EXPECT_EQ(
        out_.notices(),
        (std::vector<Outputs::Notice>{{texts::LOGIN_FAILED_TITLE, texts::LOGIN_JOB_TIMED_OUT}}));
    EXPECT_TRUE(cookie_files().empty());
    EXPECT_FALSE(fs::exists(state::accounts_path()));

    // The guard is free again: the next login goes ahead at once.
    use_flow(worker, [](const LoginRequest&) { return LoginOutcome{"乙", 2}; });
    Messages next;
    worker.login_account("xhs", next.callback());
    ASSERT_TRUE(wait_for_end());
    EXPECT_TRUE(next.list().empty());
    EXPECT_EQ(cookie_files(), (std::vector<std::string>{"xhs_2.json"}));
}

TEST_F(LoginAccountTest, NothingHappensWhenNotConnectedOrNotStarted) {
    {
        Worker& offline = make_worker(options(), /*connected=*/false);
        use_flow(offline, [](const LoginRequest&) { return LoginOutcome{"甲", 1}; });
        offline.start_in_thread();
        Messages messages;
        offline.login_account("xhs", messages.callback());
        EXPECT_TRUE(messages.list().empty());
        EXPECT_FALSE(offline.is_logging_in());
    }
    worker_.reset();  // the next worker shares the config the first one reads
    Worker& worker = make_worker();
    use_flow(worker, [](const LoginRequest&) { return LoginOutcome{"乙", 2}; });
    Messages before_start;
    worker.login_account("xhs", before_start.callback());
    EXPECT_TRUE(before_start.list().empty());
    EXPECT_FALSE(worker.is_logging_in());

    // The call without a loop kept no mark: once started, a login goes ahead.
    worker.start_in_thread();
    Messages messages;
    worker.login_account("xhs", messages.callback());
    ASSERT_TRUE(wait_for_end());
    EXPECT_TRUE(messages.list().empty());
    EXPECT_EQ(entered_.load(), 1) << "only the started worker ran a login";
    EXPECT_EQ(out_.notices(),
              (std::vector<Outputs::Notice>{{"绑定成功", "已绑定小红书账号「乙」"}}));
}

}  // namespace
}  // namespace pelivo::test
