// Which session file a scrape browses with.
#include <string>
#include <system_error>

#include "automation/scraper/scraper.h"
#include "common/json.h"
#include "common/path_text.h"
#include "state/accounts.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::automation::scraper {
namespace {

fs::path utf8_path(const std::string& text) {
    return common::utf8_to_path(text);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The session file an account record names: only a plain file name inside
// cookies/ is taken, since the scrape writes the session back to it.
std::optional<fs::path> named_session_file(const Json& record) {
    const std::string name = common::text_or(record, "cookie");
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return state::cookies_dir() / utf8_path(name);
}

}  // namespace

std::optional<fs::path> _find_logged_in_cookie() {
    // Any platform will do: the session is only a way into the main site.
    const Json accounts = state::load_accounts();
    for (const auto& record : accounts) {
        if (auto file = named_session_file(record); file && is_file(*file)) {
            return file;
        }
    }
    // A session file that no record names any more still carries a login.
    std::error_code ec;
    for (fs::directory_iterator it(state::cookies_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& entry = it->path();
        if (entry.filename().u8string().ends_with(u8".json") && is_file(entry)) {
            return entry;
        }
    }
    return std::nullopt;
}

}  // namespace pelivo::automation::scraper
