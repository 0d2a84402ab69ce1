// The frame reader against a driver that misbehaves: every fault must end in
// a clear error for every waiting call, never in a hang or a crash, and must
// leave no driver process behind.
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "automation/driver/connection.h"
#include "automation/driver/driver.h"
#include "automation/driver/playwright.h"
#include "support/test_loop.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace pelivo::automation::driver {
namespace {

DriverCommand fake_driver(const std::string& mode) {
    auto real = locate_driver();  // for node
    return DriverCommand{real.program,
                         {std::string(PELIVO_TEST_FIXTURES) + "/fake_driver.js", mode}};
}

// The failure of one call as text, or "" when it succeeded.
asio::awaitable<std::string> failure_of(std::shared_ptr<Connection> connection,
                                        std::string method) {
    try {
        co_await connection->call("Playwright", method, Json::object(), Timeout{500});
    } catch (const DriverConnectionError& e) {
        co_return std::string("connection: ") + e.what();
    } catch (const TimeoutError& e) {
        co_return std::string("timeout: ") + e.what();
    } catch (const DriverError& e) {
        co_return std::string("driver: ") + e.what();
    }
    co_return std::string();
}

struct Fault {
    const char* mode;
    const char* kind;      // how the calls fail
    const char* mentions;  // a word of the message
};

TEST(ConnectionFailure, EveryFaultFailsAllWaitingCallsClearly) {
    const Fault faults[] = {
        {"truncated", "connection: ", "中途断开"},
        {"bad-json", "connection: ", "JSON"},
        {"unknown-guid", "connection: ", "page@nowhere"},
        {"oversize", "connection: ", "长度异常"},
        {"unknown-reply", "connection: ", "9999"},
        {"exit", "connection: ", "giving up"},
        {"echo-error", "timeout: ", "Timeout 700ms exceeded."},
        // No answer at all: the client's own guard ends the wait.
        {"silent", "timeout: ", "Timeout 500ms exceeded"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.mode);
        asio::io_context io;
        auto connection = testing::run_on(io, Connection::open(fake_driver(fault.mode)));
        const int pid = connection->driver_pid();
        // Two calls wait at once; both must end.
        auto [first, second] = testing::run_on(
            io,
            [](std::shared_ptr<Connection> c)
                -> asio::awaitable<std::tuple<std::string, std::string>> {
                co_return co_await (failure_of(c, "first") && failure_of(c, "second"));
            }(connection));
        EXPECT_EQ(first.rfind(fault.kind, 0), 0u) << first;
        EXPECT_NE(first.find(fault.mentions), std::string::npos) << first;
        if (std::string(fault.kind) == "connection: ") {
            EXPECT_EQ(second, first) << "every waiting call gets the same failure";
            EXPECT_TRUE(connection->is_closed());
            EXPECT_EQ(testing::run_on(io, failure_of(connection, "later")), first)
                << "and so does every later one";
            EXPECT_TRUE(process_tree(pid).empty()) << "the driver is gone";
        }
        testing::run_on(io, connection->close(Timeout{2'000}));
        EXPECT_TRUE(process_tree(pid).empty());
    }
}

TEST(ConnectionFailure, ADriverThatCannotStartSaysSo) {
    asio::io_context io;
    DriverCommand missing{locate_driver().program, {"/nonexistent/cli.js", "run-driver"}};
    try {
        testing::run_on(io, Connection::open(missing));
        FAIL() << "a driver without its script cannot greet";
    } catch (const DriverConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("浏览器驱动已退出"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("nonexistent"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace pelivo::automation::driver
