/*
 * Keeps the account list in one JSON file and looks records up by id or session file. Plain reads
 * go through load_accounts, which treats a bad file as empty; edits go through update_accounts,
 * which refuses a bad file so that it is not overwritten with an almost empty list. Both write
 * paths hold g_accounts_mutex around write_accounts.
 */
#include "state/accounts.h"

#include <filesystem>
#include <mutex>

#include "common/path_text.h"
#include "state/paths.h"

namespace pelivo::state {
namespace {

// Serialises every writer of accounts.json within the process.
std::mutex g_accounts_mutex;

// An empty array passes; one entry that is not an object makes the whole document count as
// damaged.
bool is_list_of_records(const Json& document) {
    if (!document.is_array()) {
        return false;
    }
    for (const auto& record : document) {
        if (!record.is_object()) {
            return false;
        }
    }
    return true;
}

// Call with g_accounts_mutex held; it does not lock for itself.
void write_accounts(const Json& accounts) {
    _ensure_dirs();
    common::write_json_file(accounts_path(), accounts);
}

}  // namespace

Json load_accounts() {
    auto document = common::read_json_file(accounts_path());
    if (!document || !is_list_of_records(*document)) {
        return Json::array();
    }
    for (auto& record : *document) {
        if (!record.contains("platform")) {
            record["platform"] = "xhs";
        }
    }
    return std::move(*document);
}

void save_accounts(const Json& accounts) {
    std::lock_guard lock(g_accounts_mutex);
    write_accounts(accounts);
}

std::optional<std::int64_t> account_id_of(const Json& record) {
    auto it = record.find("platform_account_id");
    if (it == record.end() || it->is_null()) {
        return std::nullopt;
    }
    auto number = common::as_whole_number(*it);
    if (!number) {
        throw Error("账号记录的 platform_account_id 无效：" + it->dump());
    }
    return number;
}

// Comparing an empty optional with a number gives false, so a record without an id does not match
// 0. The catch absorbs the error account_id_of throws for a malformed id, which would otherwise
// end the program under noexcept.
bool has_account_id(const Json& record, std::int64_t id) noexcept {
    try {
        return account_id_of(record) == id;
    } catch (...) {
        return false;
    }
}

// Records are checked in file order, so a malformed id throws only if it comes before the match.
std::optional<Json> find_account_by_platform_id(std::int64_t id) {
    for (const auto& record : load_accounts()) {
        if (account_id_of(record) == id) {
            return record;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> session_file_of(const Json& record,
                                                     const std::filesystem::path& cookies) {
    const std::string name = common::text_or(record, "cookie");
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return cookies / common::utf8_to_path(name);
}

std::optional<std::filesystem::path> session_file_of(const Json& record) {
    return session_file_of(record, cookies_dir());
}

// The mutex is not recursive: `change` must not call save_accounts or update_accounts. If it
// throws, the write is skipped and the lock released.
void update_accounts(const std::function<void(Json& accounts)>& change) {
    std::lock_guard lock(g_accounts_mutex);
    Json accounts = Json::array();
    const auto path = accounts_path();
    // Existence is tested first because a failed read alone would not tell a missing file, which
    // starts an empty list, from a damaged one.
    if (std::filesystem::exists(path)) {
        auto document = common::read_json_file(path);
        if (!document || !is_list_of_records(*document)) {
            throw AccountsFileError("账号列表文件 accounts.json 已损坏，未做修改");
        }
        accounts = std::move(*document);
    }
    change(accounts);
    write_accounts(accounts);
}

}  // namespace pelivo::state
