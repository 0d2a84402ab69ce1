#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "common/json.h"

// The bound platform accounts, kept in accounts.json as an array of records
// {platform_account_id, name, platform, cookie, ...}; unknown keys are kept.
//
// Thread safety: account binding (worker thread) and account deletion (UI
// thread) both rewrite the file; they go through `update_accounts`, which
// holds one process-wide lock across read, change and write.
namespace pelivo::state {

// The file exists but cannot be read as a list of records.
class AccountsFileError : public Error {
  public:
    using Error::Error;
};

// The records in file order, each with `platform` ("xhs" when absent, in the
// returned list only). Empty when the file is missing or damaged; never fails.
Json load_accounts();

// Writes the whole list atomically. Throws when it cannot.
void save_accounts(const Json& accounts);

// The id `record` carries: its `platform_account_id` as a whole number or its
// decimal text. nullopt when absent or null: such a record is no account's
// and matches no id, 0 included. Throws pelivo::Error for any other value.
std::optional<std::int64_t> account_id_of(const Json& record);

// True when `record` carries `id` (account_id_of); a record whose id is
// malformed carries none. The rule by which lookups and rebinding find an
// account.
bool has_account_id(const Json& record, std::int64_t id) noexcept;

// The first record whose `platform_account_id` equals `id` as a whole number;
// the platform is not compared. A record whose id is absent or null has none
// and matches no id, 0 included. Throws pelivo::Error for a record whose id is
// neither a whole number nor its decimal text.
std::optional<Json> find_account_by_platform_id(std::int64_t id);

// The session file `record` names in its `cookie`: a bare file name inside
// `cookies`. A name that is empty, "." or "..", or holds a path separator or
// a NUL names none, so that no record can make a reader or a writer of
// sessions use a file elsewhere. The file need not exist.
std::optional<std::filesystem::path> session_file_of(const Json& record,
                                                     const std::filesystem::path& cookies);
// The same inside the application's cookies/.
std::optional<std::filesystem::path> session_file_of(const Json& record);

// Reads the list, lets `change` edit it and writes it back, under the lock.
// A missing file reads as an empty list; a damaged one throws
// AccountsFileError and is left untouched. `change` may throw to abandon.
void update_accounts(const std::function<void(Json& accounts)>& change);

}  // namespace pelivo::state
