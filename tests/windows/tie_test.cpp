// A child started through the driver layer ends when its program is killed
// outright (TerminateProcess runs none of our clean-up): the program's
// kill-on-close job takes it along.
#include <windows.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/flavour.h"
#include "common/windows/handle.h"

namespace fs = std::filesystem;
using pelivo::common::windows::UniqueHandle;

namespace {

// Both handles are set, or both are empty when the pipe or the process could not be made, so
// callers test `process` first.
struct Started {
    UniqueHandle process;
    UniqueHandle output;  // the read end of its standard output
};

// Runs the program with its standard output going into a pipe and returns the read end. Our own
// copy of the write end closes on return; otherwise a read would still wait after the child had
// gone.
Started start(const fs::path& program, const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return {};
    }
    UniqueHandle reader(read_end);
    UniqueHandle writer(write_end);
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer.get();
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = nullptr;
    // CreateProcessW may write into its command line, so it needs a mutable string. The quotes
    // keep a path with spaces as one argument.
    std::wstring command = L"\"" + program.native() + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, &info)) {
        return {};
    }
    ::CloseHandle(info.hThread);
    return Started{UniqueHandle(info.hProcess), std::move(reader)};
}

// Reads byte by byte so nothing past the newline is taken from the pipe. If the pipe ends first,
// whatever came so far is returned, perhaps nothing.
std::string read_line(HANDLE from) {
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (::ReadFile(from, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        line += c;
    }
    return line;
}

bool ends_within(HANDLE process, DWORD ms) {
    return ::WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
}

fs::path beside_us(const char* name) {
    return pelivo::common::executable_path().parent_path() / name;
}

// Whether this system kills a job's processes when its last handle closes
// (Windows does; some Wine versions do not).
bool system_kills_job_on_close() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits));
    Started probe = start(beside_us("windows_fake_driver.exe"), L"deaf");
    if (!probe.process || !::AssignProcessToJobObject(job.get(), probe.process.get())) {
        ::TerminateProcess(probe.process.get(), 1);
        return false;
    }
    // This is the job's only handle, so closing it is the very event being tried out.
    job.reset();
    const bool ended = ends_within(probe.process.get(), 5000);
    ::TerminateProcess(probe.process.get(), 1);
    return ended;
}

TEST(WindowsChildTie, DriverEndsWhenItsProgramIsKilled) {
    Started helper = start(beside_us("windows_tie_helper.exe"), L"");
    ASSERT_TRUE(helper.process);
    std::istringstream said(read_line(helper.output.get()));
    std::string word;
    DWORD driver_pid = 0;
    said >> word >> driver_pid;
    ASSERT_EQ(word, "ready");
    // Holding a handle keeps the pid from being reused, so the later wait is on this same driver.
    // SYNCHRONIZE allows the wait, PROCESS_TERMINATE the clean-up.
    UniqueHandle driver(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, driver_pid));
    ASSERT_TRUE(driver);
    // A driver already gone here would make the final check pass without showing anything.
    ASSERT_FALSE(ends_within(driver.get(), 0));

    ::TerminateProcess(helper.process.get(), 9);
    const bool ended = ends_within(driver.get(), 10000);
    // The surviving driver is ended by hand first. The test is then skipped only if the probe
    // shows the system itself lacks the feature; otherwise the check below fails.
    if (!ended) {
        ::TerminateProcess(driver.get(), 1);
        if (!system_kills_job_on_close()) {
            GTEST_SKIP() << "this system (Wine) does not end a job's processes when the job's last "
                            "handle closes, so it cannot show the tie; Windows does";
        }
    }
    EXPECT_TRUE(ended) << "the driver outlived its killed program";
}

}  // namespace
