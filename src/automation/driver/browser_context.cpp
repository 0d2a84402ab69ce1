#include "automation/driver/browser_context.h"

#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "common/json.h"

namespace pelivo::automation::driver {

void BrowserContext::_on_created() {
    browser_ = std::dynamic_pointer_cast<Browser>(_parent());
}

void BrowserContext::_on_event(const std::string& method, const Json& params) {
    if (method == "page") {
        pages_.push_back(_resolve<Page>(params.at("page")));
    }
}

std::vector<std::shared_ptr<Page>> BrowserContext::pages() const {
    std::vector<std::shared_ptr<Page>> open;
    for (const auto& weak : pages_) {
        if (auto page = weak.lock(); page && !page->is_closed()) {
            open.push_back(page);
        }
    }
    return open;
}

boost::asio::awaitable<std::shared_ptr<Page>> BrowserContext::new_page() {
    auto self = shared_from_this();
    Json result = co_await _call("newPage");
    co_return _resolve<Page>(result.contains("page") ? result["page"] : Json());
}

boost::asio::awaitable<void> BrowserContext::add_init_script(std::string source) {
    auto self = shared_from_this();
    Json params = {{"source", std::move(source)}};
    co_await _call("addInitScript", std::move(params));
}

boost::asio::awaitable<void> BrowserContext::add_cookies(Json cookies) {
    auto self = shared_from_this();
    Json params = {{"cookies", std::move(cookies)}};
    co_await _call("addCookies", std::move(params));
}

boost::asio::awaitable<Json> BrowserContext::cookies(std::vector<std::string> urls) {
    auto self = shared_from_this();
    Json params = {{"urls", urls}};
    Json result = co_await _call("cookies", std::move(params));
    co_return result.contains("cookies") ? result["cookies"] : Json::array();
}

boost::asio::awaitable<Json> BrowserContext::storage_state() {
    auto self = shared_from_this();
    Json result = co_await _call("storageState");
    Json state = Json::object();
    state["cookies"] = result.contains("cookies") ? result["cookies"] : Json::array();
    state["origins"] = result.contains("origins") ? result["origins"] : Json::array();
    co_return state;
}

boost::asio::awaitable<void> BrowserContext::save_storage_state(std::filesystem::path path) {
    auto self = shared_from_this();
    Json state = co_await storage_state();
    // A session file is a login: nobody but the user may read it.
    common::write_json_file(path, state, common::FileAccess::OwnerOnly);
}

boost::asio::awaitable<void> BrowserContext::close() {
    auto self = shared_from_this();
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
