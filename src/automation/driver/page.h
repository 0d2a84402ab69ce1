#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/frame.h"
#include "automation/driver/locator.h"
#include "automation/driver/remote_object.h"
#include "automation/driver/signal.h"

namespace pelivo::automation::driver {

class BrowserContext;
class ElementHandle;
class FileChooserWaiter;

// A file picker the page opened; it is answered by setting files on it.
struct FileChooser {
    std::shared_ptr<Page> page;
    std::shared_ptr<ElementHandle> element;  // the file input behind the picker
    bool multiple = false;

    boost::asio::awaitable<void> set_files(std::vector<std::filesystem::path> files,
                                           Timeout timeout = DEFAULT_TIMEOUT) const;
};

class Page : public RemoteObject {
  public:
    using RemoteObject::RemoteObject;

    std::shared_ptr<Frame> main_frame() const { return main_frame_; }
    // The main frame first, then the others in the order they were attached.
    std::vector<std::shared_ptr<Frame>> frames() const { return frames_; }
    std::shared_ptr<BrowserContext> context() const;
    // The main frame's address.
    std::string url() const;
    bool is_closed() const { return closed_ || is_disposed(); }
    std::optional<Size> viewport_size() const { return viewport_; }

    boost::asio::awaitable<std::optional<NavigationResponse>> navigate(
        std::string url, NavigateOptions options = {});
    boost::asio::awaitable<void> wait_for_load_state(LoadState state = LoadState::Load,
                                                     Timeout timeout = DEFAULT_TIMEOUT);
    boost::asio::awaitable<std::string> title();
    boost::asio::awaitable<Json> evaluate(std::string expression,
                                          std::optional<Json> arg = std::nullopt);
    boost::asio::awaitable<void> set_content(std::string html, NavigateOptions options = {});
    // Runs `source` in every document of this page opened from now on, before the document's own
    // scripts.
    boost::asio::awaitable<void> add_init_script(std::string source);
    boost::asio::awaitable<void> set_viewport_size(Size size);
    // A PNG of the page: the viewport, or with `full_page` the whole
    // scrollable page (every frame as it is drawn). The bytes as they are.
    boost::asio::awaitable<std::string> screenshot(bool full_page,
                                                   Timeout timeout = DEFAULT_TIMEOUT);

    Locator locator(std::string_view selector) const;
    Locator get_by_role(std::string_view role, std::optional<std::string_view> name = std::nullopt,
                        bool exact = false) const;
    Locator get_by_text(std::string_view text, bool exact = false) const;
    Locator get_by_label(std::string_view text, bool exact = false) const;

    // Keyboard: the focused element receives the keys.
    // One text input without key events.
    boost::asio::awaitable<void> keyboard_insert_text(std::string text);
    // Key events per character, `delay` between them.
    boost::asio::awaitable<void> keyboard_type(
        std::string text, std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    // A key or chord such as "Enter", "Control+A", "Shift+ArrowLeft".
    boost::asio::awaitable<void> keyboard_press(
        std::string keys, std::chrono::milliseconds delay = std::chrono::milliseconds{0});

    // Mouse, in viewport CSS pixels. The wheel scrolls what is under the pointer.
    boost::asio::awaitable<void> mouse_move(double x, double y, int steps = 1);
    boost::asio::awaitable<void> mouse_wheel(double delta_x, double delta_y);
    boost::asio::awaitable<void> mouse_click(double x, double y, int click_count = 1);

    // Starts intercepting file pickers; the waiter then receives the first
    // picker the page opens (by a click of ours or by itself).
    boost::asio::awaitable<std::unique_ptr<FileChooserWaiter>> expect_file_chooser();

    // `handler` runs for every navigation of any frame of this page (compare
    // with main_frame() to single out the page's own); failed ones excluded.
    [[nodiscard]] Subscription on_frame_navigated(
        std::function<void(const std::shared_ptr<Frame>&)> handler);

    boost::asio::awaitable<void> close();

  protected:
    void _on_created() override;
    void _on_event(const std::string& method, const Json& params) override;
    void _on_gone() override;

  private:
    friend class Frame;
    friend class FileChooserWaiter;

    void _frame_navigated(const std::shared_ptr<Frame>& frame);

    std::shared_ptr<Frame> main_frame_;
    std::vector<std::shared_ptr<Frame>> frames_;
    std::optional<Size> viewport_;
    int file_chooser_waiters_ = 0;
    bool closed_ = false;
};

// Receives the next file picker of a page. Destroying it stops the
// interception once no other waiter needs it.
class FileChooserWaiter {
  public:
    FileChooserWaiter(std::shared_ptr<Page> page);
    ~FileChooserWaiter();
    FileChooserWaiter(const FileChooserWaiter&) = delete;
    FileChooserWaiter& operator=(const FileChooserWaiter&) = delete;

    // The picker, once the page opened one; TimeoutError after `timeout`.
    boost::asio::awaitable<FileChooser> wait(Timeout timeout = DEFAULT_TIMEOUT);

  private:
    std::shared_ptr<Page> page_;
    std::shared_ptr<Signal<FileChooser>> signal_;
    Subscription event_;
    Subscription gone_;
};

}  // namespace pelivo::automation::driver
