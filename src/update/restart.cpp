#include "update/restart.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "common/flavour.h"
#include "common/log.h"
#include "common/path_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
extern char** environ;
#endif

namespace pelivo::update {
namespace {

// Static objects are set up on the main thread before main() runs.
const std::thread::id g_main_thread = std::this_thread::get_id();

// Taken before anything is renamed: once an update has moved the running
// program to "<name>.bak", Linux reports that name for the running process.
const std::filesystem::path g_started_from = common::executable_path();

}  // namespace

std::filesystem::path started_executable() {
    return g_started_from;
}

bool start_program(const std::filesystem::path& executable) {
#ifdef _WIN32
    std::wstring command_line = L"\"" + executable.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
#else
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Our log file, sockets and pipes are not the new program's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // The calling thread may block signals (event-loop threads do); the new
    // program starts with none blocked and every handler at its default.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = executable.native();  // the bytes the system knows it by
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
#endif
}

void self_restart() {
    const auto executable = started_executable();
    if (!start_program(executable)) {
        log::warning("重启失败：无法启动 " + common::path_to_utf8(executable));
    }
    if (std::this_thread::get_id() == g_main_thread) {
        std::exit(0);
    }
    std::_Exit(0);
}

}  // namespace pelivo::update
