// One publish, then five at once, through pelivo-sim's portal in headed
// Chromium (run under Xvfb), with the publishes sharing one browser and, as
// the reference in the same run, each starting its own. Prints the wall time
// of each phase (from the listing to the last report) and the peak
// proportional set size of the whole process tree (this program, with the
// agent and the sim in it, its drivers and their browsers).
//
//   xvfb-run -a build/bench/engine/pelivo_parallel_publish_bench [--rounds N]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include "automation/driver/driver_process.h"
#include "common/atomic_file.h"
#include "engine/worker.h"
#include "state/accounts.h"
#include "state/config.h"
#include "state/paths.h"
#include "state/platforms.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;
using pelivo::Json;
using pelivo::test::SimFixture;

namespace {

// The number of publishes in the second phase, and also the parallel limit written to the
// settings, so none of them has to queue.
constexpr int FIVE = 5;

// The proportional set size of one process in kB, 0 when it is gone.
long pss_kb(int pid) {
    // The proportional size divides each shared page among the processes that map it, so adding up
    // a browser's processes does not count shared memory several times.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    std::string unit;
    while (rollup >> key) {
        // The match is on the whole word with its colon, so the more detailed Pss_ lines are
        // passed over.
        if (key == "Pss:") {
            rollup >> value >> unit;
            return value;
        }
        // Drops the remainder of a line that does not matter, so that the next read starts on a
        // key.
        std::string rest;
        std::getline(rollup, rest);
    }
    return 0;
}

// Samples the tree every 50 ms while it lives: the peak PSS and the most processes.
class TreeMeter {
  public:
    TreeMeter()
        : thread_([this] {
              while (!stop_.load()) {
                  const int self = static_cast<int>(::getpid());
                  // This process is counted first and then skipped in the loop, since the tree may
                  // list it too. The tree is read anew for each sample because browsers come and
                  // go during a phase.
                  long total = pss_kb(self);
                  int processes = 1;
                  for (const auto& p : pelivo::automation::driver::process_tree(self)) {
                      if (p.pid != self) {
                          total += pss_kb(p.pid);
                          ++processes;
                      }
                  }
                  // Load and store are two steps, which is enough because this thread is the only
                  // writer. The atomics are there for the thread that reads the peaks.
                  peak_kb_ = std::max(peak_kb_.load(), total);
                  most_processes_ = std::max(most_processes_.load(), processes);
                  std::this_thread::sleep_for(std::chrono::milliseconds{50});
              }
          }) {}
    // Joining may take one more sample and its 50 ms pause. The thread uses the members, so it
    // must end before they are destroyed.
    ~TreeMeter() {
        stop_.store(true);
        thread_.join();
    }
    double peak_mb() const { return peak_kb_.load() / 1024.0; }
    int most_processes() const { return most_processes_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_kb_{0};
    std::atomic<int> most_processes_{0};
    // Must stay the last member: members are initialised in the order they are declared, and the
    // thread starts reading the others at once.
    std::thread thread_;
};

// Builds a test photo in memory whose three channels vary in different ways. The pixel at x 300, y
// 2 gets red 44, green 2 and blue 600 % 256 = 88.
std::string photo_jpeg() {
    QImage image(1200, 1600, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
        }
    }
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return buffer.data().toStdString();
}

// Counts the reports the sim has recorded. The count runs on over all phases, so callers compare
// it with an earlier value.
int reports() {
    return static_cast<int>(SimFixture::instance().requests("result").size());
}

// Has the sim answer a pending request with these tasks. The reply is passed as dumped text, and
// the count of 1 is there so that the same tasks are not listed a second time.
void list_once(const Json& tasks) {
    const Json reply = {{"code", 200}, {"msg", ""}, {"data", {{"tasks", tasks}}}};
    SimFixture::instance().admin_post("faults", Json{{"action", "pending"},
                                                     {"kind", "http_status"},
                                                     {"status", 200},
                                                     {"body", reply.dump()},
                                                     {"count", 1}});
}

// No driver or browser of ours runs any more (waits up to 30 s).
void wait_for_no_browser() {
    for (int i = 0; i < 600; ++i) {
        const int self = static_cast<int>(::getpid());
        // One remaining entry is this program itself.
        if (pelivo::automation::driver::process_tree(self).size() <= 1) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
}

// The figures of one table row; failed counts the reports whose status is not "2".
struct Phase {
    double seconds = 0;
    double peak_mb = 0;
    int processes = 0;
    int failed = 0;
};

// Lists `count` tasks for as many accounts of their own and waits for every report.
Phase run_phase(int count, int& next_id) {
    SimFixture& sim = SimFixture::instance();
    Json tasks = Json::array();
    for (int i = 0; i < count; ++i) {
        // The counter belongs to main and runs on across phases, so no account or task id is used
        // twice: the first phase takes 9000, the next 9001 to 9005.
        const int id = next_id++;
        const std::string file = "xhs_" + std::to_string(id) + ".json";
        // The session file is written before the account entry that names it.
        pelivo::common::write_json_file(pelivo::state::cookies_dir() / file, sim.portal_session(),
                                        pelivo::common::FileAccess::OwnerOnly);
        pelivo::state::update_accounts([&](Json& accounts) {
            accounts.push_back(Json{{"platform_account_id", id},
                                    {"name", "账号" + std::to_string(id)},
                                    {"platform", "xhs"},
                                    {"cookie", file}});
        });
        tasks.push_back(Json{{"task_id", id},
                             {"title", "基准标题" + std::to_string(id)},
                             {"content", "基准正文"},
                             {"account", {{"id", id}}},
                             {"images", {"/files/photo.jpg"}}});
    }
    // Taken before the tasks are listed, so that no report is missed. With 1 earlier report and 5
    // tasks, the loop below waits for the sixth.
    const int before = reports();
    Phase phase;
    {
        // The meter starts before the clock and lives only inside this block, so the clean-up wait
        // below is not sampled.
        TreeMeter meter;
        const auto start = std::chrono::steady_clock::now();
        list_once(tasks);
        while (reports() < before + count) {
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        phase.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        phase.peak_mb = meter.peak_mb();
        phase.processes = meter.most_processes();
    }
    const Json sent = sim.requests("result");
    for (std::size_t i = before; i < sent.size(); ++i) {
        // The comparison adds 1 for each report with another status. Starting at the earlier count
        // leaves out previous phases.
        phase.failed += sent[i]["fields"]["status"] != "2";
    }
    // Browsers still closing would otherwise be counted in the next phase's peak.
    wait_for_no_browser();
    return phase;
}

// The column order must match the table header printed in main.
void print(const char* mode, const char* what, const Phase& phase) {
    std::printf("| %s | %s | %.1f | %.0f | %d | %d |\n", mode, what, phase.seconds, phase.peak_mb,
                phase.processes, phase.failed);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    // Checked before the sim, the home folder or a worker is set up, so there is nothing to undo.
    if (std::getenv("DISPLAY") == nullptr) {
        std::cerr << "the publish profile is headed: run under xvfb-run\n";
        return 2;
    }

    SimFixture& sim = SimFixture::instance();
    // The origins go into the environment before the resets below and before a worker starts.
    for (const auto& [name, value] : sim.origin_env()) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    const fs::path home =
        fs::temp_directory_path() / ("pelivo_parallel_bench_" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("PELIVO_HOME", home.c_str(), 1);
    // Both resets come after the variables are set and before settings_path() is used, so the
    // settings file lands in the temporary home.
    pelivo::state::reset_paths_for_testing();
    pelivo::state::reset_origins_for_testing();
    sim.put_file("photo.jpg", photo_jpeg(), "image/jpeg");
    // All five at once in both modes: the bound is not what is measured here.
    pelivo::common::write_json_file(pelivo::state::settings_path(),
                                    Json{{"max_parallel_publish", FIVE}});

    pelivo::state::Config cfg;
    cfg.server_url = sim.base_url();
    cfg.device_token = sim.create_token("基准");

    std::printf("| browsers | phase | wall s | peak PSS MB | processes | failed |\n");
    std::printf("|---|---|---|---|---|---|\n");
    int next_id = 9000;
    for (int round = 0; round < rounds; ++round) {
        // Separate browsers run first as the reference, then the shared one, both with the same
        // phases.
        for (const bool shared : {false, true}) {
            pelivo::engine::Worker::Options options;
            options.round_pause = 1;
            options.share_publish_browser = shared;
            pelivo::engine::Worker worker(cfg, options);
            worker.start_in_thread();
            const char* mode = shared ? "one shared" : "one each";
            const Phase one = run_phase(1, next_id);
            print(mode, "one", one);
            const Phase five = run_phase(FIVE, next_id);
            print(mode, "five", five);
            // From 20 s to 50 s reads ×2.50. From 1000 MB to 2600 MB is 1600 MB over 4 extra
            // publishes, so +400 MB each.
            std::printf("| %s | five vs one | ×%.2f time | +%.0f MB per extra publish | | |\n",
                        mode, five.seconds / one.seconds,
                        (five.peak_mb - one.peak_mb) / (FIVE - 1));
            // Stopped before the next mode begins, so two workers do not compete for the same
            // listing.
            worker.stop();
        }
    }
    std::error_code ec;
    // The error_code form does not throw if the folder cannot be removed, so the printed results
    // still end in a normal exit.
    fs::remove_all(home, ec);
    return 0;
}
