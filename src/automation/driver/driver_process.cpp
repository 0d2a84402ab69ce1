#include "automation/driver/driver_process.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

// g++ 12 sees phantom out-of-bounds copies in Process v2's launcher (its
// descriptor list); they are in Boost's inlined code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Boost 1.81's Process v2 on std::filesystem names boost::optional, decay and
// is_convertible without including them; bring them in first.
#include <boost/optional.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/type_traits/decay.hpp>
#include <boost/type_traits/is_convertible.hpp>

#include "automation/driver/errors.h"
#include "common/path_text.h"

#ifdef _WIN32
#include "common/windows/handle.h"
#include "common/windows/job.h"

#include <tlhelp32.h>
#else
#include <sys/types.h>
#include <unistd.h>
#include <csignal>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace bp = boost::process::v2;
namespace fs = std::filesystem;

namespace pelivo::automation::driver {
namespace {

#ifdef _WIN32
// No console window beside a GUI program (closing it would kill the job),
// and into the program's job before the driver runs a single instruction,
// so that it and every browser it starts end with us.
struct TiedToProgram {
    bp::error_code on_setup(bp::windows::default_launcher& launcher, const fs::path&,
                            std::wstring&) {
        launcher.creation_flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
        return {};
    }
    void on_error(bp::windows::default_launcher&, const fs::path&, std::wstring&,
                  const bp::error_code&) {}
    void on_success(bp::windows::default_launcher& launcher, const fs::path&, std::wstring&) {
        // Not in the job is still better than not running: the driver then
        // ends when its input closes, as on an ordinary exit.
        common::windows::tie_to_program(launcher.process_information.hProcess);
        ::ResumeThread(launcher.process_information.hThread);
    }
};
#else
// Runs in the child between fork and exec.
struct OwnProcessGroup {
    int parent = 0;  // our pid, taken before the fork

    template <typename Launcher>
    bp::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*&) {
        ::setpgid(0, 0);
        // The forking thread's blocked signals are not the driver's business.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef __linux__
        // Should we die without closing the connection (a crash, SIGKILL),
        // the driver follows; its browsers end when their pipe to it closes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);  // we died before the line above took effect
        }
#endif
        return {};
    }
};
#endif

#ifdef __linux__
// The kernel sends the death signal when the *thread* that forked the driver
// ends, not the process. The loops that own drivers (the worker, a
// recording's own thread, tests) come and go, so every driver is forked from
// this one thread, which lives as long as the program.
class Forker {
  public:
    static Forker& instance() {
        static Forker* forker = new Forker();  // never destroyed: its thread never ends
        return *forker;
    }

    // Runs `task` on the forking thread and waits for it; its exception, if
    // any, comes back here.
    void run(std::function<void()> task) {
        std::packaged_task<void()> job(std::move(task));
        auto done = job.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        done.get();
    }

  private:
    Forker() {
        std::thread([this] { _loop(); }).detach();
    }

    [[noreturn]] void _loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
        }
    }

    std::mutex mutex_;  // guards jobs_
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_;
};
#endif

#ifdef __linux__
struct StatLine {
    int ppid = 0;
    int group = 0;
    char state = '?';
    unsigned long long start_time = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field) ..."; the
// command name may hold blanks and parentheses, so read after the last ')'.
std::optional<StatLine> read_stat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    StatLine stat;
    fields >> stat.state >> stat.ppid >> stat.group;
    std::string skip;
    for (int field = 6; field < 22 && fields; ++field) {
        fields >> skip;
    }
    fields >> stat.start_time;
    if (!fields) {
        return std::nullopt;
    }
    return stat;
}
#endif

#ifdef _WIN32
unsigned long long creation_time(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) {
        return 0;
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    unsigned long long value = 0;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
        value =
            (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    CloseHandle(h);
    return value;
}
#endif

}  // namespace

struct DriverProcess::Child {
    bp::process process;
};

DriverProcess::DriverProcess(const boost::asio::any_io_executor& executor,
                             const DriverCommand& command)
    : input_(executor), output_(executor), errors_(executor) {
    try {
#ifdef _WIN32
        // The command line as UTF-16, argument by argument, from our UTF-8.
        std::vector<std::wstring> args;
        for (const auto& argument : command.arguments) {
            args.push_back(common::utf8_to_wide(argument));
        }
        child_ = std::make_unique<Child>(
            Child{bp::process(executor, command.program, args,
                              bp::process_stdio{input_, output_, errors_}, TiedToProgram{})});
#else
        const std::vector<std::string>& args = command.arguments;
        auto start = [&] {
            child_ = std::make_unique<Child>(Child{bp::process(
                executor, command.program, args, bp::process_stdio{input_, output_, errors_},
                OwnProcessGroup{static_cast<int>(::getpid())})});
        };
#ifdef __linux__
        // The owning loop's thread waits here meanwhile, so the loop (which
        // Process v2 tells about the fork) is never used by two threads at once.
        Forker::instance().run(start);
#else
        start();
#endif
#endif
        pid_ = child_->process.id();
    } catch (const std::exception& e) {
        throw DriverConnectionError("无法启动浏览器驱动 " + common::path_to_utf8(command.program) +
                                    ": " + e.what());
    }
}

DriverProcess::~DriverProcess() {
    try {
        kill_tree();
    } catch (...) {
        // Nothing more can be done from a destructor.
    }
}

void DriverProcess::close_input() {
    boost::system::error_code ignored;
    input_.close(ignored);
}

bool DriverProcess::running() {
    if (exit_code_ || !child_) {
        return false;
    }
    bp::error_code ec;
    bool alive = child_->process.running(ec);
    if (ec || !alive) {
        exit_code_ = ec ? -1 : child_->process.exit_code();
#ifndef _WIN32
        if (!ec && WIFSIGNALED(child_->process.native_exit_code())) {
            exit_code_ = -WTERMSIG(child_->process.native_exit_code());
        }
#endif
        return false;
    }
    return true;
}

std::vector<ProcessIdentity> DriverProcess::tree() const {
    if (pid_ <= 0 || exit_code_) {
        return {};
    }
    return process_tree(pid_);
}

void DriverProcess::kill_tree() {
    if (!child_ || pid_ <= 0) {
        return;
    }
    if (!exit_code_) {
        auto processes = tree();
#ifndef _WIN32
        ::kill(-pid_, SIGKILL);  // the driver's own group
#endif
        kill_processes(processes);  // the browsers, each in a group of its own
        // Reap the driver so that no zombie stays behind.
        bp::error_code ec;
        child_->process.wait(ec);
        exit_code_ = ec ? -1 : child_->process.exit_code();
    }
    boost::system::error_code ignored;
    input_.close(ignored);
    output_.close(ignored);
    errors_.close(ignored);
}

std::vector<ProcessIdentity> process_tree(int root) {
#ifdef __linux__
    std::map<int, std::vector<int>> children;
    std::map<int, StatLine> stats;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = common::path_to_utf8(it->path().filename());
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        int pid = std::stoi(name);
        if (auto stat = read_stat(pid)) {
            children[stat->ppid].push_back(pid);
            stats[pid] = *stat;
        }
    }
    std::vector<ProcessIdentity> result;
    if (!stats.count(root)) {
        return result;
    }
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        result.push_back({pid, stats[pid].start_time, stats[pid].group});
        for (int child : children[pid]) {
            todo.push_back(child);
        }
    }
    return result;
#elif defined(_WIN32)
    std::multimap<DWORD, DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return {};
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    std::vector<ProcessIdentity> result;
    std::vector<DWORD> todo{static_cast<DWORD>(root)};
    while (!todo.empty()) {
        DWORD pid = todo.back();
        todo.pop_back();
        auto created = creation_time(pid);
        if (created == 0) {
            continue;
        }
        result.push_back({static_cast<int>(pid), created});
        auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it) {
            // A parent id may be reused by a process younger than its "child".
            if (creation_time(it->second) >= created) {
                todo.push_back(it->second);
            }
        }
    }
    return result;
#else
    return {ProcessIdentity{root, 0}};
#endif
}

bool is_running(const ProcessIdentity& process) {
#ifdef __linux__
    auto stat = read_stat(process.pid);
    return stat && stat->start_time == process.start_time && stat->state != 'Z' &&
           stat->state != 'X';
#elif defined(_WIN32)
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process.pid));
    if (!h) {
        return false;
    }
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive && creation_time(static_cast<DWORD>(process.pid)) == process.start_time;
#else
    return ::kill(process.pid, 0) == 0;
#endif
}

void kill_processes(const std::vector<ProcessIdentity>& processes) {
#ifndef _WIN32
    for (const auto& process : processes) {
        if (process.group != process.pid || process.pid <= 1) {
            continue;
        }
        // The system gives no process an id still in use as a group id, so a
        // live group of this id is the leader's own, unless the leader itself
        // was replaced by a stranger with its id.
#ifdef __linux__
        auto now = read_stat(process.pid);
        if (now && now->start_time != process.start_time) {
            continue;
        }
#endif
        ::kill(-process.pid, SIGKILL);
    }
#endif
    for (const auto& process : processes) {
        if (!is_running(process)) {
            continue;
        }
#ifdef _WIN32
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process.pid))) {
            TerminateProcess(h, 1);
            CloseHandle(h);
        }
#else
        ::kill(process.pid, SIGKILL);
#endif
    }
}

}  // namespace pelivo::automation::driver
