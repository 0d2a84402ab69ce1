// Which session file a scrape browses with, and the scrapes that must end
// before a browser is started.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "automation/scraper/scraper.h"
#include "automation/support/test_loop.h"
#include "common/json.h"
#include "common/temp_home.h"
#include "state/paths.h"
#include "support/operator_texts.h"

namespace fs = std::filesystem;

namespace pelivo::automation::scraper {
namespace {

// One arrangement of account list and cookies folder, with the session file that must be picked
// from it.
struct ChoiceCase {
    const char* name;
    // Any JSON value is allowed here, so that a case can write a file that parses but is not a
    // list.
    std::optional<Json> accounts;       // accounts.json; nullopt: no file
    std::vector<std::string> files;     // created in cookies/
    std::optional<std::string> chosen;  // the file name expected, or none
    // A case that lists files must leave this true, as they are created inside that folder.
    bool cookies_dir = true;
};

// No cookie leaves the key out of the record, while "" writes an empty one. The lookup has to pass
// over both forms.
Json account(const char* platform, std::optional<std::string> cookie, int id) {
    Json record{
        {"platform_account_id", id}, {"name", "账号" + std::to_string(id)}, {"platform", platform}};
    if (cookie) {
        record["cookie"] = *cookie;
    }
    return record;
}

// The temporary home is built with the fixture, before the test body asks for a state path, so
// each case starts from an empty one.
class SessionChoice : public ::testing::TestWithParam<ChoiceCase> {
  protected:
    testing::TempHome home_;
};

TEST_P(SessionChoice, FindsTheFileAScrapeBrowsesWith) {
    const ChoiceCase& c = GetParam();
    if (c.cookies_dir) {
        fs::create_directories(state::cookies_dir());
    }
    for (const auto& name : c.files) {
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the lookup runs. Its content is the smallest session these tests use.
        std::ofstream(state::cookies_dir() / name) << "{\"cookies\": [], \"origins\": []}";
    }
    if (c.accounts) {
        common::write_json_file(state::accounts_path(), *c.accounts);
    }

    // Takes no arguments: what it picks depends only on the account file and the folder prepared
    // above.
    const auto found = _find_logged_in_cookie();

    if (c.chosen) {
        ASSERT_TRUE(found) << "expected " << *c.chosen;
        // The whole path is compared, so a file of the right name in another folder would not
        // pass.
        EXPECT_EQ(*found, state::cookies_dir() / *c.chosen);
    } else {
        EXPECT_FALSE(found) << found->string();
    }
}

// Accounts are tried in their order and the first whose session file exists wins. When none gives
// a file, a .json file in cookies/ is taken instead; notes.txt and xhs_1.bak show that other
// endings do not count.
INSTANTIATE_TEST_SUITE_P(
    Accounts, SessionChoice,
    ::testing::Values(
        ChoiceCase{"nothing_at_all", std::nullopt, {}, std::nullopt, false},
        ChoiceCase{
            "empty_folder", Json::array({account("xhs", "xhs_1.json", 1)}), {}, std::nullopt},
        ChoiceCase{"first_missing_second_present",
                   Json::array({account("xhs", "xhs_1.json", 1), account("xhs", "xhs_2.json", 2)}),
                   {"xhs_2.json"},
                   "xhs_2.json"},
        // The platform does not matter: a Douyin login opens the main site as well as any.
        ChoiceCase{
            "douyin_first",
            Json::array({account("douyin", "douyin_7.json", 7), account("xhs", "xhs_1.json", 1)}),
            {"douyin_7.json", "xhs_1.json"},
            "douyin_7.json"},
        ChoiceCase{"account_without_cookie_passed_over",
                   Json::array({account("xhs", std::nullopt, 1), account("xhs", "", 2),
                                account("xhs", "xhs_3.json", 3)}),
                   {"xhs_3.json"},
                   "xhs_3.json"},
        // A record may only name a file inside cookies/: the scrape writes it back.
        ChoiceCase{
            "name_leaving_the_folder_passed_over",
            Json::array({account("xhs", "../accounts.json", 1), account("xhs", "xhs_2.json", 2)}),
            {"xhs_2.json"},
            "xhs_2.json"},
        ChoiceCase{"no_account_but_a_session_file",
                   Json::array(),
                   {"notes.txt", "xhs_9.json"},
                   "xhs_9.json"},
        ChoiceCase{"unreadable_accounts_file", Json("not a list"), {"xhs_5.json"}, "xhs_5.json"},
        ChoiceCase{"only_other_files",
                   Json::array({account("xhs", "xhs_1.json", 1)}),
                   {"xhs_1.bak"},
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A scrape without a usable session file ends with the operator's text and
// starts nothing: the driver is pointed at a node that does not exist, so a
// start would fail the scrape with a thrown error instead.
class ScrapeWithoutSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PELIVO_NODE", "/nonexistent/node", 1);
        // The folder exists but is empty, so the tests are about missing files and not about a
        // missing folder.
        fs::create_directories(state::cookies_dir());
    }
    // The environment belongs to the whole process; left set, the broken node path would reach
    // tests that run later.
    void TearDown() override { ::unsetenv("PELIVO_NODE"); }

    // A nullopt path leaves the choice to the scraper, and a given one is handed over as it is.
    // Messages are collected through a reference as "status text", which works because run_on
    // returns before the caller's vector goes away.
    ScrapeResult scrape(std::optional<fs::path> cookie_path, std::vector<std::string>& messages) {
        MessageFn record = [&messages](const std::string& status, const std::string& text) {
            messages.push_back(status + " " + text);
        };
        boost::asio::io_context io;
        return testing::run_on(io, scrape_competitor("http://www.sim.localhost:1/user/profile/u1",
                                                     record, std::move(cookie_path)));
    }

    testing::TempHome home_;
};

TEST_F(ScrapeWithoutSession, NoSessionFileAnywhereEndsBeforeTheBrowser) {
    // The account names a session file that is not created, so both the account lookup and the
    // search of the folder come up empty.
    common::write_json_file(state::accounts_path(), Json::array({account("xhs", "xhs_1.json", 1)}));
    std::vector<std::string> messages;

    const ScrapeResult result = scrape(std::nullopt, messages);

    EXPECT_EQ(result.error, test::texts::SCRAPE_NO_SESSION);
    EXPECT_TRUE(result.notes.empty());
    // Not even the opening "waiting" message is sent, so the session is looked for before the
    // operator is told anything.
    EXPECT_TRUE(messages.empty());
}

// The missing file is named by the caller this time, and the operator still reads the same text as
// after a failed lookup.
TEST_F(ScrapeWithoutSession, AGivenSessionFileThatIsMissingEndsTheSameWay) {
    std::vector<std::string> messages;

    const ScrapeResult result = scrape(state::cookies_dir() / "xhs_404.json", messages);

    EXPECT_EQ(result.error, test::texts::SCRAPE_NO_SESSION);
    EXPECT_TRUE(messages.empty());
}

// The file exists, so it is not reported as a missing session but fails when its content is read.
// An exception leaving run_on would fail the test by itself.
TEST_F(ScrapeWithoutSession, ASessionFileThatIsNoSessionEndsWithAnErrorNotAThrow) {
    const fs::path file = state::cookies_dir() / "xhs_1.json";
    std::ofstream(file) << "not json";
    std::vector<std::string> messages;

    const ScrapeResult result = scrape(file, messages);

    EXPECT_FALSE(result.error.empty());
    // The exact wording is left open; it only has to differ from the text for a missing session.
    EXPECT_NE(result.error, test::texts::SCRAPE_NO_SESSION);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace pelivo::automation::scraper
