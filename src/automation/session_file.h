#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

// Session files: a platform account's login carried from one job to the
// next, in the driver's storage-state form ({cookies: [...], origins:
// [{origin, localStorage}]}). The program itself reads only the cookies'
// name, value and domain; the rest is the driver's business and passes
// through unchanged.
namespace pelivo::automation {

namespace driver {
class BrowserContext;
}

// The whole document, for a new context's storage state. Throws
// pelivo::Error naming the file when it cannot be read or is not a state.
Json load_session_state(const std::filesystem::path& path);

// Only the `cookies` list, entries unchanged (for adding to the persistent
// profile); nullopt when the file cannot be read or parsed.
std::optional<Json> read_session_cookies(const std::filesystem::path& path);

// The context's whole state (or the persistent profile's) written to `path`:
// replaced whole and atomically, readable and writable by the current user alone.
boost::asio::awaitable<void> save_session(std::shared_ptr<driver::BrowserContext> context,
                                          std::filesystem::path path);

}  // namespace pelivo::automation
