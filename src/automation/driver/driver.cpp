/*
 * Finds the node binary and the playwright-core script, launches them as a driver process and ties
 * that process's life to a Driver value. locate_driver() settles both paths and checks that they
 * exist, so a missing file is reported by name before anything is spawned. Driver::start() passes
 * the command to Connection::open() and wraps the resulting connection. From then on the Driver
 * terminates that connection when destroyed or assigned over, while close() first lets it end
 * politely.
 */
#include "automation/driver/driver.h"

#include <cstdlib>

#include "automation/driver/playwright.h"
#include "common/flavour.h"
#include "common/path_text.h"

namespace fs = std::filesystem;

namespace pelivo::automation::driver {
namespace {

#ifdef _WIN32
constexpr const char* NODE_NAME = "node.exe";
constexpr char PATH_SEPARATOR = ';';
#else
constexpr const char* NODE_NAME = "node";
constexpr char PATH_SEPARATOR = ':';
#endif

std::optional<fs::path> search_path(const std::string& name) {
    const auto path = common::env_utf8("PATH");
    if (!path) {
        return std::nullopt;
    }
    const std::string& dirs = *path;
    std::size_t start = 0;
    // With "/a::/b" (size 6) and ':' the entries are [0,2), an empty one at 3 that is skipped, and
    // [4,6); start then becomes 7 and the loop ends.
    while (start <= dirs.size()) {
        auto end = dirs.find(PATH_SEPARATOR, start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        if (end > start) {
            fs::path candidate = common::utf8_to_path(dirs.substr(start, end - start)) / name;
            // The error_code overload makes an unreadable or missing directory count as no match
            // instead of throwing.
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

DriverCommand locate_driver() {
    fs::path node;
    fs::path cli;
    if (common::is_packaged()) {
        const auto dir = common::executable_path().parent_path() / "driver";
        node = dir / NODE_NAME;
        cli = dir / "package" / "cli.js";
        if (!is_file(cli)) {
            cli = dir / "node_modules" / "playwright-core" / "cli.js";
        }
    } else {
        // A non-empty override is final: if it names no file, the check below throws rather than
        // falling back to PATH.
        if (auto value = common::dev_env("PELIVO_NODE"); value && !value->empty()) {
            node = common::utf8_to_path(*value);
        } else if (auto found = search_path(NODE_NAME)) {
            node = *found;
        } else {
            throw DriverConnectionError("找不到 node，无法启动浏览器驱动（可用 PELIVO_NODE 指定）");
        }
        if (auto value = common::dev_env("PELIVO_DRIVER"); value && !value->empty()) {
            cli = common::utf8_to_path(*value);
        } else {
            cli = fs::path(PELIVO_SOURCE_DIR) / "node_modules" / "playwright-core" / "cli.js";
        }
    }
    if (!is_file(node)) {
        throw DriverConnectionError("浏览器驱动文件缺失: " +
                                    common::path_to_utf8(node.make_preferred()));
    }
    if (!is_file(cli)) {
        throw DriverConnectionError("浏览器驱动文件缺失: " +
                                    common::path_to_utf8(cli.make_preferred()));
    }
    return DriverCommand{node, {common::path_to_utf8(cli), "run-driver"}};
}

boost::asio::awaitable<Driver> Driver::start(std::optional<DriverCommand> command) {
    // Resolved before the await: g++ 12 mishandles a temporary from ?: inside co_await.
    DriverCommand resolved = command ? std::move(*command) : locate_driver();
    auto connection = co_await Connection::open(std::move(resolved));
    co_return Driver(std::move(connection));
}

Driver& Driver::operator=(Driver&& other) noexcept {
    if (this != &other) {
        // Terminated explicitly because connection() hands out shared pointers, so dropping ours
        // need not destroy the connection.
        if (connection_) {
            connection_->terminate("浏览器驱动连接已关闭");
        }
        connection_ = std::move(other.connection_);
    }
    return *this;
}

Driver::~Driver() {
    // Null after a move, so only the last owner ends the driver.
    if (connection_) {
        connection_->terminate("浏览器驱动连接已关闭");
    }
}

// Requires a started driver; test operator bool first.
std::shared_ptr<BrowserType> Driver::chromium() const {
    return connection_->playwright()->chromium();
}

boost::asio::awaitable<void> Driver::close(Timeout grace) {
    // The local copy keeps the connection alive across the await, even if this Driver is moved
    // from or destroyed meanwhile.
    auto connection = connection_;
    if (connection) {
        co_await connection->close(grace);
    }
}

}  // namespace pelivo::automation::driver
