#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "automation/driver/driver.h"
#include "automation/driver/types.h"
#include "automation/launch_profiles.h"

// One driver and one browser that the jobs of a launch profile share while
// they run at the same time, each job in a context of its own. The browser
// starts with the first job and closes a little after the last one ends, so
// an idle program runs neither a driver nor a browser. A browser or driver
// that dies fails the jobs that were using it (their own calls fail with the
// facility's text); the next job starts a fresh one.
//
// Thread safety: belongs to one loop; every job that uses it runs there.
// The counters may be read from any thread.
namespace pelivo::automation {

namespace driver {
class Browser;
}  // namespace driver

// A driver and the browser it started: a job's own, or the one a pool shares.
struct BrowserHost {
    driver::Driver driver;
    std::shared_ptr<driver::Browser> browser;
    int sessions = 0;  // the pool's sessions on it; unused for a job's own

    // Neither the driver nor the browser has gone away.
    bool alive() const;
    // The browser, then the driver, each step bounded in time and its
    // failure ignored. A cancellation ends the driver at once, then propagates.
    boost::asio::awaitable<void> close();
};

// Runs a clean-up step for at most ten seconds; returns its failure (a
// time-out included) rather than throwing it.
boost::asio::awaitable<std::exception_ptr> bounded_close_step(boost::asio::awaitable<void> step);

class BrowserPool : public std::enable_shared_from_this<BrowserPool> {
  public:
    // How long an idle browser is kept for the next job.
    static constexpr std::chrono::milliseconds DEFAULT_LINGER{3000};

    static std::shared_ptr<BrowserPool> create(Profile profile,
                                               std::chrono::milliseconds linger = DEFAULT_LINGER);

    BrowserPool(const BrowserPool&) = delete;
    BrowserPool& operator=(const BrowserPool&) = delete;

    Profile profile() const { return profile_; }

    // A place on the shared browser for one session; the browser is started
    // with `options` when none runs (or the one running has died). Jobs
    // arriving while it starts wait for it; a failed start is the starting
    // job's failure, and the next waiting job tries again. Throws what
    // Driver::start and BrowserType::launch throw.
    boost::asio::awaitable<std::shared_ptr<BrowserHost>> lease(
        driver::LaunchOptions options, std::optional<driver::DriverCommand> command);

    // The session on `host` has ended (its context closed or abandoned).
    // The last one out of the current browser keeps it for the linger time
    // when `linger`, and drops it at once (the driver killed) otherwise.
    void release(const std::shared_ptr<BrowserHost>& host, bool linger);

    // Kills the browser it keeps now, if any (the driver ended at once). For
    // an owner about to destroy the loop, which the driver's pipes live on;
    // call it where the jobs' loop no longer runs.
    void drop() { current_.reset(); }

    // Sessions open now, the most open at once, and the browsers started.
    int sessions() const { return sessions_.load(); }
    int peak_sessions() const { return peak_sessions_.load(); }
    int launches() const { return launches_.load(); }

  private:
    BrowserPool(Profile profile, std::chrono::milliseconds linger);

    // Holds nothing strongly while it waits: a loop torn down meanwhile
    // leaves the browser to the pool's owner (drop()).
    static boost::asio::awaitable<void> _close_when_idle(std::weak_ptr<BrowserPool> pool,
                                                         std::weak_ptr<BrowserHost> host,
                                                         std::uint64_t idle_since);
    void _count_session(int change);

    const Profile profile_;
    const std::chrono::milliseconds linger_;
    boost::asio::any_io_executor executor_;  // the loop, known from the first lease
    std::shared_ptr<BrowserHost> current_;
    bool starting_ = false;
    std::uint64_t idle_epoch_ = 0;  // counts the times the browser went idle
    std::atomic<int> sessions_{0};
    std::atomic<int> peak_sessions_{0};
    std::atomic<int> launches_{0};
};

}  // namespace pelivo::automation
