// Round trips through our driver client against Node's own client on the
// same driver version and the same browser, measured in one run.
//
//   pelivo_driver_bench [calls]
//
// Prints, for a trivial evaluate and for a locator count, the median and
// mean time per call of each client and their ratio (ours / Node's), and the
// time from driver start to a loaded first page.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "automation/browser_lookup.h"
#include "automation/driver/browser_context.h"
#include "automation/driver/driver.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "common/json.h"

namespace asio = boost::asio;
using namespace pelivo;
using namespace pelivo::automation::driver;
using Micros = std::vector<double>;

namespace {

// A data URL carries the page in itself, so loading it needs no server. Its two buttons are what
// the locator count finds.
constexpr const char* PAGE_URL =
    "data:text/html,<title>bench</title><button>one</button><button>two</button><p>text</p>";
// Calls made on each connection before sampling starts. Node's script receives the same number
// through its config.
constexpr int WARMUP = 50;

// Every sample is kept, not just a running sum, because the median needs the whole set. main also
// uses this type to pool the samples of both rounds.
struct Figures {
    double start_to_page_ms = 0;
    Micros evaluate_us;
    Micros count_us;
};

// Takes a copy because sorting reorders the samples. With an even count it picks the upper of the
// two middle values: 1, 2, 3, 4 gives index 2, so 3.
double median(Micros v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The 0.0 start value makes the sum a double; an int 0 would truncate at each addition.
double mean(const Micros& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

// Awaits each call before starting the next, so a sample is the latency of one round trip, not
// throughput under load.
template <typename Call>
asio::awaitable<Micros> time_each(int n, Call call) {
    Micros samples;
    samples.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto start = std::chrono::steady_clock::now();
        co_await call();
        // The clock is read while the argument is built, so storing the sample falls outside the
        // timed span.
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    co_return samples;
}

// The options come by value, so the coroutine frame owns a copy that lasts across its suspensions.
asio::awaitable<Figures> ours(LaunchOptions options, int calls) {
    Figures figures;
    auto started = std::chrono::steady_clock::now();
    auto driver = co_await Driver::start();
    auto browser = co_await driver.chromium()->launch(options);
    auto context = co_await browser->new_context();
    auto page = co_await context->new_page();
    co_await page->navigate(PAGE_URL);
    // Covers driver start, browser launch, context, page and navigation together.
    figures.start_to_page_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();

    // The locator is made once, outside the timed lambda. Both lambdas capture by reference, which
    // holds because they are awaited here, while this frame keeps the page and the locator alive.
    auto buttons = page->locator("button");
    auto evaluate = [&]() -> asio::awaitable<void> { co_await page->evaluate("1 + 1"); };
    auto count = [&]() -> asio::awaitable<void> { co_await buttons.count(); };
    // The warm-up samples are thrown away.
    co_await time_each(WARMUP, evaluate);
    co_await time_each(WARMUP, count);
    figures.evaluate_us = co_await time_each(calls, evaluate);
    figures.count_us = co_await time_each(calls, count);
    co_await browser->close();
    co_await driver.close();
    co_return figures;
}

// Runs the same measurement in a Node child process and blocks until the child closes its output,
// which must be a single JSON document.
Figures node_reference(const LaunchOptions& options, int calls) {
    Json config = {{"executable", options.executable ? options.executable->string() : ""},
                   {"args", options.args},
                   {"url", PAGE_URL},
                   {"warmup", WARMUP},
                   {"calls", calls}};
    // The config is JSON, full of double quotes, so each argument goes to the shell in single
    // quotes. An inner quote closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    auto quote = [](const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'";
    };
    auto node = locate_driver().program.string();
    std::string core = std::string(PELIVO_SOURCE_DIR) + "/node_modules/playwright-core";
    std::string command = quote(node) + " " +
                          quote(std::string(PELIVO_BENCH_DIR) + "/reference.js") + " " +
                          quote(core) + " " + quote(config.dump());
    // The deleter reaps the child on each way out, including a parse error that throws below.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run the Node reference");
    }
    std::string output;
    std::array<char, 65536> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
        output.append(buffer.data(), n);
    }
    auto result = Json::parse(output);
    Figures figures;
    figures.start_to_page_ms = result["start_to_page_ms"].get<double>();
    figures.evaluate_us = result["evaluate_us"].get<Micros>();
    figures.count_us = result["count_us"].get<Micros>();
    return figures;
}

// The ratio compares medians, so a few slow outliers do not move it. Ours at 50 us against 100 us
// prints 0.50; below 1 we are faster.
void report(const char* what, const Micros& mine, const Micros& theirs) {
    std::printf(
        "%-9s  ours median %7.1f us mean %7.1f us | node median %7.1f us mean %7.1f us | ratio "
        "%.2f\n",
        what, median(mine), mean(mine), median(theirs), mean(theirs),
        median(mine) / median(theirs));
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, which the lower bound raises to 1.
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    LaunchOptions options;
    options.headless = true;
    options.executable = automation::development_browser();
    options.args = automation::with_environment_switches({});

    // Alternate the two clients so that neither gets the quieter half of the run.
    Figures mine, theirs;
    for (int round = 0; round < 2; ++round) {
        // A fresh context per round, because one whose run() has returned is stopped and would
        // need a restart.
        asio::io_context io;
        auto result = asio::co_spawn(io, ours(options, calls / 2), asio::use_future);
        io.run();
        // run() has already driven the coroutine to its end; get() rethrows whatever it threw.
        auto a = result.get();
        auto b = node_reference(options, calls / 2);
        mine.evaluate_us.insert(mine.evaluate_us.end(), a.evaluate_us.begin(), a.evaluate_us.end());
        mine.count_us.insert(mine.count_us.end(), a.count_us.begin(), a.count_us.end());
        theirs.evaluate_us.insert(theirs.evaluate_us.end(), b.evaluate_us.begin(),
                                  b.evaluate_us.end());
        theirs.count_us.insert(theirs.count_us.end(), b.count_us.begin(), b.count_us.end());
        // Half of each round adds up to the average: 800 ms and 600 ms give 700 ms.
        mine.start_to_page_ms += a.start_to_page_ms / 2;
        theirs.start_to_page_ms += b.start_to_page_ms / 2;
    }
    std::printf("%d calls of each kind per client, Chromium %s\n", calls,
                options.executable ? options.executable->string().c_str() : "(driver default)");
    report("evaluate", mine.evaluate_us, theirs.evaluate_us);
    report("count", mine.count_us, theirs.count_us);
    std::printf("driver start to loaded first page: ours %.0f ms, node %.0f ms\n",
                mine.start_to_page_ms, theirs.start_to_page_ms);
    return 0;
}
