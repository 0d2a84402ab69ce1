#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/types.h"
#include "common/json.h"

// A locator: a selector string in the driver's dialect and the frame to look
// in. It holds no element; every operation finds its elements anew. Actions
// on one element (click, text content, ...) insist that exactly one element
// matches; narrow with first(), last() or nth() where several may.
//
// A locator is a small value; copy it freely. Await its operations on the
// loop that owns the connection.
namespace pelivo::automation::driver {

class Frame;

class Locator {
  public:
    Locator(std::shared_ptr<Frame> frame, std::string selector);

    const std::string& selector() const { return selector_; }
    const std::shared_ptr<Frame>& frame() const { return frame_; }

    // `selector` evaluated from each match of this one.
    Locator locator(std::string_view selector) const;
    Locator first() const;         // the earliest match in document order
    Locator last() const;          // the latest
    Locator nth(int index) const;  // counting from 0; negative counts from the end
    Locator get_by_role(std::string_view role, std::optional<std::string_view> name = std::nullopt,
                        bool exact = false) const;
    Locator get_by_text(std::string_view text, bool exact = false) const;
    Locator get_by_label(std::string_view text, bool exact = false) const;
    // The matches of this locator and of `other` (in the same frame) together,
    // in document order: first() is the earliest of either.
    Locator or_(const Locator& other) const;

    // How many elements match now; does not wait.
    boost::asio::awaitable<int> count() const;
    // Whether the match is visible now; false when nothing matches. Does not wait.
    boost::asio::awaitable<bool> is_visible() const;
    boost::asio::awaitable<void> wait_for(ElementState state = ElementState::Visible,
                                          Timeout timeout = DEFAULT_TIMEOUT) const;
    boost::asio::awaitable<void> wait_attached(Timeout timeout = DEFAULT_TIMEOUT) const;

    // Waits until the element is visible, stable, enabled and receives the
    // pointer, then clicks it; `force` skips those waits.
    boost::asio::awaitable<void> click(ClickOptions options = {}) const;
    // Fires the event on the element without moving the pointer.
    boost::asio::awaitable<void> dispatch_event(std::string type, Json event_init = Json::object(),
                                                Timeout timeout = DEFAULT_TIMEOUT) const;
    boost::asio::awaitable<void> dispatch_click(Timeout timeout = DEFAULT_TIMEOUT) const;

    boost::asio::awaitable<std::optional<std::string>> text_content(
        Timeout timeout = DEFAULT_TIMEOUT) const;
    boost::asio::awaitable<std::optional<std::string>> get_attribute(
        std::string name, Timeout timeout = DEFAULT_TIMEOUT) const;
    // Runs `expression` with the element as first argument and `arg` as second.
    boost::asio::awaitable<Json> evaluate(std::string expression,
                                          std::optional<Json> arg = std::nullopt,
                                          Timeout timeout = DEFAULT_TIMEOUT) const;
    boost::asio::awaitable<void> scroll_into_view(Timeout timeout = DEFAULT_TIMEOUT) const;
    boost::asio::awaitable<void> set_input_files(std::vector<std::filesystem::path> files,
                                                 Timeout timeout = DEFAULT_TIMEOUT) const;

  private:
    std::shared_ptr<Frame> frame_;
    std::string selector_;
};

}  // namespace pelivo::automation::driver
