/*
 * Starts browsers and opens contexts in them. Control runs from the Playwright root to a
 * BrowserType, whose launch calls return a Browser or, for a persistent profile, a context
 * directly. A reply carries a reference to the new object, and _resolve turns it into the local
 * one. The coroutines hold a reference to their own object, since they suspend while the driver
 * works.
 */
#include "automation/driver/playwright.h"

#include "automation/driver/browser_context.h"
#include "automation/driver/page.h"
#include "common/path_text.h"

namespace pelivo::automation::driver {

std::shared_ptr<BrowserType> Playwright::chromium() const {
    return _resolve<BrowserType>(initializer().contains("chromium") ? initializer()["chromium"]
                                                                    : Json());
}

const std::string& BrowserType::name() const {
    // The result is a reference, so the fallback has to be a static; a temporary would dangle.
    static const std::string unknown;
    auto it = initializer().find("name");
    return it != initializer().end() && it->is_string() ? it->get_ref<const std::string&>()
                                                        : unknown;
}

boost::asio::awaitable<std::shared_ptr<Browser>> BrowserType::launch(LaunchOptions options) {
    auto self = shared_from_this();
    auto connection = _connection();
    Json result = co_await _call("launch", launch_params(options), options.timeout);
    connection->note_processes();
    co_return _resolve<Browser>(result.contains("browser") ? result["browser"] : Json());
}

boost::asio::awaitable<std::shared_ptr<BrowserContext>> BrowserType::launch_persistent_context(
    std::filesystem::path user_data_dir, LaunchOptions options, ContextOptions context) {
    auto self = shared_from_this();
    auto connection = _connection();
    Json params = launch_params(options);
    Json context_part = context_params(context);
    // Context settings overwrite launch settings of the same name, and userDataDir, set last,
    // overwrites both.
    for (auto& [key, value] : context_part.items()) {
        params[key] = value;
    }
    // The driver is a separate process, so the path is made absolute here: run from /work,
    // profiles/a becomes /work/profiles/a.
    params["userDataDir"] = common::path_to_utf8(std::filesystem::absolute(user_data_dir));
    Json result = co_await _call("launchPersistentContext", std::move(params), options.timeout);
    connection->note_processes();
    co_return _resolve<BrowserContext>(result.contains("context") ? result["context"] : Json());
}

std::string Browser::version() const {
    auto it = initializer().find("version");
    return it != initializer().end() && it->is_string() ? it->get<std::string>() : std::string();
}

boost::asio::awaitable<std::shared_ptr<BrowserContext>> Browser::new_context(
    ContextOptions options) {
    auto self = shared_from_this();
    Json result = co_await _call("newContext", context_params(options));
    co_return _resolve<BrowserContext>(result.contains("context") ? result["context"] : Json());
}

boost::asio::awaitable<void> Browser::close() {
    auto self = shared_from_this();
    // Returns at once for a disposed browser. A TargetClosedError during the call counts as
    // success; other errors reach the caller.
    if (is_disposed()) {
        co_return;
    }
    try {
        co_await _call("close");
    } catch (const TargetClosedError&) {
        // Closed under us: that is what we wanted.
    }
}

}  // namespace pelivo::automation::driver
