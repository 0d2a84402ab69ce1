/*
 * Checks the account list kept in accounts.json: reading it, finding a record by platform id,
 * turning a record into its session file's path, and changing the list through update_accounts.
 * The functions that read or write the list take no folder, so a test that uses them declares its
 * TempHome first and keeps it until the end. Raw text is put in place with write_file_atomic where
 * the shape of the file matters, and read back with read_file where its bytes do. Reading is
 * lenient and updating is strict: a cut-off file loads as an empty list but makes an update throw.
 */
#include "state/accounts.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/temp_home.h"

namespace pelivo::state {
namespace {

using common::read_file;
using common::write_file_atomic;

// The default platform is added to the loaded copy only. The last check compares bytes, so even an
// equivalent rewrite in another layout would fail it.
TEST(Accounts, LoadFillsMissingPlatformInMemoryOnly) {
    testing::TempHome home;
    const std::string content =
        R"([{"platform_account_id": 7, "name": "小号", "cookie": "xhs_7.json"}])";
    write_file_atomic(home / "accounts.json", content);
    Json accounts = load_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["platform"], "xhs");
    EXPECT_EQ(read_file(home / "accounts.json"), content);
}

TEST(Accounts, DamagedOrWrongShapeReadsEmpty) {
    testing::TempHome home;
    EXPECT_TRUE(load_accounts().empty());  // missing
    // Valid JSON of the wrong shape (an object, an array of numbers) gives the same empty list as
    // text that does not parse.
    for (const char* content : {"{\"a\": 1}", "[1, 2]", "[{\"a\": 1}", ""}) {
        write_file_atomic(home / "accounts.json", content);
        EXPECT_TRUE(load_accounts().empty()) << content;
    }
}

TEST(Accounts, SaveKeepsRecordKeyOrderAndExtraKeys) {
    testing::TempHome home;
    Json accounts = Json::array();
    Json record = Json::object();
    record["platform_account_id"] = 12;
    record["name"] = "甜品店";
    record["platform"] = "douyin";
    record["cookie"] = "douyin_12.json";
    record["note"] = "extra";
    accounts.push_back(record);
    save_accounts(accounts);
    // Keys come out in the order they were inserted, the unknown "note" included, with Chinese
    // text unescaped and no newline after the last bracket.
    EXPECT_EQ(read_file(home / "accounts.json"),
              "[\n  {\n    \"platform_account_id\": 12,\n    \"name\": \"甜品店\",\n    "
              "\"platform\": \"douyin\",\n"
              "    \"cookie\": \"douyin_12.json\",\n    \"note\": \"extra\"\n  }\n]");
}

TEST(Accounts, FindByPlatformIdComparesWholeNumbers) {
    testing::TempHome home;
    write_file_atomic(home / "accounts.json", R"([
        {"name": "no id"},
        {"platform_account_id": null, "name": "null id"},
        {"platform_account_id": "12", "name": "text id", "platform": "douyin"},
        {"platform_account_id": 12, "name": "later", "platform": "xhs"},
        {"platform_account_id": 30, "name": "thirty"}])");
    // The text "12" equals the number 12, and the first match in file order wins, so the second
    // record with id 12 is not the one returned.
    auto found = find_account_by_platform_id(12);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["name"], "text id");
    // A record without an id, absent or null, is not account 0.
    EXPECT_FALSE(find_account_by_platform_id(0));
    EXPECT_FALSE(find_account_by_platform_id(99));
    write_file_atomic(
        home / "accounts.json",
        R"([{"platform_account_id": null}, {"platform_account_id": 0, "name": "zero"}])");
    // Zero is an ordinary id: the null record before it is passed over, not read as 0.
    EXPECT_EQ((*find_account_by_platform_id(0))["name"], "zero");

    // An id that is neither missing nor a whole number makes the lookup throw instead of being
    // skipped like null.
    write_file_atomic(home / "accounts.json", R"([{"platform_account_id": "x1"}])");
    EXPECT_THROW(find_account_by_platform_id(1), Error);
}

// Only one plain file name gives a path. Dot names, absolute paths, an embedded NUL and separators
// of either style give none; the backslash is refused even where the system allows it in a name.
TEST(Accounts, ARecordNamesOnlyABareFileInsideCookies) {
    const std::filesystem::path cookies = "/app/cookies";
    const struct {
        const char* record;
        const char* file;  // the file's name in `cookies`; empty: none
    } cases[] = {
        {R"({"cookie": "xhs_7.json"})", "xhs_7.json"},
        {R"({"cookie": "小红书_7.json"})", "小红书_7.json"},
        {R"({})", ""},
        {R"({"cookie": ""})", ""},
        {R"({"cookie": "."})", ""},
        {R"({"cookie": ".."})", ""},
        {R"({"cookie": "../config.json"})", ""},
        {R"({"cookie": "sub/xhs.json"})", ""},
        {R"({"cookie": "..\\config.json"})", ""},
        {R"({"cookie": "/etc/passwd"})", ""},
        {R"({"cookie": "xhs\u0000.json"})", ""},
    };
    for (const auto& c : cases) {
        const auto file = session_file_of(Json::parse(c.record), cookies);
        if (*c.file == '\0') {
            EXPECT_FALSE(file) << c.record;
        } else {
            ASSERT_TRUE(file) << c.record;
            EXPECT_EQ(common::path_to_utf8(*file),
                      common::path_to_utf8(cookies / common::utf8_to_path(c.file)))
                << c.record;
        }
    }
}

TEST(Accounts, ConcurrentRewritesLoseNoChange) {
    testing::TempHome home;
    auto writer = [](int base) {
        for (int i = 0; i < 1000; ++i) {
            // Each update must read, change and write the list as one step. If both threads
            // started from the same list, the later write would drop the other's record. The ids,
            // 0 to 999 and 100000 to 100999, do not overlap, so 2000 records mean that no append
            // was lost.
            update_accounts([&](Json& list) {
                list.push_back(Json::object({{"platform_account_id", base + i}, {"name", "n"}}));
            });
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 100000);
    a.join();
    b.join();
    EXPECT_EQ(load_accounts().size(), 2000u);
}

TEST(Accounts, DamagedFileIsNeverOverwrittenByAnUpdate) {
    testing::TempHome home;
    const std::string damaged = R"([{"platform_account_id": 1, "name": "a"}, )";
    write_file_atomic(home / "accounts.json", damaged);
    bool called = false;
    // The failure has to come before the callback runs; a callback handed an empty list here would
    // lead to the damaged records being replaced.
    EXPECT_THROW(update_accounts([&](Json&) { called = true; }), AccountsFileError);
    EXPECT_FALSE(called);
    EXPECT_EQ(read_file(home / "accounts.json"), damaged);
}

TEST(Accounts, UpdateStartsFromNothingAndAbandonsOnThrow) {
    testing::TempHome home;
    update_accounts([](Json& list) { list.push_back(Json::object({{"platform_account_id", 1}})); });
    // The callback empties its list before it throws, yet one record remains: changes reach the
    // file only once the callback has returned.
    EXPECT_THROW(update_accounts([](Json& list) {
                     list.clear();
                     throw Error("changed my mind");
                 }),
                 Error);
    EXPECT_EQ(load_accounts().size(), 1u);
}

}  // namespace
}  // namespace pelivo::state
