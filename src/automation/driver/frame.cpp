/*
 * Mirrors one document of a page from the driver's events and sends the calls that act on it. The
 * creation data fills the address, name, load states and parent; later events keep the first three
 * current. wait_for_load_state looks at the recorded states before it listens for new ones. The
 * locators made here pair this frame with a selector text.
 */
#include "automation/driver/frame.h"

#include "automation/driver/page.h"
#include "automation/driver/selectors.h"
#include "automation/driver/serialize.h"

namespace pelivo::automation::driver {
namespace {

// A missing key or a value of another type gives an empty string instead of an exception.
std::string string_field(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Frame::_on_created() {
    const Json& init = initializer();
    url_ = string_field(init, "url");
    name_ = string_field(init, "name");
    if (auto states = init.find("loadStates"); states != init.end() && states->is_array()) {
        for (const auto& state : *states) {
            if (state.is_string()) {
                load_states_.insert(state.get<std::string>());
            }
        }
    }
    // The parent is kept as a weak pointer, so a child frame does not keep its parent alive.
    if (auto parent = init.find("parentFrame"); parent != init.end() && parent->is_object()) {
        parent_ = _resolve<Frame>(*parent);
    }
}

void Frame::_on_event(const std::string& method, const Json& params) {
    if (method == "navigated") {
        url_ = string_field(params, "url");
        name_ = string_field(params, "name");
        // A navigation that carries an error still updates the address and name above; only the
        // page's notification is left out.
        if (!params.contains("error")) {
            if (auto page = page_.lock()) {
                page->_frame_navigated(_self<Frame>());
            }
        }
    } else if (method == "loadstate") {
        // One event may carry both keys. The add is applied first, so a state named by both ends
        // up absent.
        if (auto add = params.find("add"); add != params.end() && add->is_string()) {
            load_states_.insert(add->get<std::string>());
        }
        if (auto remove = params.find("remove"); remove != params.end() && remove->is_string()) {
            load_states_.erase(remove->get<std::string>());
        }
    }
}

bool Frame::has_load_state(LoadState state) const {
    return load_states_.count(std::string(to_string(state))) > 0;
}

boost::asio::awaitable<std::optional<NavigationResponse>> Frame::navigate(std::string url,
                                                                          NavigateOptions options) {
    // Keeps the frame alive while the coroutine is suspended.
    auto self = shared_from_this();
    Json params = {{"url", std::move(url)}, {"waitUntil", to_string(options.wait_until)}};
    if (options.referer) {
        params["referer"] = *options.referer;
    }
    Json result = co_await _call("goto", std::move(params), options.timeout);
    // A reply without a response object is not a failure: the caller gets nullopt, while a refused
    // call throws from the co_await above.
    if (!result.contains("response") || !result["response"].is_object()) {
        co_return std::nullopt;
    }
    auto response = _resolve<RemoteObject>(result["response"]);
    const Json& init = response->initializer();
    NavigationResponse out;
    out.url = string_field(init, "url");
    // Without an integer status, out.status keeps its default.
    if (auto status = init.find("status"); status != init.end() && status->is_number_integer()) {
        out.status = status->get<int>();
    }
    co_return out;
}

boost::asio::awaitable<void> Frame::wait_for_load_state(LoadState state, Timeout timeout) {
    auto self = shared_from_this();
    // This check comes before the detached one, so a state already recorded ends the wait even on
    // a detached frame.
    if (has_load_state(state)) {
        co_return;
    }
    if (is_detached()) {
        std::rethrow_exception(target_closed("Frame was detached"));
    }
    // No co_await lies between the check above and the two subscriptions below, so the coroutine
    // cannot be suspended there and miss an event handled on the same loop. The handlers share
    // ownership of the signal.
    auto reached = std::make_shared<Signal<bool>>(_executor());
    std::string wanted(to_string(state));
    auto loaded = on("loadstate", [reached, wanted](const Json& params) {
        if (auto add = params.find("add"); add != params.end() && *add == wanted) {
            reached->set(true);
        }
    });
    // A frame that goes away fails the wait with its reason at once instead of letting it run to
    // the deadline.
    auto gone = on_gone([reached](const std::exception_ptr& reason) { reached->fail(reason); });
    auto done = co_await reached->wait(deadline_after(timeout));
    // An empty result means that the deadline passed before either handler fired.
    if (!done) {
        throw timeout_error(timeout.count(), "load state \"" + wanted + "\"");
    }
}

boost::asio::awaitable<Json> Frame::evaluate(std::string expression, std::optional<Json> arg) {
    auto self = shared_from_this();
    Json params = {{"expression", expression}, {"arg", serialize_argument(arg)}};
    Json result = co_await _call("evaluateExpression", std::move(params));
    // A reply without "value" is decoded as undefined.
    co_return parse_value(result.contains("value") ? result["value"] : Json{{"v", "undefined"}});
}

boost::asio::awaitable<std::string> Frame::title() {
    auto self = shared_from_this();
    Json result = co_await _call("title");
    co_return string_field(result, "value");
}

boost::asio::awaitable<std::string> Frame::content() {
    auto self = shared_from_this();
    Json result = co_await _call("content");
    co_return string_field(result, "value");
}

boost::asio::awaitable<void> Frame::set_content(std::string html, NavigateOptions options) {
    auto self = shared_from_this();
    Json params = {{"html", std::move(html)}, {"waitUntil", to_string(options.wait_until)}};
    co_await _call("setContent", std::move(params), options.timeout);
}

// The selector is used as written; the get_by_ calls below first turn their arguments into
// selector text.
Locator Frame::locator(std::string_view selector) {
    return Locator(_self<Frame>(), std::string(selector));
}

Locator Frame::get_by_role(std::string_view role, std::optional<std::string_view> name,
                           bool exact) {
    return Locator(_self<Frame>(), role_selector(role, name, exact));
}

Locator Frame::get_by_text(std::string_view text, bool exact) {
    return Locator(_self<Frame>(), text_selector(text, exact));
}

Locator Frame::get_by_label(std::string_view text, bool exact) {
    return Locator(_self<Frame>(), label_selector(text, exact));
}

}  // namespace pelivo::automation::driver
