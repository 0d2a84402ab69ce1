#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/remote_object.h"

namespace pelivo::automation::driver {

class Browser;
class Page;

// A browsing context: its own cookies, storage and pages.
class BrowserContext : public RemoteObject {
  public:
    using RemoteObject::RemoteObject;

    std::shared_ptr<Browser> browser() const { return browser_.lock(); }
    // Open pages, oldest first (a persistent context starts with one).
    std::vector<std::shared_ptr<Page>> pages() const;
    bool is_closed() const { return is_disposed(); }

    boost::asio::awaitable<std::shared_ptr<Page>> new_page();

    // Runs `source` in every document of the context opened from now on, before its own scripts.
    boost::asio::awaitable<void> add_init_script(std::string source);

    // Cookies in the driver's form ({name, value, domain, path, ...} or
    // {name, value, url}); each replaces a cookie of the same name, domain and path.
    boost::asio::awaitable<void> add_cookies(Json cookies);
    // The cookies for `urls`, all of them when empty.
    boost::asio::awaitable<Json> cookies(std::vector<std::string> urls = {});

    // {cookies, origins: [{origin, localStorage}]}
    boost::asio::awaitable<Json> storage_state();
    // The storage state written to `path` whole and atomically, readable by the current user alone.
    boost::asio::awaitable<void> save_storage_state(std::filesystem::path path);

    // Closes the context and its pages; a context already gone is fine.
    boost::asio::awaitable<void> close();

  protected:
    void _on_created() override;
    void _on_event(const std::string& method, const Json& params) override;

  private:
    std::weak_ptr<Browser> browser_;
    std::vector<std::weak_ptr<Page>> pages_;
};

}  // namespace pelivo::automation::driver
