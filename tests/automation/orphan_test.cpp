// Killing the program outright (SIGKILL: no destructor, no clean-up of ours
// runs) must still end its driver and the browsers the driver started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/driver/driver_process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace pelivo::automation::driver {
namespace {

std::string command_name(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Starts the helper with its output on a pipe; returns its pid and the pipe's end.
std::pair<pid_t, int> start_helper(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {-1, -1};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    arguments.insert(arguments.begin(), PELIVO_ORPHAN_HELPER);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    return {pid, out[0]};
}

// Everything the helper printed up to "ready" (or to its end, if it failed).
std::string read_until_ready(int fd) {
    std::string text;
    char buffer[256];
    while (text.find("ready\n") == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

struct Case {
    const char* mode;
    std::vector<const char*> names;  // processes that must be in the tree before the kill
};

TEST(DriverOrphan, KillingTheProgramEndsItsDriverAndBrowsers) {
    const Case cases[] = {
        // The driver and its browser's processes (chrome and its helpers).
        {"browser", {"node", "chrom"}},
        // A child that never notices its input closing: only the kernel's
        // death signal ends it.
        {"deaf", {"sleep"}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.mode);
        const fs::path profile =
            fs::temp_directory_path() / ("pelivo-orphan-" + std::to_string(::getpid()));
        fs::create_directories(profile);
        std::vector<std::string> arguments{one.mode};
        if (std::string(one.mode) == "browser") {
            arguments.push_back(profile.string());
        }
        auto [helper, output] = start_helper(arguments);
        ASSERT_GT(helper, 0);
        const std::string said = read_until_ready(output);
        ::close(output);
        ASSERT_NE(said.find("ready"), std::string::npos) << said;

        auto tree = process_tree(helper);
        for (const char* wanted : one.names) {
            bool found = false;
            for (const auto& process : tree) {
                found = found || command_name(process.pid).find(wanted) != std::string::npos;
            }
            EXPECT_TRUE(found) << "no " << wanted << " below the helper";
        }

        ::kill(helper, SIGKILL);
        int status = 0;
        ::waitpid(helper, &status, 0);

        // The kill is asynchronous for the rest of the tree: give it a few seconds.
        auto still_running = [&] {
            std::vector<ProcessIdentity> alive;
            for (const auto& process : tree) {
                if (process.pid != helper && is_running(process)) {
                    alive.push_back(process);
                }
            }
            return alive;
        };
        for (int i = 0; i < 100 && !still_running().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        const auto left = still_running();
        for (const auto& process : left) {
            ADD_FAILURE() << "still running after its program was killed: " << process.pid << " "
                          << command_name(process.pid);
        }
        kill_processes(left);  // leave nothing behind for the next case either way
        std::error_code ignored;
        fs::remove_all(profile, ignored);
    }
}

}  // namespace
}  // namespace pelivo::automation::driver
