#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/connection.h"
#include "automation/driver/driver_process.h"

// One instance of the browser-automation facility: a driver process of its
// own, for one job. Dropping it kills the driver and every browser it
// started; close() is the polite way (browsers closed, driver exits).
//
// Thread safety: belongs to the loop it was started on.
namespace pelivo::automation::driver {

class BrowserType;

// Where the driver lives:
//   - PELIVO_NODE and PELIVO_DRIVER (the driver's cli.js) when set (development builds only);
//   - a packaged build: `driver/` beside the executable, holding node and
//     playwright-core (`driver/package/cli.js`, or `driver/node_modules/playwright-core/cli.js`);
//   - a development build: `node` from PATH and the repository's node_modules.
// Throws DriverConnectionError naming what is missing.
DriverCommand locate_driver();

class Driver {
  public:
    // Starts the driver that locate_driver() names, or `command`.
    static boost::asio::awaitable<Driver> start(
        std::optional<DriverCommand> command = std::nullopt);

    Driver() = default;  // no driver yet
    Driver(Driver&&) noexcept = default;
    Driver& operator=(Driver&& other) noexcept;
    ~Driver();

    explicit operator bool() const { return connection_ != nullptr; }
    std::shared_ptr<BrowserType> chromium() const;
    const std::shared_ptr<Connection>& connection() const { return connection_; }

    // Closes the browsers, lets the driver exit, kills what is left after
    // `grace`. Never throws but for the cancellation of the wait.
    boost::asio::awaitable<void> close(Timeout grace = Timeout{10'000});

  private:
    explicit Driver(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<Connection> connection_;
};

}  // namespace pelivo::automation::driver
