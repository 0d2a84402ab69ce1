#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

// Init scripts that make an automated browser look like an ordinary one.
namespace pelivo::automation {

namespace driver {
class BrowserContext;
class Page;
}  // namespace driver

inline constexpr const char* STEALTH_SCRIPT_NAME = "stealth.min.js";

// The replay's own script: navigator.webdriver reads as undefined.
inline constexpr const char* HIDE_WEBDRIVER_SCRIPT =
    "Object.defineProperty(Object.getPrototypeOf(navigator), 'webdriver', "
    "{get: () => undefined, configurable: true});";

// Adds stealth.min.js from the resource directory to `context`, for every
// document opened from now on. A missing or unreadable file, or a refusal,
// is ignored: the job goes on without it. Only a cancellation gets through.
boost::asio::awaitable<void> add_stealth_script(std::shared_ptr<driver::BrowserContext> context);

// Adds HIDE_WEBDRIVER_SCRIPT to `page`; failures ignored as above.
boost::asio::awaitable<void> hide_webdriver(std::shared_ptr<driver::Page> page);

}  // namespace pelivo::automation
