/*
 * Sends the driver calls that act on one page object held by reference. The awaited calls hold a
 * shared pointer to the handle until the reply is in, while dispose() only posts its message and
 * returns.
 */
#include "automation/driver/element_handle.h"

#include "automation/driver/serialize.h"
#include "common/path_text.h"

namespace pelivo::automation::driver {

Json absolute_paths(const std::vector<std::filesystem::path>& files) {
    Json paths = Json::array();
    for (const auto& file : files) {
        // absolute() starts from this process's current directory; lexically_normal() then works
        // on the text alone, so "/work/a/../b.txt" becomes "/work/b.txt".
        paths.push_back(common::path_to_utf8(std::filesystem::absolute(file).lexically_normal()));
    }
    return paths;
}

boost::asio::awaitable<Json> ElementHandle::evaluate(std::string expression,
                                                     std::optional<Json> arg) {
    auto self = shared_from_this();
    Json params = {{"expression", expression}, {"arg", serialize_argument(arg)}};
    Json result = co_await _call("evaluateExpression", std::move(params));
    // A reply without "value" is decoded as undefined, taking the same path through parse_value as
    // a real result.
    co_return parse_value(result.contains("value") ? result["value"] : Json{{"v", "undefined"}});
}

boost::asio::awaitable<void> ElementHandle::set_input_files(
    std::vector<std::filesystem::path> files, Timeout timeout) {
    auto self = shared_from_this();
    Json params = {{"localPaths", absolute_paths(files)}};
    co_await _call("setInputFiles", std::move(params), timeout);
}

boost::asio::awaitable<void> ElementHandle::scroll_into_view_if_needed(Timeout timeout) {
    auto self = shared_from_this();
    co_await _call("scrollIntoViewIfNeeded", Json::object(), timeout);
}

void ElementHandle::dispose() {
    _post("dispose");
}

}  // namespace pelivo::automation::driver
