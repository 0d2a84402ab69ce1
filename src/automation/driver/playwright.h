#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/remote_object.h"
#include "automation/driver/types.h"

namespace pelivo::automation::driver {

class Browser;
class BrowserContext;
class BrowserType;

// The root the driver hands over at greeting; it holds the browser types.
class Playwright : public RemoteObject {
  public:
    using RemoteObject::RemoteObject;
    std::shared_ptr<BrowserType> chromium() const;
};

class BrowserType : public RemoteObject {
  public:
    using RemoteObject::RemoteObject;

    const std::string& name() const;

    // Starts a browser with a context of its own to come.
    boost::asio::awaitable<std::shared_ptr<Browser>> launch(LaunchOptions options);

    // Starts a browser on a profile folder that keeps cookies and storage
    // across runs (created when missing). Closing the context closes the browser.
    boost::asio::awaitable<std::shared_ptr<BrowserContext>> launch_persistent_context(
        std::filesystem::path user_data_dir, LaunchOptions options, ContextOptions context = {});
};

class Browser : public RemoteObject {
  public:
    using RemoteObject::RemoteObject;

    std::string version() const;
    bool is_closed() const { return is_disposed(); }

    boost::asio::awaitable<std::shared_ptr<BrowserContext>> new_context(
        ContextOptions options = {});

    // Closes the browser and everything in it; a browser already gone is fine.
    boost::asio::awaitable<void> close();
};

}  // namespace pelivo::automation::driver
