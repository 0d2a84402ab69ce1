// Whole scrapes in a real, headless Chromium against pelivo-sim's profile
// pages, and their reports to the sim's back-end.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "automation/driver/driver_process.h"
#include "automation/scraper/scraper.h"
#include "automation/support/test_loop.h"
#include "common/json.h"
#include "common/pause.h"
#include "common/temp_home.h"
#include "common/text.h"
#include "net/api.h"
#include "state/paths.h"
#include "state/platforms.h"
#include "support/operator_texts.h"
#include "support/processes.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelivo::automation::scraper {
namespace {

using Message = std::pair<std::string, std::string>;
using Messages = std::vector<Message>;

// The sim's log gives this cookie back to the tests as a yes or no, so the text of the value is
// not compared with anything.
const std::string WEB_SESSION = "040069b5f1c2d3e4a5b6c7d8e9f0a1b2";

// The number counts entries, not notes: two notes with a cover link and a title link each end with
// found(4).
std::string found(std::size_t n) {
    return test::texts::SCRAPE_FOUND_BEFORE + std::to_string(n) + test::texts::SCRAPE_FOUND_AFTER;
}

// `times` counts copies of the unit, not bytes: repeat("长", 70) is 70 characters but 210 bytes of
// UTF-8.
std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

// Every process this binary started (driver, browser) has ended.
void expect_no_process_left() {
    // ADD_FAILURE does not stop the test, so each leftover process is named, not just the first.
    for (int pid : test::processes_left()) {
        ADD_FAILURE() << "process " << pid << " outlived the scrape";
    }
}

// Gives each test a temporary home with one account and its session file. A test puts a profile
// into the sim, scrapes it, then compares the result, the messages and the session file with what
// was there before.
class ScrapeTest : public test::SimTest {
  protected:
    // The environment is filled before the origins are reset, so that origins looked up after the
    // reset can come from the sim. The last argument of setenv lets the sim's values replace ones
    // already set.
    static void SetUpTestSuite() {
        for (const auto& [name, value] : sim().origin_env()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        state::reset_origins_for_testing();
        // A pause scaled by this factor takes a twentieth of its time, so 2 s become 100 ms.
        // Delays inside the sim are set by each profile and stay as given.
        common::set_time_scale_for_testing(0.05);
    }

    // The home is made before the state paths are asked for, so that the folder, the session and
    // the account list land in it and not in the real home.
    void SetUp() override {
        test::SimTest::SetUp();
        home_ = std::make_unique<testing::TempHome>();
        fs::create_directories(state::cookies_dir());
        // The account record below must name this same file. scrape() passes no session path, so
        // the scraper has to find the file by itself.
        session_file_ = state::cookies_dir() / "xhs_1.json";
        write_session(true);
        common::write_json_file(state::accounts_path(),
                                Json::array({Json{{"platform_account_id", 1},
                                                  {"name", "我的账号"},
                                                  {"platform", "xhs"},
                                                  {"cookie", "xhs_1.json"}}}));
        // The token belongs to this test's client; ReportOutcome takes it over for a second client
        // with another address.
        api_ = std::make_shared<const net::ApiClient>(sim().base_url(), sim().create_token("测试"));
    }
    void TearDown() override { home_.reset(); }

    // The account's session: a main-site login, or an empty state.
    void write_session(bool with_web_session) {
        // Without the login the list stays an empty array, so the file is still a well-formed
        // session and the scrape goes on to the browser.
        Json cookies = Json::array();
        if (with_web_session) {
            cookies.push_back(Json{{"name", "web_session"},
                                   {"value", WEB_SESSION},
                                   {"domain", "www.sim.localhost"},
                                   {"path", "/"},
                                   {"expires", -1},
                                   {"httpOnly", true},
                                   {"secure", false},
                                   {"sameSite", "Lax"}});
        }
        common::write_json_file(session_file_,
                                Json{{"cookies", cookies}, {"origins", Json::array()}},
                                common::FileAccess::OwnerOnly);
        // The baseline is read back from the file, so it has passed through the same parse and
        // dump as the later reading. Calling write_session again in a test renews it.
        session_text_ = read_session();
    }
    // Parsing and dumping evens out the layout, so a file that was only indented differently does
    // not count as changed.
    std::string read_session() const {
        return common::read_json_file(session_file_).value_or(Json()).dump();
    }
    // A save is told by changed content: what the browser hands back has to differ from the state
    // written by hand above.
    bool session_saved() const { return read_session() != session_text_; }

    // The posted listing test also expects this exact address as the referer.
    std::string profile_url(const std::string& id) const {
        return sim().site_origin() + "/user/profile/" + id;
    }

    // The returned function holds `this`, so it must not be called after the fixture is gone.
    // Messages are kept in the order they were sent.
    MessageFn recorder() {
        return [this](const std::string& status, const std::string& text) {
            messages_.emplace_back(status, text);
        };
    }

    // Runs the whole scrape on the test's own loop and returns when it has finished. The 180 s
    // leave room for a real browser to start.
    ScrapeResult scrape(const std::string& profile_id) {
        return testing::run_on(io_, scrape_competitor(profile_url(profile_id), recorder()), 180s);
    }

    // The client is passed in so that a test can report to another address than the sim's. The
    // scrape runs on io_, while the report is given the pool's executor.
    ScrapeResult scrape_and_report_to(std::shared_ptr<const net::ApiClient> api,
                                      const std::string& profile_id, std::int64_t competitor_id) {
        return testing::run_on(io_,
                               scrape_and_report(std::move(api), profile_url(profile_id),
                                                 competitor_id, recorder(), pool_.get_executor()),
                               180s);
    }

    // The entry a card link of `profile_id` gives, as the sim lists its notes.
    NoteEntry card(const Json& profile, std::size_t index, const std::string& id,
                   const std::string& title) const {
        // The id is passed apart from the index because a link can yield a shorter one than the
        // note has: "ab-cd12" is read as "ab". The sim's link is only a path, so the origin goes
        // in front.
        return NoteEntry{id, title,
                         sim().site_origin() + profile["notes"][index]["link"].get<std::string>()};
    }

    boost::asio::io_context io_;
    // One thread is enough, as a test sends one report at a time.
    boost::asio::thread_pool pool_{1};
    std::unique_ptr<testing::TempHome> home_;
    fs::path session_file_;
    // The session as write_session left it; session_saved() compares against it.
    std::string session_text_;
    std::shared_ptr<const net::ApiClient> api_;
    Messages messages_;
};

// 45 notes, two links each: the first 30 links in document order, the cover
// link (no title element, no text) before the title link, repeats kept.
TEST_F(ScrapeTest, CardLinksGiveTheFirstThirtyEntriesInDocumentOrder) {
    // 80 characters against an expected 60, so what remains is made of the first 70 alone. A cut
    // that came more than ten characters late would let the tail show.
    const std::string long_title = repeat("长", 70) + repeat("标题", 5);  // 80 characters
    // Each emoji takes two UTF-16 units. The expected 30 emoji are 60 units, which shows that
    // units are counted: with a limit of 60 whole characters these 40 would pass uncut.
    const std::string emoji_title = repeat("😀", 40);                      // 80 UTF-16 units
    Json notes = Json::array({
        Json{{"id", "64a1b2c3d4e5f6a7b8c9d0e1"}, {"title", "  春日穿搭｜温柔系针织开衫  "}},
        Json{{"id", "ab-cd12"}, {"title", "连字符之前的才是编号"}},  // the id ends at "-"
        Json{{"id", "_6f00aa"}, {"title", "跳过"}},                  // no id right after /explore/
        Json{{"id", "77ee"}, {"title", long_title}}, Json{{"id", "88ff"}, {"title", emoji_title}},
        Json{{"id", "99aa"}},  // no title at all
    });
    // Adds notes 6 to 44. That makes 90 links on the page, far more than the 30 entries that may
    // be kept.
    for (int i = static_cast<int>(notes.size()); i < 45; ++i) {
        notes.push_back(
            Json{{"id", "n" + std::to_string(i)}, {"title", "笔记 " + std::to_string(i)}});
    }
    // The feed arrives after the scrape's own pauses: only the wait for a
    // quiet network lets the links be there when they are read.
    const Json profile =
        sim().put_profile("5f0000000000000000000001",
                          Json{{"scenario", "notes"}, {"feed_delay_ms", 1500}, {"notes", notes}});

    const ScrapeResult result = scrape("5f0000000000000000000001");

    ASSERT_EQ(result.error, "");
    // Note 2 is absent because its id gives no entry. The two equal entries of "99aa" are meant:
    // its title link has no text either, and repeats are not merged.
    std::vector<NoteEntry> expected = {
        card(profile, 0, "64a1b2c3d4e5f6a7b8c9d0e1", ""),
        card(profile, 0, "64a1b2c3d4e5f6a7b8c9d0e1", "春日穿搭｜温柔系针织开衫"),
        card(profile, 1, "ab", ""),
        card(profile, 1, "ab", "连字符之前的才是编号"),
        card(profile, 3, "77ee", ""),
        card(profile, 3, "77ee", repeat("长", 60)),
        card(profile, 4, "88ff", ""),
        card(profile, 4, "88ff", repeat("😀", 30)),
        card(profile, 5, "99aa", ""),
        card(profile, 5, "99aa", ""),
    };
    // Ten entries are there already. Notes 6 to 15 add two each and reach 30, so the links of the
    // skipped note do not use up places in the limit.
    for (std::size_t i = 6; expected.size() < 30; ++i) {
        const std::string id = "n" + std::to_string(i);
        expected.push_back(card(profile, i, id, ""));
        expected.push_back(card(profile, i, id, "笔记 " + std::to_string(i)));
    }
    EXPECT_EQ(result.notes, expected);
    // The comparison covers the whole list, so an extra progress message would fail the test as
    // well.
    EXPECT_EQ(messages_, (Messages{{"waiting", test::texts::SCRAPE_OPENING}, {"done", found(30)}}));
    EXPECT_TRUE(session_saved());
    // The link scan found notes, so the listing was asked by the page alone.
    for (const auto& request : sim().posted_requests()) {
        // A listing request made by the scrape itself has a null user_id, as PostedListing shows,
        // and would fail this comparison.
        EXPECT_EQ(request["user_id"], "5f0000000000000000000001");
    }
    expect_no_process_left();
}

// A missing title and an empty one are both expected as "", so the two untitled notes of the
// listing look alike in the result.
std::string display(const Json& note) {
    return note.contains("title") ? note["title"].get<std::string>() : "";
}

// A page without note links: the site's own listing, asked from inside the
// page with the page's cookies. The session file carries the login; the main
// site hands out none of its own here.
struct ListingCase {
    const char* name;
    // Decides whether the session file holds the login cookie, and is also the flag the sim must
    // have logged for the request.
    bool web_session;
    std::size_t notes;  // entries expected
};

// WithParamInterface is used and not TestWithParam, because ScrapeTest already brings in the gtest
// base class.
class PostedListing : public ScrapeTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(PostedListing, IsAskedWithThePagesCookiesWhenNoLinkIsFound) {
    const ListingCase& c = GetParam();
    // With no cookie handed out by the site, a login seen in the logged request can only have come
    // from the session file.
    sim().admin_put("account", Json{{"web_session", nullptr}});
    // Replaces the session with a login that SetUp wrote, and renews the baseline with it.
    write_session(c.web_session);
    const Json notes =
        Json::array({Json{{"id", "6650aa01"}, {"title", "极简收纳｜衣柜这样整理"}},
                     Json{{"id", "6650aa02"}}, Json{{"id", "6650aa03"}, {"title", ""}}});
    sim().put_profile("u_posted", Json{{"scenario", "posted_api"}, {"notes", notes}});

    const ScrapeResult result = scrape("u_posted");

    EXPECT_EQ(result.error, "");
    std::vector<NoteEntry> expected;
    // The listing gives one entry per note, not two as the card links do, and the address is built
    // from the id alone.
    for (std::size_t i = 0; i < c.notes; ++i) {
        const std::string id = notes[i]["id"];
        expected.push_back(
            NoteEntry{id, display(notes[i]), sim().site_origin() + "/explore/" + id});
    }
    EXPECT_EQ(result.notes, expected);
    // Without a login the scrape still ends with "done" and a count of 0, and its error stays
    // empty: finding nothing is not a failure at this level.
    EXPECT_EQ(messages_.back(), (Message{"done", found(c.notes)}));

    // The scrape's own request names no user and went with the page's cookies.
    Json ours;
    // The page may ask for the listing too, but then it names the user. The null user_id picks out
    // the scrape's own request.
    for (const auto& request : sim().posted_requests()) {
        if (request["user_id"].is_null()) {
            ours = request;
        }
    }
    ASSERT_FALSE(ours.is_null()) << "the listing was never asked";
    // The same limit of 30 as for entries read from links.
    EXPECT_EQ(ours["num"], 30);
    EXPECT_EQ(ours["web_session"], c.web_session);
    // The profile as referer shows that the request was made from inside the opened page.
    EXPECT_EQ(ours["referer"], profile_url("u_posted"));
}

// gtest builds the test names from these, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Pages, PostedListing,
                         ::testing::Values(ListingCase{"logged_in", true, 3},
                                           ListingCase{"no_login", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A profile that opens on another tab: its notes come with a click on 笔记.
TEST_F(ScrapeTest, NotesBehindTheNoteTabAreReadAfterTheClick) {
    const Json profile = sim().put_profile(
        "u_tab",
        Json{{"scenario", "tab"},
             {"notes", Json::array({Json{{"id", "7a01"}, {"title", "露营装备清单"}},
                                    Json{{"id", "7a02"}, {"title", "第一次露营踩过的坑"}}})}});
    // A window that fails on every message does not disturb the scrape.
    MessageFn failing = [this](const std::string& status, const std::string& text) {
        // Records before throwing, so messages_ shows which messages were attempted even though
        // none was delivered without an error.
        messages_.emplace_back(status, text);
        throw std::runtime_error("window gone");
    };

    // Calls the scraper directly because scrape() would pass the recorder that does not throw.
    const ScrapeResult result =
        testing::run_on(io_, scrape_competitor(profile_url("u_tab"), failing), 180s);

    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.notes,
              (std::vector<NoteEntry>{
                  card(profile, 0, "7a01", ""), card(profile, 0, "7a01", "露营装备清单"),
                  card(profile, 1, "7a02", ""), card(profile, 1, "7a02", "第一次露营踩过的坑")}));
    // "done" is there although "waiting" had already thrown, so one failed message does not stop
    // the later ones.
    EXPECT_EQ(messages_, (Messages{{"waiting", test::texts::SCRAPE_OPENING}, {"done", found(4)}}));
    EXPECT_TRUE(session_saved());
}

// Where the profile address leads to a login page.
struct LoginCase {
    const char* name;
    // The sim's name for how the profile address redirects.
    const char* scenario;
    bool lost;  // taken as a lost login
};

class LoginAddress : public ScrapeTest, public ::testing::WithParamInterface<LoginCase> {};

// An address naming the user is treated as an ordinary page without notes: "done" with 0, and the
// session is saved. The plain login page ends the scrape with an error and without a "done".
TEST_P(LoginAddress, IsALostLoginOnlyWithoutUserOrExploreInIt) {
    const LoginCase& c = GetParam();
    sim().put_profile("u_login", Json{{"scenario", c.scenario}});

    const ScrapeResult result = scrape("u_login");

    EXPECT_TRUE(result.notes.empty());
    if (c.lost) {
        EXPECT_EQ(result.error, test::texts::SCRAPE_LOST_LOGIN);
        EXPECT_EQ(messages_, (Messages{{"waiting", test::texts::SCRAPE_OPENING}}));
        EXPECT_FALSE(session_saved()) << "a lost login must not overwrite the session";
    } else {
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(messages_,
                  (Messages{{"waiting", test::texts::SCRAPE_OPENING}, {"done", found(0)}}));
        EXPECT_TRUE(session_saved());
    }
    // One visit in both cases: a redirect to a login page does not make the scrape open the
    // profile again.
    EXPECT_EQ(sim().profile("u_login")["visits"], 1);
    expect_no_process_left();
}

INSTANTIATE_TEST_SUITE_P(Redirects, LoginAddress,
                         ::testing::Values(LoginCase{"login_page", "login_redirect", true},
                                           LoginCase{"login_page_naming_user",
                                                     "login_redirect_user", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the report -------------------------------------------------------------

TEST_F(ScrapeTest, NotesAreReportedInOrderAsOneLineOfJson) {
    const Json profile = sim().put_profile(
        "u_report",
        Json{{"scenario", "notes"},
             {"notes", Json::array({Json{{"id", "8b01"}, {"title", "咖啡拉花入门"}},
                                    Json{{"id", "8b02"}, {"title", "手冲壶怎么选"}}})}});

    // The id is given as a number and arrives as the form text "42".
    const ScrapeResult result = scrape_and_report_to(api_, "u_report", 42);

    ASSERT_EQ(result.error, "");
    // Two notes with two links each. The size is asserted before the report is taken apart.
    ASSERT_EQ(result.notes.size(), 4u);
    const Json reports = sim().requests("report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["fields"]["competitor_id"], "42");
    const std::string first = sim().site_origin() + profile["notes"][0]["link"].get<std::string>();
    const std::string second = sim().site_origin() + profile["notes"][1]["link"].get<std::string>();
    // Compared as text, since the format matters here: a space after each comma and colon, the
    // keys in the order note_id, title, url, and Chinese characters left unescaped.
    EXPECT_EQ(reports[0]["fields"]["notes"],
              "[{\"note_id\": \"8b01\", \"title\": \"\", \"url\": \"" + first +
                  "\"}, {\"note_id\": \"8b01\", \"title\": \"咖啡拉花入门\", \"url\": \"" + first +
                  "\"}, {\"note_id\": \"8b02\", \"title\": \"\", \"url\": \"" + second +
                  "\"}, {\"note_id\": \"8b02\", \"title\": \"手冲壶怎么选\", \"url\": \"" + second +
                  "\"}]");
    const Json stored = sim().admin_get("state")["reports"];
    ASSERT_EQ(stored.size(), 1u);
    // Index 1 is the title link of the first note; index 0 is its cover link, whose title is
    // empty.
    EXPECT_EQ(stored[0]["notes"][1]["title"], "咖啡拉花入门");
}

// The scrape itself succeeds and says "done" with 0. The error is set only afterwards, in the
// reporting step.
TEST_F(ScrapeTest, NothingFoundSaysSoAfterDoneAndReportsNothing) {
    sim().put_profile("u_empty", Json{{"scenario", "notes"}, {"notes", Json::array()}});

    const ScrapeResult result = scrape_and_report_to(api_, "u_empty", 0);

    EXPECT_EQ(result.error, test::texts::SCRAPE_NOTHING_FOUND);
    EXPECT_TRUE(result.notes.empty());
    EXPECT_EQ(messages_, (Messages{{"waiting", test::texts::SCRAPE_OPENING}, {"done", found(0)}}));
    // No request is sent at all, not even one with an empty list.
    EXPECT_TRUE(sim().requests("report").empty());
    EXPECT_TRUE(session_saved()) << "the session is saved also when no note was found";
}

// What the back-end does with the report.
struct ReportCase {
    const char* name;
    Json fault;         // injected on `report`; null: the back-end is unreachable
    std::string error;  // the result's error, or its beginning when `prefix`
    bool prefix = false;
};

class ReportOutcome : public ScrapeTest, public ::testing::WithParamInterface<ReportCase> {};

// An answer in the expected JSON form counts as delivered even when its code is a refusal. A reply
// that is not JSON, or no connection, becomes the result's error.
TEST_P(ReportOutcome, OnlyAReportThatDidNotGetThroughIsAnError) {
    const ReportCase& c = GetParam();
    sim().put_profile("u_outcome",
                      Json{{"scenario", "notes"},
                           {"notes", Json::array({Json{{"id", "9c01"}, {"title", "一篇"}}})}});
    // A copy of the pointer, so pointing it at another client leaves api_ and its token usable.
    auto api = api_;
    if (c.fault.is_null()) {
        // A port nothing listens on.
        api = std::make_shared<const net::ApiClient>("http://127.0.0.1:9", api_->token);
    } else {
        sim().admin_post("faults", c.fault);
    }

    const ScrapeResult result = scrape_and_report_to(api, "u_outcome", 7);

    if (c.prefix) {
        // rfind with position 0 matches at the beginning only. The size check then demands that
        // some detail follows the fixed text.
        EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
        EXPECT_GT(result.error.size(), c.error.size());
    } else {
        EXPECT_EQ(result.error, c.error);
    }
    // The notes stay in the result when the report failed, so the outcome of the report does not
    // cost the caller the scrape.
    ASSERT_EQ(result.notes.size(), 2u);
    EXPECT_EQ(result.notes[1].title, "一篇");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReportOutcome,
    ::testing::Values(
        ReportCase{
            "refused",
            Json{{"action", "report"}, {"kind", "refuse"}, {"code", 500}, {"msg", "竞品不存在"}},
            ""},
        ReportCase{"not_json", Json{{"action", "report"}, {"kind", "non_json"}},
                   std::string(test::texts::SCRAPE_REPORT_FAILED) + test::texts::BAD_REPLY},
        ReportCase{"unreachable", Json(),
                   std::string(test::texts::SCRAPE_REPORT_FAILED) + test::texts::UNREACHABLE,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelivo::automation::scraper
