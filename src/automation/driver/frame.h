#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/locator.h"
#include "automation/driver/remote_object.h"

namespace pelivo::automation::driver {

class Page;

// A document in a page: the main frame or an iframe. Its address, name and
// load states follow the driver's events.
class Frame : public RemoteObject {
  public:
    using RemoteObject::RemoteObject;

    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }
    std::shared_ptr<Frame> parent_frame() const { return parent_.lock(); }
    std::shared_ptr<Page> page() const { return page_.lock(); }
    bool is_detached() const { return detached_ || is_disposed(); }
    bool has_load_state(LoadState state) const;

    boost::asio::awaitable<std::optional<NavigationResponse>> navigate(
        std::string url, NavigateOptions options = {});
    // Returns at once when the frame is in `state` already.
    boost::asio::awaitable<void> wait_for_load_state(LoadState state = LoadState::Load,
                                                     Timeout timeout = DEFAULT_TIMEOUT);
    // Evaluates `expression` in the frame; a function is called with `arg`.
    // Promises are awaited; the result comes back as JSON.
    boost::asio::awaitable<Json> evaluate(std::string expression,
                                          std::optional<Json> arg = std::nullopt);
    boost::asio::awaitable<std::string> title();
    boost::asio::awaitable<std::string> content();
    boost::asio::awaitable<void> set_content(std::string html, NavigateOptions options = {});

    Locator locator(std::string_view selector);
    Locator get_by_role(std::string_view role, std::optional<std::string_view> name = std::nullopt,
                        bool exact = false);
    Locator get_by_text(std::string_view text, bool exact = false);
    Locator get_by_label(std::string_view text, bool exact = false);

  protected:
    void _on_created() override;
    void _on_event(const std::string& method, const Json& params) override;

  private:
    friend class Page;
    friend struct LocatorCalls;

    std::weak_ptr<Page> page_;
    std::weak_ptr<Frame> parent_;
    std::string url_;
    std::string name_;
    std::set<std::string> load_states_;
    bool detached_ = false;
};

}  // namespace pelivo::automation::driver
