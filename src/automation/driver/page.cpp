/*
 * Keeps a local picture of one browser page and turns method calls into requests to the driver.
 * Driver events arrive in _on_event, which updates the frame list, the viewport and the closed
 * flag before subscribers hear of them. Navigation, evaluation and locators go through the main
 * frame, while input, screenshots and viewport changes are calls on the page itself. _on_created
 * has to run first, since it sets the main frame the others use. File pickers go to
 * FileChooserWaiter objects, which share a counter on the page.
 */
#include "automation/driver/page.h"

#include <algorithm>

#include "automation/driver/browser_context.h"
#include "automation/driver/element_handle.h"
#include "automation/driver/selectors.h"
#include "common/base64.h"

namespace pelivo::automation::driver {
namespace {

// An absent key or a null value gives nullopt, which then replaces the stored viewport. Fractions
// are cut off: 1280.5 becomes 1280.
std::optional<Size> size_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object() || !(*it)["width"].is_number() ||
        !(*it)["height"].is_number()) {
        return std::nullopt;
    }
    return Size{(*it)["width"].get<int>(), (*it)["height"].get<int>()};
}

// Playwright sends binary results as standard Base64.
std::string decode_base64(const std::string& text) {
    auto bytes = common::base64_decode(text);
    if (!bytes) {
        throw DriverError("malformed Base64 from the browser driver");
    }
    return std::move(*bytes);
}

}  // namespace

// Done here and not in the constructor, because the back link on the main frame needs a shared
// pointer to this page.
void Page::_on_created() {
    const Json& init = initializer();
    main_frame_ = _resolve<Frame>(init.contains("mainFrame") ? init["mainFrame"] : Json());
    main_frame_->page_ = _self<Page>();
    frames_ = {main_frame_};
    viewport_ = size_field(init, "viewportSize");
    closed_ = init.value("isClosed", false);
}

void Page::_on_event(const std::string& method, const Json& params) {
    if (method == "frameAttached") {
        auto frame = _resolve<Frame>(params.at("frame"));
        frame->page_ = _self<Page>();
        // A frame already listed, such as the main frame put in by _on_created, is not added
        // twice.
        if (std::find(frames_.begin(), frames_.end(), frame) == frames_.end()) {
            frames_.push_back(frame);
        }
    } else if (method == "frameDetached") {
        // The local pointer keeps the frame alive after it leaves the list. Its gone handlers run
        // last, so they already find it marked detached and missing from frames().
        auto frame = _resolve<Frame>(params.at("frame"));
        frame->detached_ = true;
        std::erase(frames_, frame);
        frame->_notify_gone(target_closed("Frame was detached"));
    } else if (method == "viewportSizeChanged") {
        viewport_ = size_field(params, "viewportSize");
    } else if (method == "close") {
        closed_ = true;
    } else if (method == "crash") {
        // Runs the gone handlers of the frames and then of the page, with one shared exception.
        // closed_ is left alone, so close() still sends its request after a crash.
        auto reason = target_closed("Page crashed");
        for (const auto& frame : frames_) {
            frame->_notify_gone(reason);
        }
        _notify_gone(reason);
    }
}

void Page::_on_gone() {
    closed_ = true;
}

// Raises a local event that carries the frame's guid; on_frame_navigated looks the Frame up again
// from it. It goes straight to _emit, so _on_event does not see it.
void Page::_frame_navigated(const std::shared_ptr<Frame>& frame) {
    _emit("framenavigated", Json{{"frame", {{"guid", frame->guid()}}}});
}

std::shared_ptr<BrowserContext> Page::context() const {
    return std::dynamic_pointer_cast<BrowserContext>(_parent());
}

std::string Page::url() const {
    return main_frame_ ? main_frame_->url() : std::string();
}

boost::asio::awaitable<std::optional<NavigationResponse>> Page::navigate(std::string url,
                                                                         NavigateOptions options) {
    // The coroutine keeps its own reference to the frame, which therefore outlives the suspension
    // even if the page is released meanwhile. The other forwarding methods below do the same.
    auto frame = main_frame_;
    co_return co_await frame->navigate(std::move(url), std::move(options));
}

boost::asio::awaitable<void> Page::wait_for_load_state(LoadState state, Timeout timeout) {
    auto frame = main_frame_;
    co_await frame->wait_for_load_state(state, timeout);
}

boost::asio::awaitable<std::string> Page::title() {
    auto frame = main_frame_;
    co_return co_await frame->title();
}

boost::asio::awaitable<Json> Page::evaluate(std::string expression, std::optional<Json> arg) {
    auto frame = main_frame_;
    co_return co_await frame->evaluate(std::move(expression), std::move(arg));
}

boost::asio::awaitable<void> Page::set_content(std::string html, NavigateOptions options) {
    auto frame = main_frame_;
    co_await frame->set_content(std::move(html), std::move(options));
}

boost::asio::awaitable<void> Page::add_init_script(std::string source) {
    // A member coroutine holds just a raw `this`; this reference keeps the page alive until the
    // driver has answered. The calls below repeat the pattern.
    auto self = shared_from_this();
    Json params = {{"source", std::move(source)}};
    co_await _call("addInitScript", std::move(params));
}

boost::asio::awaitable<void> Page::set_viewport_size(Size size) {
    auto self = shared_from_this();
    Json params = {{"viewportSize", {{"width", size.width}, {"height", size.height}}}};
    co_await _call("setViewportSize", std::move(params));
    // Reached only if the call succeeded; when it throws, the former size stays.
    viewport_ = size;
}

boost::asio::awaitable<std::string> Page::screenshot(bool full_page, Timeout timeout) {
    auto self = shared_from_this();
    Json params = {{"type", "png"}, {"fullPage", full_page}};
    Json result = co_await _call("screenshot", std::move(params), timeout);
    auto binary = result.find("binary");
    if (binary == result.end() || !binary->is_string()) {
        throw DriverError("the browser driver sent a screenshot without its picture");
    }
    co_return decode_base64(binary->get<std::string>());
}

Locator Page::locator(std::string_view selector) const {
    return Locator(main_frame_, std::string(selector));
}

Locator Page::get_by_role(std::string_view role, std::optional<std::string_view> name,
                          bool exact) const {
    return Locator(main_frame_, role_selector(role, name, exact));
}

Locator Page::get_by_text(std::string_view text, bool exact) const {
    return Locator(main_frame_, text_selector(text, exact));
}

Locator Page::get_by_label(std::string_view text, bool exact) const {
    return Locator(main_frame_, label_selector(text, exact));
}

boost::asio::awaitable<void> Page::keyboard_insert_text(std::string text) {
    auto self = shared_from_this();
    Json params = {{"text", std::move(text)}};
    co_await _call("keyboardInsertText", std::move(params));
}

boost::asio::awaitable<void> Page::keyboard_type(std::string text,
                                                 std::chrono::milliseconds delay) {
    auto self = shared_from_this();
    Json params = {{"text", std::move(text)}};
    // Zero and negative delays are left out of the request; 50 ms is sent as 50.
    if (delay.count() > 0) {
        params["delay"] = delay.count();
    }
    co_await _call("keyboardType", std::move(params));
}

boost::asio::awaitable<void> Page::keyboard_press(std::string keys,
                                                  std::chrono::milliseconds delay) {
    auto self = shared_from_this();
    Json params = {{"key", std::move(keys)}};
    if (delay.count() > 0) {
        params["delay"] = delay.count();
    }
    co_await _call("keyboardPress", std::move(params));
}

boost::asio::awaitable<void> Page::mouse_move(double x, double y, int steps) {
    auto self = shared_from_this();
    Json params = {{"x", x}, {"y", y}, {"steps", std::max(1, steps)}};
    co_await _call("mouseMove", std::move(params));
}

boost::asio::awaitable<void> Page::mouse_wheel(double delta_x, double delta_y) {
    auto self = shared_from_this();
    Json params = {{"deltaX", delta_x}, {"deltaY", delta_y}};
    co_await _call("mouseWheel", std::move(params));
}

boost::asio::awaitable<void> Page::mouse_click(double x, double y, int click_count) {
    auto self = shared_from_this();
    Json params = {{"x", x}, {"y", y}, {"clickCount", std::max(1, click_count)}};
    co_await _call("mouseClick", std::move(params));
}

boost::asio::awaitable<std::unique_ptr<FileChooserWaiter>> Page::expect_file_chooser() {
    auto self = _self<Page>();
    // Created before the request is sent, so its handler is already in place if a picker event
    // comes in while the call is pending. Should the call throw, the waiter's destructor takes the
    // count back down.
    auto waiter = std::make_unique<FileChooserWaiter>(self);
    // With waiters A and then B, A brings the count to 1 and enables interception, B brings it to
    // 2 and sends nothing. Interception is switched off when both are destroyed and the count is
    // 0.
    if (file_chooser_waiters_ == 1) {
        // Without this the browser opens its own picker and we hear nothing.
        Json params = {{"event", "fileChooser"}, {"enabled", true}};
        co_await _call("updateSubscription", std::move(params));
    }
    co_return waiter;
}

Subscription Page::on_frame_navigated(std::function<void(const std::shared_ptr<Frame>&)> handler) {
    // Held weakly so that a stored handler does not keep the connection alive; once it is gone,
    // the event is ignored.
    std::weak_ptr<Connection> connection = _connection();
    return on("framenavigated", [connection, handler = std::move(handler)](const Json& params) {
        auto alive = connection.lock();
        if (!alive) {
            return;
        }
        if (auto frame = std::dynamic_pointer_cast<Frame>(
                alive->find(params["frame"]["guid"].get<std::string>()))) {
            handler(frame);
        }
    });
}

boost::asio::awaitable<void> Page::close() {
    auto self = shared_from_this();
    if (is_closed()) {
        co_return;
    }
    try {
        co_await _call("close");
    } catch (const TargetClosedError&) {
        // Closed under us: that is what we wanted.
    }
}

boost::asio::awaitable<void> FileChooser::set_files(std::vector<std::filesystem::path> files,
                                                    Timeout timeout) const {
    auto target = element;
    co_await target->set_input_files(std::move(files), timeout);
}

// page_ is declared before signal_ and so initialised first; signal_ has to read page_, because
// the parameter has been moved from by then.
FileChooserWaiter::FileChooserWaiter(std::shared_ptr<Page> page)
    : page_(std::move(page)), signal_(std::make_shared<Signal<FileChooser>>(page_->_executor())) {
    ++page_->file_chooser_waiters_;
    // The handler is stored in the page itself, so a strong pointer to the page would form a cycle
    // that keeps it alive. It shares the signal and does not touch the waiter.
    std::weak_ptr<Page> weak_page = page_;
    std::weak_ptr<Connection> connection = page_->_connection();
    event_ =
        page_->on("fileChooser", [signal = signal_, weak_page, connection](const Json& params) {
            auto page = weak_page.lock();
            auto alive = connection.lock();
            if (!page || !alive) {
                return;
            }
            auto element = alive->resolve<ElementHandle>(params.at("element"));
            signal->set(FileChooser{page, element, params.value("isMultiple", false)});
        });
    // Passes a crash or disposal of the page on to the signal, so that wait() need not run to its
    // timeout.
    gone_ = page_->on_gone(
        [signal = signal_](const std::exception_ptr& reason) { signal->fail(reason); });
}

FileChooserWaiter::~FileChooserWaiter() {
    event_.reset();
    gone_.reset();
    // The switch-off is posted without awaiting a reply, since a destructor cannot suspend, and is
    // skipped for a page already closed.
    if (--page_->file_chooser_waiters_ == 0 && !page_->is_closed()) {
        page_->_post("updateSubscription", Json{{"event", "fileChooser"}, {"enabled", false}});
    }
}

boost::asio::awaitable<FileChooser> FileChooserWaiter::wait(Timeout timeout) {
    // This reference lets the signal survive if the waiter is destroyed during the wait.
    auto signal = signal_;
    auto chooser = co_await signal->wait(deadline_after(timeout));
    if (!chooser) {
        throw timeout_error(timeout.count(), "a file chooser");
    }
    co_return std::move(*chooser);
}

}  // namespace pelivo::automation::driver
