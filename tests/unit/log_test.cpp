/*
 * Checks what the agent log writes: the format of its lines, the masking of secrets, and the trace
 * of a failure with its causes and stack. The fixture gives each test its own file, which the test
 * opens with open_log, fills through the free logging functions and reads back with text(). The
 * list of secrets outlives a single test, so counts are compared with an earlier value. The small
 * throwing functions before the fixture are kept from being inlined, so that each has a frame of
 * its own to look for.
 */
#include "common/log.h"

#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/error.h"

namespace fs = std::filesystem;

namespace {

// Where the failures of the trace tests come from; outside pelivo::log, whose
// own frames the log leaves out of a stack.
[[gnu::noinline]] void refuse_deep_inside() {
    // Throwing through throw_traced records the stack at this point, which a plain throw does not;
    // hence the heading "Stack where thrown".
    pelivo::log::throw_traced(std::runtime_error("磁盘已满"));
}

[[gnu::noinline]] void fail_without_site() {
    // Thrown without a recorded stack, so the log can only show the place where the failure was
    // logged.
    throw std::runtime_error("磁盘已满");
}

[[gnu::noinline]] void save_settings(void (*inner)()) {
    try {
        inner();
    } catch (...) {
        // The new Error carries the caught exception inside it. The log follows that link to print
        // the "Caused by" line under the outer message.
        std::throw_with_nested(pelivo::Error("保存连接设置失败"));
    }
}

}  // namespace

namespace pelivo::log {
namespace {

const std::string TS = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
// The stack lines that follow a trace heading.
const std::string STACK = R"((  #\d+ [^\n]*\n)+)";

class AgentLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep runs and tests that go on side by side out of each
        // other's file.
        path_ = fs::temp_directory_path() /
                ("pelivo-log-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        fs::remove(path_);
    }
    void TearDown() override { fs::remove(path_); }
    std::string text() {
        // Records may not have reached the file yet, so it is flushed before each read.
        flush();
        return common::read_file(path_);
    }
    fs::path path_;
};

TEST_F(AgentLog, RecordFormatLevelsVisionLoggerAndSecrets) {
    // Text from an earlier run must still head the file afterwards: open_log appends and does not
    // truncate.
    common::write_file_atomic(path_, "earlier run\n");
    open_log(path_);
    add_secret("tok-1234567890");
    info("轮询开始");
    warning("已有令牌失效，需要重新连接");
    error("调用失败", std::runtime_error("连接被拒绝"));
    vision::info("识别任务 7 完成");
    info("token=tok-1234567890 sent");

    const std::string log = text();
    // The match covers the whole file, so an extra or missing line fails it. The stack block is
    // optional here; its content is tested separately below.
    const std::regex expected(
        "earlier run\n" + TS + " INFO 轮询开始\n" + TS + " WARNING 已有令牌失效，需要重新连接\n" +
        TS + " ERROR 调用失败\nTraceback: 连接被拒绝\n(Stack where logged:\n" + STACK + ")?" + TS +
        " INFO 识别任务 7 完成\n" + TS + R"( INFO token=\*\*\* sent\n)");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(AgentLog, SecretsAreAddedOnce) {
    open_log(path_);
    const std::size_t before = secret_count();
    for (int i = 0; i < 1000; ++i) {
        add_secret("dup-token-0123456789");  // as every update check's ApiClient does
    }
    EXPECT_EQ(secret_count(), before + 1);
    info("token dup-token-0123456789");
    EXPECT_NE(text().find(" INFO token ***\n"), std::string::npos) << text();
}

// Each nested failure on its own line, then the stack where the innermost
// traced one was thrown, or else where the failure was logged.
TEST_F(AgentLog, FailureTraceShowsTheChainAndAStack) {
    open_log(path_);
    const struct {
        const char* what;
        void (*inner)();
        bool as_pointer;  // logged from an exception_ptr rather than a reference
        const char* heading;
        const char* top_frame;  // the first stack line names it
    } cases[] = {
        {"traced, by reference", refuse_deep_inside, false,
         "Stack where thrown:", "refuse_deep_inside"},
        {"traced, by pointer", refuse_deep_inside, true,
         "Stack where thrown:", "refuse_deep_inside"},
        {"untraced", fail_without_site, false, "Stack where logged:", "AgentLog_"},
    };
    for (const auto& c : cases) {
        // The three cases write to one file, so the length before each marks where its own record
        // begins.
        const std::size_t before = text().size();
        try {
            save_settings(c.inner);
        } catch (const std::exception& e) {
            if (c.as_pointer) {
                // Must be called inside the handler; outside it there is no current exception and
                // the pointer would be null.
                error("检查更新异常", std::current_exception());
            } else {
                error("检查更新异常", e);
            }
        }
        const std::string record = text().substr(before);
        const std::regex expected(TS + " ERROR 检查更新异常\nTraceback: 保存连接设置失败\n" +
                                  "Caused by: 磁盘已满\n" + c.heading + "\n" + STACK);
        EXPECT_TRUE(std::regex_match(record, expected)) << c.what << "\n" << record;
        const auto first_frame = record.find("  #0 ");
        ASSERT_NE(first_frame, std::string::npos) << c.what;
        const std::string line =
            record.substr(first_frame, record.find('\n', first_frame) - first_frame);
        // For the untraced case the top frame is this test itself: GoogleTest puts the body into a
        // class whose name starts with "AgentLog_".
        EXPECT_NE(line.find(c.top_frame), std::string::npos) << c.what << "\n" << record;
        EXPECT_NE(line.find("log_test.cpp:"), std::string::npos) << c.what << "\n" << record;
    }
}

TEST_F(AgentLog, TracedFailureIsStillCaughtAsItsOwnType) {
    try {
        // The stack must be attached without changing what callers can catch. A type not derived
        // from Error would pass the handler below and fail the test.
        throw_traced(Error("保存连接设置失败"));
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "保存连接设置失败");
        return;
    }
    ADD_FAILURE() << "not caught as pelivo::Error";
}

}  // namespace
}  // namespace pelivo::log
