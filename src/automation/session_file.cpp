/*
 * Turns a session file into checked JSON for callers and has a browser context write one back;
 * loading throws on a bad file, while the cookie reader returns nothing.
 */
#include "automation/session_file.h"

#include "automation/driver/browser_context.h"
#include "common/error.h"
#include "common/path_text.h"

namespace pelivo::automation {

Json load_session_state(const std::filesystem::path& path) {
    auto document = common::read_json_file(path);
    if (!document || !document->is_object()) {
        throw pelivo::Error("会话文件无法读取: " +
                            common::path_to_utf8(std::filesystem::path(path).make_preferred()));
    }
    // The conditional yields a temporary copy, or null for an absent key, and the reference keeps
    // it alive until the function returns.
    const Json& cookies = document->contains("cookies") ? (*document)["cookies"] : Json();
    const Json& origins = document->contains("origins") ? (*document)["origins"] : Json();
    // Absent or null passes, so {"cookies": null} loads but {"cookies": {}} throws.
    if ((!cookies.is_null() && !cookies.is_array()) ||
        (!origins.is_null() && !origins.is_array())) {
        throw pelivo::Error("会话文件格式不符: " +
                            common::path_to_utf8(std::filesystem::path(path).make_preferred()));
    }
    return *document;
}

std::optional<Json> read_session_cookies(const std::filesystem::path& path) {
    auto document = common::read_json_file(path);
    // Stricter than loading: null cookies give nullopt here, while an empty array comes back as an
    // empty list.
    if (!document || !document->is_object() || !document->contains("cookies") ||
        !(*document)["cookies"].is_array()) {
        return std::nullopt;
    }
    return (*document)["cookies"];
}

boost::asio::awaitable<void> save_session(std::shared_ptr<driver::BrowserContext> context,
                                          std::filesystem::path path) {
    co_await context->save_storage_state(std::move(path));
}

}  // namespace pelivo::automation
