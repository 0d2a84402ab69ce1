/*
 * Turns a frame and a selector text into driver calls on that frame. Chaining methods only build a
 * new selector text and send nothing; the element is looked up when an operation runs. Most
 * operations pass a copy of the locator to a coroutine that builds the parameters and sends one
 * call through LocatorCalls::call. evaluate and scroll_into_view go through with_element instead,
 * which fetches a handle, uses it and disposes of it.
 */
#include "automation/driver/locator.h"

#include "automation/driver/element_handle.h"
#include "automation/driver/frame.h"
#include "automation/driver/selectors.h"
#include "automation/driver/serialize.h"

// Each operation copies the locator into its coroutine first: the awaitable
// may outlive the expression that made the locator.
namespace pelivo::automation::driver {
namespace {

// Keeps "no value" apart from an empty text: a missing or null "value" gives nullopt, while ""
// gives an empty string.
std::optional<std::string> optional_string(const Json& result) {
    auto it = result.find("value");
    if (it == result.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// Frame calls go through this friend of Frame.
struct LocatorCalls {
    // The frame is taken by value, so this coroutine keeps it alive until the reply is in.
    static boost::asio::awaitable<Json> call(std::shared_ptr<Frame> frame, std::string method,
                                             Json params, Timeout timeout) {
        co_return co_await frame->_call(std::move(method), std::move(params), timeout);
    }

    // Finds the one element, runs `use` on its handle, lets the handle go.
    template <typename Use>
    static boost::asio::awaitable<Json> with_element(Locator locator, Timeout timeout, Use use) {
        // "attached" asks only that the element be in the document, not that it be visible.
        Json params = {{"selector", locator.selector()}, {"strict", true}, {"state", "attached"}};
        Json result = co_await call(locator.frame(), "waitForSelector", std::move(params), timeout);
        // Nothing has to be released on this path, since no handle has been resolved yet.
        if (!result.contains("element")) {
            throw DriverError("浏览器驱动没有返回元素: " + locator.selector());
        }
        auto element = locator.frame()->template _resolve<ElementHandle>(result["element"]);
        // The failure is set aside so that the handle is disposed of whether `use` returns or
        // throws. A cancelled wait arrives as an exception too and takes the same path.
        std::exception_ptr failure;
        Json value;
        try {
            value = co_await use(element);
        } catch (...) {
            failure = std::current_exception();
        }
        // Only posts a message, so it delays neither the result nor the rethrow. It must come
        // after `use` has finished, because the page may forget the object from here on.
        element->dispose();
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return value;
    }
};

Locator::Locator(std::shared_ptr<Frame> frame, std::string selector)
    : frame_(std::move(frame)), selector_(std::move(selector)) {}

// Leaves this locator unchanged; the new one shares its frame and carries the longer selector.
Locator Locator::locator(std::string_view selector) const {
    return Locator(frame_, chain_selector(selector_, selector));
}

Locator Locator::first() const {
    return locator("nth=0");
}
// -1 counts from the end, so this picks the last match without knowing how many there are.
Locator Locator::last() const {
    return locator("nth=-1");
}
// Counts from zero: nth(2) appends "nth=2" and picks the third match.
Locator Locator::nth(int index) const {
    return locator("nth=" + std::to_string(index));
}

Locator Locator::get_by_role(std::string_view role, std::optional<std::string_view> name,
                             bool exact) const {
    return locator(role_selector(role, name, exact));
}

Locator Locator::get_by_text(std::string_view text, bool exact) const {
    return locator(text_selector(text, exact));
}

Locator Locator::get_by_label(std::string_view text, bool exact) const {
    return locator(label_selector(text, exact));
}

// Only the selector text of `other` is used. The result searches this locator's frame, so both
// should come from the same one.
Locator Locator::or_(const Locator& other) const {
    return Locator(frame_, or_selector(selector_, other.selector_));
}

namespace {

boost::asio::awaitable<int> count_of(Locator self) {
    // Not strict, unlike the other calls here, because several matches are a normal answer to a
    // count. A reply without an integer counts as 0.
    Json params = {{"selector", self.selector()}};
    Json result =
        co_await LocatorCalls::call(self.frame(), "queryCount", std::move(params), NO_TIMEOUT);
    co_return result.contains("value") && result["value"].is_number_integer()
        ? result["value"].get<int>()
        : 0;
}

boost::asio::awaitable<bool> visible(Locator self) {
    // Asks for the state as it is now; wait_state is the call that waits. Anything but a boolean
    // true in the reply reads as not visible.
    Json params = {{"selector", self.selector()}, {"strict", true}};
    Json result =
        co_await LocatorCalls::call(self.frame(), "isVisible", std::move(params), NO_TIMEOUT);
    co_return result.contains("value") && result["value"].is_boolean() &&
        result["value"].get<bool>();
}

boost::asio::awaitable<void> wait_state(Locator self, ElementState state, Timeout timeout) {
    // The same driver call as in with_element, but omitReturnValue asks for no handle back, so
    // there is none to dispose of.
    Json params = {{"selector", self.selector()},
                   {"strict", true},
                   {"state", to_string(state)},
                   {"omitReturnValue", true}};
    co_await LocatorCalls::call(self.frame(), "waitForSelector", std::move(params), timeout);
}

boost::asio::awaitable<void> click_on(Locator self, ClickOptions options) {
    Json params = {{"selector", self.selector()}, {"strict", true}};
    // `force` and `clickCount` are sent only when they differ from a plain single click; a double
    // click sends clickCount 2.
    if (options.force) {
        params["force"] = true;
    }
    if (options.click_count != 1) {
        params["clickCount"] = options.click_count;
    }
    co_await LocatorCalls::call(self.frame(), "click", std::move(params), options.timeout);
}

boost::asio::awaitable<void> dispatch_on(Locator self, std::string type, Json event_init,
                                         Timeout timeout) {
    // The event's fields become a value inside the page, so they are encoded like an argument of
    // evaluate, while the type goes as plain text.
    Json params = {{"selector", self.selector()},
                   {"type", std::move(type)},
                   {"eventInit", serialize_argument(event_init)},
                   {"strict", true}};
    co_await LocatorCalls::call(self.frame(), "dispatchEvent", std::move(params), timeout);
}

boost::asio::awaitable<std::optional<std::string>> text_of(Locator self, Timeout timeout) {
    Json params = {{"selector", self.selector()}, {"strict", true}};
    Json result =
        co_await LocatorCalls::call(self.frame(), "textContent", std::move(params), timeout);
    co_return optional_string(result);
}

boost::asio::awaitable<std::optional<std::string>> attribute_of(Locator self, std::string name,
                                                                Timeout timeout) {
    Json params = {{"selector", self.selector()}, {"name", std::move(name)}, {"strict", true}};
    Json result =
        co_await LocatorCalls::call(self.frame(), "getAttribute", std::move(params), timeout);
    co_return optional_string(result);
}

boost::asio::awaitable<Json> evaluate_on(Locator self, std::string expression,
                                         std::optional<Json> arg, Timeout timeout) {
    // Named, not a temporary: g++ 12 destroys a lambda temporary inside co_await twice.
    auto use = [expression,
                arg](std::shared_ptr<ElementHandle> element) -> boost::asio::awaitable<Json> {
        // `element` is a by-value parameter of this coroutine, which keeps the handle object alive
        // until the evaluation ends.
        co_return co_await element->evaluate(expression, arg);
    };
    // The captures live in the lambda object, not in the coroutine it starts. Moving `use` into
    // with_element keeps them alive until that coroutine has finished. The timeout covers finding
    // the element; the evaluation is not given it.
    co_return co_await LocatorCalls::with_element(std::move(self), timeout, std::move(use));
}

boost::asio::awaitable<void> scroll_to(Locator self, Timeout timeout) {
    // The timeout applies to the search and again to the scroll, so a limit of 5000 ms can add up
    // to about 10000 ms in all.
    auto use = [timeout](std::shared_ptr<ElementHandle> element) -> boost::asio::awaitable<Json> {
        co_await element->scroll_into_view_if_needed(timeout);
        // with_element expects a Json result, so an empty one is returned and then ignored.
        co_return Json();
    };
    co_await LocatorCalls::with_element(std::move(self), timeout, std::move(use));
}

boost::asio::awaitable<void> files_into(Locator self, std::vector<std::filesystem::path> files,
                                        Timeout timeout) {
    // The driver call takes a selector directly, so no handle is fetched. The paths are made
    // absolute because a relative one could mean something else in the driver's own process.
    Json params = {
        {"selector", self.selector()}, {"strict", true}, {"localPaths", absolute_paths(files)}};
    co_await LocatorCalls::call(self.frame(), "setInputFiles", std::move(params), timeout);
}

}  // namespace

boost::asio::awaitable<int> Locator::count() const {
    // This method and those below are plain functions, not coroutines: *this is copied into the
    // helper's parameter during the call, before anything is awaited. Turned into a coroutine,
    // such a method would hold only a pointer to a locator that may be gone when it resumes.
    return count_of(*this);
}
boost::asio::awaitable<bool> Locator::is_visible() const {
    return visible(*this);
}
boost::asio::awaitable<void> Locator::wait_for(ElementState state, Timeout timeout) const {
    return wait_state(*this, state, timeout);
}
boost::asio::awaitable<void> Locator::wait_attached(Timeout timeout) const {
    // An element that is present but hidden satisfies this wait.
    return wait_state(*this, ElementState::Attached, timeout);
}
boost::asio::awaitable<void> Locator::click(ClickOptions options) const {
    return click_on(*this, options);
}
boost::asio::awaitable<void> Locator::dispatch_event(std::string type, Json event_init,
                                                     Timeout timeout) const {
    return dispatch_on(*this, std::move(type), std::move(event_init), timeout);
}
boost::asio::awaitable<void> Locator::dispatch_click(Timeout timeout) const {
    // Fires the DOM event at the element directly, whereas click() has the driver carry out a
    // mouse click.
    return dispatch_on(*this, "click", Json::object(), timeout);
}
boost::asio::awaitable<std::optional<std::string>> Locator::text_content(Timeout timeout) const {
    return text_of(*this, timeout);
}
boost::asio::awaitable<std::optional<std::string>> Locator::get_attribute(std::string name,
                                                                          Timeout timeout) const {
    return attribute_of(*this, std::move(name), timeout);
}
boost::asio::awaitable<Json> Locator::evaluate(std::string expression, std::optional<Json> arg,
                                               Timeout timeout) const {
    return evaluate_on(*this, std::move(expression), std::move(arg), timeout);
}
boost::asio::awaitable<void> Locator::scroll_into_view(Timeout timeout) const {
    return scroll_to(*this, timeout);
}
boost::asio::awaitable<void> Locator::set_input_files(std::vector<std::filesystem::path> files,
                                                      Timeout timeout) const {
    return files_into(*this, std::move(files), timeout);
}

}  // namespace pelivo::automation::driver
