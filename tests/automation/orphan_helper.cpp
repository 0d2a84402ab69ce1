// Stands in for the program in the kill test, then waits to be killed after
// writing "ready". `browser FOLDER`: a driver and a browser started through
// our driver layer the way a publish does (a persistent profile, a page).
// `deaf`: a child started through the driver layer that never reads its
// input, so that only the tie to our life can end it.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "automation/browser_lookup.h"
#include "automation/driver/browser_context.h"
#include "automation/driver/driver.h"
#include "automation/driver/driver_process.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"

namespace asio = boost::asio;
using namespace pelivo::automation;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "browser" && argc == 3) || (mode == "deaf" && argc == 2))) {
        std::cerr << "usage: orphan_helper browser PROFILE_FOLDER | orphan_helper deaf\n";
        return 2;
    }
    asio::io_context io;
    if (mode == "deaf") {
        driver::DriverProcess child(io.get_executor(),
                                    driver::DriverCommand{"/bin/sleep", {"600"}});
        std::cout << "ready" << std::endl;
        io.run();
        ::pause();
        return 0;
    }
    std::optional<driver::Driver> running;
    std::shared_ptr<driver::BrowserContext> context;
    std::shared_ptr<driver::Page> page;
    auto start = [&]() -> asio::awaitable<void> {
        running.emplace(co_await driver::Driver::start());
        driver::LaunchOptions options;
        options.headless = std::getenv("DISPLAY") == nullptr;  // headed like a publish when it can
        options.executable = development_browser();
        options.args = with_environment_switches({});
        context = co_await running->chromium()->launch_persistent_context(argv[2], options);
        page = co_await context->new_page();
        std::cout << "ready" << std::endl;
    };
    auto job = start();
    asio::co_spawn(io, std::move(job), [](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                std::cerr << "orphan_helper: " << e.what() << std::endl;
            }
            std::_Exit(1);
        }
    });
    // The connection's reads keep the loop running until we are killed.
    io.run();
    return 0;
}
