// Many publish tasks at once through the simulated portal, in headed
// Chromium: one browser for all of them, each task in a context of its own
// with its own login, a bound on how many run at once, and what happens when
// one of them is cancelled or the browser dies.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/browser_pool.h"
#include "automation/driver/driver_process.h"
#include "common/atomic_file.h"
#include "engine_fixture.h"
#include "state/paths.h"
#include "support/operator_texts.h"
#include "support/processes.h"

namespace fs = std::filesystem;

namespace pelivo::test {
namespace {

// The parent of a process, from /proc; 0 when it is gone.
int parent_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
    const auto end = line.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(end + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

// The drivers this test started (its child processes) and their browsers
// (the drivers' children).
struct BrowserTrees {
    std::vector<int> drivers;
    std::vector<int> browsers;
};

BrowserTrees browser_trees() {
    const int self = static_cast<int>(::getpid());
    std::map<int, int> parents;
    for (const auto& process : automation::driver::process_tree(self)) {
        if (process.pid != self && automation::driver::is_running(process)) {
            parents[process.pid] = parent_of(process.pid);
        }
    }
    BrowserTrees trees;
    for (const auto& [pid, parent] : parents) {
        if (parent == self) {
            trees.drivers.push_back(pid);
        }
    }
    for (const auto& [pid, parent] : parents) {
        if (std::find(trees.drivers.begin(), trees.drivers.end(), parent) != trees.drivers.end()) {
            trees.browsers.push_back(pid);
        }
    }
    return trees;
}

// Looks at the process tree every 100 ms while it lives: the most drivers
// and browsers seen at once.
class TreeWatch {
  public:
    TreeWatch()
        : thread_([this] {
              while (!stop_.load()) {
                  const auto trees = browser_trees();
                  most_drivers_ = std::max<int>(most_drivers_, trees.drivers.size());
                  most_browsers_ = std::max<int>(most_browsers_, trees.browsers.size());
                  std::this_thread::sleep_for(std::chrono::milliseconds{100});
              }
          }) {}
    ~TreeWatch() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int most_drivers() const { return most_drivers_.load(); }
    int most_browsers() const { return most_browsers_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> most_drivers_{0};
    std::atomic<int> most_browsers_{0};
    std::thread thread_;
};

class ParallelPublish : public EngineTest {
  protected:
    void SetUp() override {
        if (!has_display()) {
            GTEST_SKIP() << "the publish profile is headed: run under xvfb-run";
        }
        set_up_with_sim_sites(0.5);
        sim().put_file("p.jpg", jpeg_bytes(16, 16), "image/jpeg");
    }

    // An account with a live portal login of its own; returns the login's
    // session value, as the portal's events name it.
    std::string portal_account(std::int64_t id) {
        const std::string file = "xhs_" + std::to_string(id) + ".json";
        add_account(id, file, /*create_session_file=*/false);
        const Json session = sim().portal_session();
        common::write_json_file(state::cookies_dir() / file, session,
                                common::FileAccess::OwnerOnly);
        return session["cookies"][0]["value"].get<std::string>();
    }

    static Json task(std::int64_t id, std::int64_t account) {
        return Json{{"task_id", id},
                    {"title", "并发标题" + std::to_string(id)},
                    {"content", "并发正文" + std::to_string(id)},
                    {"account", {{"id", account}}},
                    {"images", {"/files/p.jpg"}}};
    }

    // Reports by task id, once `n` have come.
    std::map<std::string, Json> reports(std::size_t n, std::chrono::seconds deadline) {
        std::map<std::string, Json> by_id;
        EXPECT_TRUE(wait_until([&] { return results().size() >= n; }, deadline))
            << results().dump(2);
        for (const auto& fields : results()) {
            by_id[fields["task_id"].get<std::string>()] = fields;
        }
        return by_id;
    }

    // How many publish pages were open at once: from a page's load to its
    // publish click, by login.
    static int most_pages_at_once(const Json& events) {
        std::set<std::string> open;
        int most = 0;
        for (const auto& event : events) {
            if (event["event"] == "open") {
                open.insert(event["session"].get<std::string>());
            } else {
                open.erase(event["session"].get<std::string>());
            }
            most = std::max<int>(most, open.size());
        }
        return most;
    }

    static bool page_opened(const std::string& session) {
        const Json events = sim().portal()["events"];
        for (const auto& event : events) {
            if (event["event"] == "open" && event["session"] == session) {
                return true;
            }
        }
        return false;
    }

    static void hold(const std::vector<std::string>& sessions) {
        sim().admin_put("portal/scenario", Json{{"name", "normal"}, {"held_sessions", sessions}});
    }
};

TEST_F(ParallelPublish, FiveAccountsListedAtOnceArePublishedFromOneBrowser) {
    std::map<std::string, std::string> session_of;  // task id → its account's login
    Json tasks = Json::array();
    for (int i = 1; i <= 5; ++i) {
        session_of[std::to_string(700 + i)] = portal_account(30 + i);
        tasks.push_back(task(700 + i, 30 + i));
    }
    engine::Worker& worker = make_worker();
    TreeWatch watch;
    worker.start_in_thread();
    list_once(tasks);

    auto sent = reports(5, std::chrono::seconds(400));
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    watch.stop();
    for (const auto& [id, fields] : sent) {
        EXPECT_EQ(fields["status"], "2") << fields.dump();
    }

    // Each page published its own task's title and images, with its own login.
    const Json portal = sim().portal();
    ASSERT_EQ(portal["clicks"].size(), 5u) << portal.dump(2);
    for (const auto& click : portal["clicks"]) {
        const std::string title = click["title"];
        const std::string id = title.substr(title.size() - 3);
        EXPECT_EQ(click["body"], "并发正文" + id);
        EXPECT_EQ(click["images"], (Json{"t" + id + "_0_p.jpg"}));
        EXPECT_EQ(click["session"], session_of[id]) << title;
    }
    EXPECT_EQ(portal["notes"].size(), 5u);
    EXPECT_GE(most_pages_at_once(portal["events"]), 2) << portal["events"].dump();

    EXPECT_EQ(watch.most_drivers(), 1);
    EXPECT_EQ(watch.most_browsers(), 1);
    const auto& browsers = worker.publish_browsers_for_testing();
    EXPECT_EQ(browsers->launches(), 1);
    EXPECT_EQ(browsers->peak_sessions(), 4);  // the default bound
    // The browser closes a moment after the last task.
    EXPECT_TRUE(processes_left().empty());
}

TEST_F(ParallelPublish, WithMaxParallelPublishTwoNoMoreThanTwoPagesAreOpenAtOnce) {
    common::write_json_file(state::settings_path(), Json{{"max_parallel_publish", 2}});
    Json tasks = Json::array();
    for (int i = 1; i <= 5; ++i) {
        portal_account(40 + i);
        tasks.push_back(task(710 + i, 40 + i));
    }
    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    list_once(tasks);

    auto sent = reports(5, std::chrono::seconds(600));
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& [id, fields] : sent) {
        EXPECT_EQ(fields["status"], "2") << fields.dump();
    }
    const Json events = sim().portal()["events"];
    EXPECT_EQ(events.size(), 10u) << events.dump();
    EXPECT_EQ(most_pages_at_once(events), 2) << events.dump();
    EXPECT_EQ(worker.publish_browsers_for_testing()->peak_sessions(), 2);
}

// The first task's page is held until its time limit ends it; the second,
// started later in the same browser, is held too until then, and publishes
// once released: the time-out closed only the first task's context.
TEST_F(ParallelPublish, AJobEndedByItsTimeLimitLeavesTheOtherJobPublishing) {
    const std::string first = portal_account(51);
    const std::string second = portal_account(52);
    hold({first, second});
    // 50 s at this scale; the page's own upload wait would last 60 s.
    engine::Worker& worker = make_worker(options(/*task_time_limit=*/100));
    worker.start_in_thread();
    list_once(task(721, 51));
    ASSERT_TRUE(wait_until([&] { return page_opened(first); }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(20));
    list_once(task(722, 52));
    ASSERT_TRUE(wait_until([&] { return page_opened(second); }, std::chrono::seconds(60)));

    auto sent = reports(1, std::chrono::seconds(120));
    ASSERT_EQ(sent.size(), 1u) << results().dump(2);
    ASSERT_TRUE(sent.contains("721"));
    EXPECT_EQ(sent["721"]["status"], "3");
    EXPECT_EQ(sent["721"]["error_msg"], texts::TIMED_OUT);

    hold({});
    sent = reports(2, std::chrono::seconds(60));
    ASSERT_TRUE(sent.contains("722"));
    EXPECT_EQ(sent["722"]["status"], "2") << sent["722"].dump();
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    EXPECT_EQ(worker.publish_browsers_for_testing()->launches(), 1);
    EXPECT_TRUE(processes_left().empty());
}

// The browser dies under two held pages: both tasks fail with the facility's
// text, and the next task listed publishes on a fresh browser.
TEST_F(ParallelPublish, ABrowserKilledUnderTwoJobsFailsBothAndTheNextTaskGetsAFreshOne) {
    const std::string first = portal_account(61);
    const std::string second = portal_account(62);
    portal_account(63);
    hold({first, second});
    engine::Worker& worker = make_worker();
    worker.start_in_thread();
    list_once(Json{task(731, 61), task(732, 62)});
    // Both pages are open and have their image: they wait for the held button.
    ASSERT_TRUE(wait_until(
        [&] {
            return page_opened(first) && page_opened(second) &&
                   sim().portal()["uploads"].size() == 2;
        },
        std::chrono::seconds(120)));
    const auto trees = browser_trees();
    ASSERT_EQ(trees.browsers.size(), 1u);
    ASSERT_EQ(::kill(trees.browsers[0], SIGKILL), 0);

    auto sent = reports(2, std::chrono::seconds(120));
    ASSERT_EQ(sent.size(), 2u);
    std::set<std::string> failures;
    for (const auto& [id, fields] : sent) {
        EXPECT_EQ(fields["status"], "3") << fields.dump();
        // The facility's first line; the browser's own log may follow it.
        const std::string error = fields["error_msg"];
        failures.insert(error.substr(0, std::min(error.find(" | "), error.find('\n'))));
    }
    EXPECT_EQ(failures.size(), 1u)
        << "one failure, the facility's: " << ::testing::PrintToString(failures);
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.find("等待图片上传完成超时"), std::string::npos) << failure;
    }

    hold({});
    list_once(task(733, 63));
    sent = reports(3, std::chrono::seconds(300));
    ASSERT_TRUE(sent.contains("733"));
    EXPECT_EQ(sent["733"]["status"], "2") << sent["733"].dump();
    ASSERT_TRUE(wait_until([&] { return !worker.is_publishing(); }));
    EXPECT_EQ(worker.publish_browsers_for_testing()->launches(), 2);
    EXPECT_TRUE(processes_left().empty());
}

}  // namespace
}  // namespace pelivo::test
