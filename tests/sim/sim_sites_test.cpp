// The simulated platform sites at the HTTP level: host routing, the portal's
// login check, QR scans, the publish page's recording endpoints and
// scenarios. What the pages do in a browser is covered by the publisher's
// and the login flow's own tests.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/sim_fixture.h"

namespace pelivo::test {
namespace {

constexpr const char* CREATOR = "creator.sim.localhost";
constexpr const char* MAIN_SITE = "www.sim.localhost";
constexpr const char* DOUYIN = "douyin.sim.localhost";
constexpr const char* CHANNELS = "channels.sim.localhost";
// The query matters: with target=image the page data has image_tab true, without it false.
constexpr const char* PUBLISH_PAGE = "/publish/publish?from=menu&target=image";

// Keeps no state of its own. The helpers all send through request(), and a login exists only as
// the "name=value" string a test passes along, so one test can act as several logins at once.
class SimSitesTest : public SimTest {
  protected:
    // A request to the sim's port that names `host` in its Host header.
    httplib::Result request(const std::string& method, const std::string& host,
                            const std::string& target, const std::string& cookie = {},
                            const std::string& body = {},
                            const std::string& type = "application/json") {
        // A new client for each request, which follows no redirects by default, so tests see the
        // 302 and its Location themselves.
        httplib::Client client("127.0.0.1", sim().port());
        // When the simulator stays silent this long the Result is empty and tests false, which is
        // why the tests check a reply before reading it in their tables.
        client.set_read_timeout(10);
        // A host given with a port of its own is sent as it is.
        const std::string host_header =
            host.find(':') == std::string::npos ? host + ":" + std::to_string(sim().port()) : host;
        httplib::Headers headers{{"Host", host_header}};
        // An empty cookie sends no Cookie header at all, not an empty one.
        if (!cookie.empty())
            headers.emplace("Cookie", cookie);
        // The body and its type are used for POST alone. Whatever is neither GET nor POST goes out
        // as DELETE, so a further method needs a branch of its own.
        if (method == "GET")
            return client.Get(target.c_str(), headers);
        if (method == "POST")
            return client.Post(target.c_str(), headers, body, type.c_str());
        return client.Delete(target.c_str(), headers);
    }

    httplib::Result get(const std::string& host, const std::string& target,
                        const std::string& cookie = {}) {
        return request("GET", host, target, cookie);
    }

    // "creator_session=..." for a new portal login made by the admin.
    std::string portal_cookie() {
        // Each call asks for another login. The test with two publish pages depends on two calls
        // giving different values.
        const Json state = sim().portal_session();
        const Json& cookie = state["cookies"][0];
        return cookie["name"].get<std::string>() + "=" + cookie["value"].get<std::string>();
    }

    // The JSON a page was rendered with.
    static Json page_data(const httplib::Result& page) {
        // Since "." stops at a line break, the page must carry its JSON on one line. The greedy
        // ".*" runs to the last "});" or "};" style ending it can match there, so nested closing
        // braces stay inside the capture.
        static const std::regex DATA(R"(const page = (\{.*\});)");
        std::smatch match;
        // A failed request or a page without data gives null, which differs from any non-null
        // value a test expects, so the comparison fails.
        if (!page || !std::regex_search(page->body, match, DATA))
            return Json();
        return Json::parse(match[1].str());
    }

    // Cookies a reply sets, as "name=value" without attributes.
    static std::vector<std::string> set_cookies(const httplib::Result& reply) {
        std::vector<std::string> out;
        // The header can occur several times, once per cookie, so it is read by index. Tests
        // compare the result by position.
        const auto count = reply->get_header_value_count("Set-Cookie");
        for (std::size_t i = 0; i < count; ++i) {
            const std::string line = reply->get_header_value("Set-Cookie", i);
            // "a1=x; Path=/" becomes "a1=x". Without a ";" find() gives npos and substr() keeps
            // the whole line.
            out.push_back(line.substr(0, line.find(';')));
        }
        return out;
    }

    // The name goes into the query untouched, so the caller must percent-encode it:
    // "%E5%9B%BE.jpg" is recorded as "图.jpg". The recorded content type is the image/jpeg of the
    // query, not the type of the request body. The JSON of a refusal is returned too, so that its
    // error text can be checked.
    Json upload(const std::string& cookie, const std::string& name, const std::string& bytes,
                int expected_status = 200) {
        const auto reply =
            request("POST", CREATOR,
                    "/__sim/portal/upload?name=" + name + "&type=image%2Fjpeg&via=upload_button",
                    cookie, bytes, "application/octet-stream");
        EXPECT_TRUE(reply);
        EXPECT_EQ(reply->status, expected_status) << reply->body;
        return Json::parse(reply->body);
    }

    // Posts straight to the endpoint behind the button, so neither a disabled button nor a held
    // login stops it. The HTTP status is not checked; callers judge by "outcome" in the returned
    // JSON.
    Json click_publish(const std::string& cookie, const Json& form) {
        const auto reply = request("POST", CREATOR, "/__sim/portal/publish", cookie, form.dump());
        EXPECT_TRUE(reply);
        return Json::parse(reply->body);
    }
};

// An empty location means that no redirect is expected, and an empty marker that the body does not
// matter.
TEST_F(SimSitesTest, EachHostGetsItsOwnSiteAndTheRestKeepTheBackEnd) {
    struct Case {
        std::string host;
        std::string target;
        int status;
        std::string location;  // for redirects
        std::string marker;    // in the body otherwise
    };
    // Site names match in any letter case. The markers tell two kinds of 404 apart: a site answers
    // with its own page, even for back-end paths such as /admin/state, while a host that is no
    // site gets the back end's "no route" text.
    const std::vector<Case> cases{
        {CREATOR, "/login", 200, "", "请使用小红书 App 扫码登录"},
        {"CREATOR.Sim.LocalHost", "/login", 200, "", "请使用小红书 App 扫码登录"},
        {CREATOR, "/new/home", 302, "/login", ""},
        {CREATOR, "/", 302, "/new/home", ""},
        {CREATOR, "/admin/state", 404, "", "页面不存在"},
        {MAIN_SITE, "/", 200, "", "class=\"feed\""},
        {MAIN_SITE, "/files/x.jpg", 404, "", "页面不存在"},
        {MAIN_SITE, "/explore/0123456789abcdef01234567", 404, "", "页面不存在"},
        {DOUYIN, "/creator-micro/content/upload", 200, "", "请使用抖音 App 扫码登录"},
        {DOUYIN, "/", 302, "/creator-micro/content/upload", ""},
        {CHANNELS, "/platform/post/create", 200, "", "请使用微信扫码登录"},
        {CHANNELS, "/login", 404, "", "页面不存在"},
        {"127.0.0.1", "/login", 404, "", "no route for GET /login"},
        {"localhost", "/admin/login", 200, "", "\"waiting\""},
        {"other.sim.localhost", "/admin/login", 200, "", "\"waiting\""},
    };
    for (const Case& c : cases) {
        const auto reply = get(c.host, c.target);
        ASSERT_TRUE(reply) << c.host << c.target;
        EXPECT_EQ(reply->status, c.status) << c.host << c.target;
        if (!c.location.empty()) {
            EXPECT_EQ(reply->get_header_value("Location"), c.location) << c.host << c.target;
        }
        // Redirect rows pass here because find() of an empty string returns 0, not npos.
        EXPECT_NE(reply->body.find(c.marker), std::string::npos) << c.host << c.target;
    }

    // The agent API answers whatever host it is addressed by.
    const std::string token = sim().create_token();
    // The result is read from "code" in the JSON body; the HTTP status is not looked at.
    for (const char* host : {CREATOR, MAIN_SITE, "127.0.0.1"}) {
        const auto reply = request("POST", host, "/agent_api.php", {}, "action=ping&token=" + token,
                                   "application/x-www-form-urlencoded");
        ASSERT_TRUE(reply) << host;
        EXPECT_EQ(Json::parse(reply->body)["code"], 200) << host;
    }
}

// Checks the form of a new login first, then tries variants of the Cookie header against the pages
// behind the login, and at last ends all logins to see the same cookies refused.
TEST_F(SimSitesTest, PortalPagesLetInOnlyALiveSessionOfThePortal) {
    const Json state = sim().portal_session();
    ASSERT_EQ(state["cookies"].size(), 1u);
    Json cookie = state["cookies"][0];
    EXPECT_TRUE(std::regex_match(cookie["value"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    // The value differs from login to login, so it is matched by pattern above and removed. What
    // is left can then be compared whole, and an attribute added or lost makes the test fail.
    cookie.erase("value");
    EXPECT_EQ(cookie, Json::parse(R"({"name":"creator_session","domain":"creator.sim.localhost",
        "path":"/","expires":-1,"httpOnly":true,"secure":false,"sameSite":"Lax"})"));
    EXPECT_EQ(state["origins"], Json::array());

    const std::string live = "creator_session=" + state["cookies"][0]["value"].get<std::string>();
    const Json douyin = sim().admin_post("sessions", Json{{"site", "douyin"}});
    EXPECT_EQ(douyin["cookies"][0]["domain"], DOUYIN);
    const std::string douyin_value = douyin["cookies"][0]["value"].get<std::string>();

    struct Case {
        std::string cookie;
        bool let_in;
    };
    // The third row puts a dead cookie of the same name before the live one, so a check that stops
    // at the first creator_session would fail. "creator_session=" is 16 characters long, so
    // substr(16) is the bare value, sent here under the wrong name. The last row is a header with
    // no usable pair in it.
    const std::vector<Case> cases{
        {live, true},
        {"a1=x; " + live + "; web_session=y", true},
        {"creator_session=0000; " + live, true},
        {"", false},
        {"creator_session=", false},
        {"creator_session=ffffffffffffffffffffffffffffffff", false},
        {"sessionid=" + live.substr(16), false},
        {"creator_session=" + douyin_value, false},  // a Douyin login is no portal login
        {";;=;creator_session", false},
    };
    for (const Case& c : cases) {
        for (const std::string target : {"/new/home", PUBLISH_PAGE, "/new/note-manager"}) {
            const auto reply = get(CREATOR, target, c.cookie);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.let_in ? 200 : 302) << c.cookie << " " << target;
            if (!c.let_in) {
                EXPECT_EQ(reply->get_header_value("Location"), "/login");
            }
        }
        // The login page sends a logged-in visitor home.
        EXPECT_EQ(get(CREATOR, "/login", c.cookie)->status, c.let_in ? 302 : 200) << c.cookie;
    }
    // This site serves the QR code and the upload page at one address, so the status cannot tell
    // them apart and the test looks for the QR element instead.
    EXPECT_EQ(get(DOUYIN, "/creator-micro/content/upload", "sessionid=" + douyin_value)
                  ->body.find("id=\"qr\""),
              std::string::npos)
        << "a Douyin login shows the upload page, not the QR code";

    // Ends the logins of both sites. The cookies sent below are the ones that worked above, so the
    // changed answers can only come from the missing sessions.
    sim().admin_delete("sessions");
    EXPECT_EQ(get(CREATOR, "/new/home", live)->status, 302);
    EXPECT_NE(get(DOUYIN, "/creator-micro/content/upload", "sessionid=" + douyin_value)
                  ->body.find("id=\"qr\""),
              std::string::npos);
}

// Follows the steps of a login page: load it for a ticket, poll with the ticket, scan, then poll
// again to collect the cookies.
TEST_F(SimSitesTest, AScanLogsTheWaitingPageInAndIsHeldWhenNoneWaits) {
    const auto login_page = get(CREATOR, "/login");
    const std::string ticket = page_data(login_page)["ticket"].get<std::string>();
    EXPECT_EQ(page_data(login_page)["after"], "/new/home");
    const std::string poll = "/__sim/login/poll?ticket=" + ticket;

    // Loading the page was enough to make it wait; nothing has polled yet. The page must therefore
    // be fetched before this line.
    EXPECT_EQ(sim().admin_get("login"),
              Json::parse(R"({"waiting":["creator"],"scan_held":false})"));
    EXPECT_EQ(Json::parse(get(CREATOR, poll)->body)["status"], "waiting");
    // The scan takes the page off the waiting list at once, although its cookies are handed out
    // only by the next poll.
    EXPECT_EQ(sim().scan_login(), Json::parse(R"({"scanned":1,"held":false})"));
    EXPECT_EQ(sim().admin_get("login")["waiting"], Json::array());

    const auto confirmed = get(CREATOR, poll);
    EXPECT_EQ(Json::parse(confirmed->body)["status"], "confirmed");
    const auto cookies = set_cookies(confirmed);
    // The order counts: the portal's own session comes first and is used for the home page below,
    // the account's web_session second.
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_TRUE(std::regex_match(cookies[0], std::regex("creator_session=[0-9a-f]{32}")));
    EXPECT_EQ(cookies[1],
              "web_session=" + sim().admin_get("account")["web_session"].get<std::string>());
    const auto home = get(CREATOR, "/new/home", cookies[0]);
    EXPECT_EQ(home->status, 200);
    EXPECT_EQ(page_data(home)["nickname"], "模拟创作者");

    // No page waits: the scan waits for the next one, on whichever site.
    EXPECT_EQ(sim().scan_login(), Json::parse(R"({"scanned":0,"held":true})"));
    // Loading this page uses up the held scan, so its very first poll is already confirmed without
    // another scan.
    const auto douyin_page = get(DOUYIN, "/creator-micro/content/upload");
    EXPECT_EQ(page_data(douyin_page)["after"], nullptr) << "the Douyin page reloads itself";
    const auto douyin_poll = get(
        DOUYIN, "/__sim/login/poll?ticket=" + page_data(douyin_page)["ticket"].get<std::string>());
    EXPECT_EQ(Json::parse(douyin_poll->body)["status"], "confirmed");
    const auto douyin_cookies = set_cookies(douyin_poll);
    ASSERT_EQ(douyin_cookies.size(), 1u) << "only the portal's login leaves a web_session";
    EXPECT_EQ(
        get(DOUYIN, "/creator-micro/content/upload", douyin_cookies[0])->body.find("id=\"qr\""),
        std::string::npos);
    // A held scan serves one page only. Were it kept, the next login page would be let in unasked.
    EXPECT_EQ(sim().admin_get("login")["scan_held"], false);

    // A ticket of one site is nothing to another.
    const std::string channels_ticket =
        page_data(get(CHANNELS, "/platform/post/create"))["ticket"].get<std::string>();
    // The ticket is well formed and belongs to a page just loaded, so the answer is 404; a
    // malformed ticket gets 400, as the bad requests test shows.
    EXPECT_EQ(get(CREATOR, "/__sim/login/poll?ticket=" + channels_ticket)->status, 404);
}

TEST_F(SimSitesTest, TheAccountSettingShapesHomeAndCookies) {
    // Compared whole because the rows below change only some fields and expect these defaults in
    // the others.
    EXPECT_EQ(sim().admin_get("account"), Json::parse(R"({"nickname":"模拟创作者",
        "nickname_selector":"div.user-name","user_id":"95270012345",
        "state_global":"__INITIAL_STATE__","web_session":"040069b5f1c2d3e4a5b6c7d8e9f0a1b2",
        "home_delay_ms":0})"));

    struct Case {
        Json change;
        Json home_state;                        // the global state the home page sets
        std::vector<std::string> site_cookies;  // names the main site sets
    };
    // A numeric user_id stays a number in the page's state and a null one drops the userId key
    // altogether. A null web_session removes that cookie from the main site. Changing state_global
    // changes the name of the global but not its content.
    const std::vector<Case> cases{
        {Json{{"user_id", 123456}, {"nickname_selector", nullptr}},
         Json::parse(R"({"user":{"loggedIn":true,"userInfo":{"userId":123456,
             "nickname":"模拟创作者","avatar":""}}})"),
         {"a1", "webId", "web_session", "xsecappid"}},
        {Json{{"user_id", nullptr}, {"web_session", "0123456789"}},
         Json::parse(
             R"({"user":{"loggedIn":true,"userInfo":{"nickname":"模拟创作者","avatar":""}}})"),
         {"a1", "webId", "web_session", "xsecappid"}},
        {Json{{"web_session", nullptr}, {"state_global", "_ROUTER_DATA"}},
         Json::parse(R"({"user":{"loggedIn":true,"userInfo":{"userId":"95270012345",
             "nickname":"模拟创作者","avatar":""}}})"),
         {"a1", "webId", "xsecappid"}},
    };
    for (const Case& c : cases) {
        // Each row must start from the defaults. Without this the null user_id of the second row
        // would still hold in the third, which expects "95270012345".
        sim().reset();
        const Json account = sim().admin_put("account", c.change);
        // The reply to the change is the account after it, so it also supplies the expected values
        // further down.
        for (const auto& [key, value] : c.change.items())
            EXPECT_EQ(account[key], value) << key;
        const Json home = page_data(get(CREATOR, "/new/home", portal_cookie()));
        EXPECT_EQ(home["state"], c.home_state) << c.change;
        EXPECT_EQ(home["state_global"], account["state_global"]);
        EXPECT_EQ(home["nickname_selector"], account["nickname_selector"]);

        std::vector<std::string> names;
        for (const std::string& cookie : set_cookies(get(MAIN_SITE, "/"))) {
            names.push_back(cookie.substr(0, cookie.find('=')));
            if (names.back() == "web_session") {
                EXPECT_EQ(cookie, "web_session=" + account["web_session"].get<std::string>());
            }
        }
        // Compares names and order, so a cookie that is extra, missing or moved fails the row.
        EXPECT_EQ(names, c.site_cookies) << c.change;
    }

    // A refused change changes nothing.
    const Json before = sim().admin_get("account");
    // The row with a good nickname beside a bad user_id needs the change to be checked as a whole
    // before any field is stored; otherwise the new nickname would show up in the comparison with
    // "before". Unknown keys and a body that is no object are refused too.
    for (const Json& bad :
         {Json{{"nickname_selector", "div.name"}}, Json{{"user_id", true}}, Json{{"user_id", 1.5}},
          Json{{"state_global", "window"}}, Json{{"web_session", "a; b"}}, Json{{"nick", "x"}},
          Json{{"home_delay_ms", -1}}, Json{{"home_delay_ms", 600001}},
          Json{{"home_delay_ms", "5"}}, Json{{"home_delay_ms", 1.5}},
          Json{{"nickname", "新名字"}, {"user_id", Json::array()}}, Json::array()}) {
        EXPECT_THROW(sim().admin_put("account", bad), std::runtime_error) << bad;
    }
    EXPECT_EQ(sim().admin_get("account"), before);
}

// Uploads and publishes through the endpoints, then finds the same note in the record, the note
// manager and the main site.
TEST_F(SimSitesTest, ThePublishPageRecordsWhatItReceivedAndPublishes) {
    const std::string cookie = portal_cookie();
    EXPECT_EQ(upload(cookie, "a.jpg", "abc"), (Json{{"id", 0}}));
    // The explicit length keeps the zero byte: built from the bare literal, the string would end
    // after two bytes, while the record below expects a size of 4.
    EXPECT_EQ(upload(cookie, "%E5%9B%BE.jpg", std::string("\xff\xd8\0\x01", 4)), (Json{{"id", 1}}));

    // The images are upload ids in the order of the form. Ids 1 and 0 are recorded as "图.jpg" and
    // "a.jpg"; 7 and -1 match no upload and "0" is a string, so all three are dropped without
    // failing the publish.
    const Json published = click_publish(cookie, Json{{"title", "春日穿搭"},
                                                      {"body", "今天的穿搭\n\n#a #b "},
                                                      {"images", Json::array({1, 0, 7, "0", -1})},
                                                      {"confirmed", false}});
    EXPECT_EQ(published["outcome"], "published");
    EXPECT_EQ(published["stay"], false);
    EXPECT_EQ(published["redirect_after_ms"], 8000);
    const std::string id = published["note_id"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}")));

    const Json report = sim().portal();
    EXPECT_EQ(report["uploads"], Json::parse(R"([
        {"name":"a.jpg","size":3,
         "sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "content_type":"image/jpeg","via":"upload_button","accepted":true},
        {"name":"图.jpg","size":4,
         "sha256":"62e65f615b84a5f2200e2bfff98e7f83eb82ab9c11935d0ab6d2c038e364261a",
         "content_type":"image/jpeg","via":"upload_button","accepted":true}])"));
    // Clicks and events are recorded under the bare cookie value, without the name.
    const std::string session = cookie.substr(cookie.find('=') + 1);
    EXPECT_EQ(report["clicks"], Json::parse(R"([{"title":"春日穿搭","body":"今天的穿搭\n\n#a #b ",
        "images":["图.jpg","a.jpg"],"session":")" +
                                            session + R"("}])"));
    // Only a click is listed, since this test never loads the publish page and uploads leave no
    // event.
    EXPECT_EQ(report["events"], (Json{{{"event", "click"}, {"session", session}}}));
    ASSERT_EQ(report["notes"].size(), 1u);
    EXPECT_EQ(report["notes"][0]["url"], sim().site_origin() + "/explore/" + id);

    // The note manager links to it on the main site, where it can be read.
    EXPECT_EQ(page_data(get(CREATOR, "/new/note-manager", cookie))["notes"],
              Json::array(
                  {Json{{"title", "春日穿搭"}, {"link", sim().site_origin() + "/explore/" + id}}}));
    const auto note = get(MAIN_SITE, "/explore/" + id);
    EXPECT_EQ(note->status, 200);
    EXPECT_EQ(page_data(note)["body"], "今天的穿搭\n\n#a #b ");
    EXPECT_EQ(page_data(get(MAIN_SITE, "/"))["notes"][0]["link"], "/explore/" + id);

    // Clears the records but not the notes; only reset() removes those. A test that counts notes
    // has to start with reset().
    sim().admin_delete("portal");
    const Json cleared = sim().portal();
    EXPECT_EQ(cleared["uploads"], Json::array());
    EXPECT_EQ(cleared["clicks"], Json::array());
    EXPECT_EQ(cleared["events"], Json::array());
    EXPECT_EQ(cleared["notes"].size(), 1u) << "published notes stay published";
    sim().reset();
    EXPECT_EQ(sim().portal()["notes"], Json::array());
}

// Runs each scenario from a clean start and checks the answers to its clicks, the number of notes
// and whether the login is still good afterwards.
TEST_F(SimSitesTest, EachScenarioDecidesOneWayThePublishEnds) {
    struct Case {
        std::string scenario;
        std::vector<std::string> outcomes;  // of a click, then of a confirmation
        bool session_survives;
        std::size_t notes;
    };
    // Two outcomes mean two clicks with the same login. In login_after_click the first click ends
    // the session, and the second still answers "login". A note arises only where an outcome is
    // "published", so confirm_dialog leaves one note, not two.
    const std::vector<Case> cases{
        {"normal", {"published"}, true, 1},
        {"success_stay", {"published"}, true, 1},
        {"blocked", {"blocked"}, true, 0},
        {"stay", {"stay", "stay"}, true, 0},
        {"login_after_click", {"login", "login"}, false, 0},
        {"confirm_dialog", {"confirm", "published"}, true, 1},
        {"publish_disabled", {"published"}, true, 1},  // its button never lets a click through
        {"to_note_manager", {"published"}, true, 1},
        {"role_button", {"published"}, true, 1},
        {"text_button", {"published"}, true, 1},
        {"note_manager_down", {"published"}, true, 1},
    };
    for (const Case& c : cases) {
        sim().reset();
        sim().set_portal_scenario(c.scenario);
        const std::string cookie = portal_cookie();
        upload(cookie, "a.jpg", "abc");
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            // Only the second click of confirm_dialog is a confirmation. The second clicks of stay
            // and login_after_click repeat the plain click.
            const bool confirmed = c.scenario == "confirm_dialog" && i == 1;
            const Json reply = click_publish(
                cookie, Json{{"title", "t"}, {"images", {0}}, {"confirmed", confirmed}});
            EXPECT_EQ(reply["outcome"], c.outcomes[i]) << c.scenario << " #" << i;
            if (reply["outcome"] == "blocked") {
                EXPECT_NE(reply["message"].get<std::string>().find("内容违规"), std::string::npos);
            }
            if (reply["outcome"] == "published") {
                EXPECT_EQ(reply["stay"],
                          c.scenario == "success_stay" || c.scenario == "note_manager_down");
            }
        }
        const Json report = sim().portal();
        EXPECT_EQ(report["notes"].size(), c.notes) << c.scenario;
        EXPECT_EQ(report["confirmations"], c.scenario == "confirm_dialog" ? 1 : 0) << c.scenario;
        EXPECT_EQ(get(CREATOR, "/new/home", cookie)->status, c.session_survives ? 200 : 302)
            << c.scenario;
        const auto publish_page = get(CREATOR, PUBLISH_PAGE, cookie);
        // When the session has ended, the publish page is a redirect without page data, so there
        // is no scenario to read.
        if (c.session_survives) {
            EXPECT_EQ(page_data(publish_page)["scenario"], c.scenario);
        }
    }

    // success_stay lists the note by a link relative to the main site.
    sim().reset();
    // The reset before this removes the note left by the last row, so notes[0] below is the one
    // published here. A form with only a title is enough to publish.
    sim().set_portal_scenario("success_stay");
    const std::string cookie = portal_cookie();
    const std::string id =
        click_publish(cookie, Json{{"title", "t"}})["note_id"].get<std::string>();
    EXPECT_EQ(page_data(get(CREATOR, "/new/note-manager", cookie))["notes"][0]["link"],
              "/explore/" + id);

    // note_manager_down sends the note manager round in circles.
    sim().set_portal_scenario("note_manager_down");
    const auto circling = get(CREATOR, "/new/note-manager", cookie);
    EXPECT_EQ(circling->status, 302);
    EXPECT_EQ(circling->get_header_value("Location"), "/new/note-manager");

    // upload_too_large and hidden_failure_hint refuse every file, and say why.
    for (const char* scenario : {"upload_too_large", "hidden_failure_hint"}) {
        sim().set_portal_scenario(scenario);
        // Empties the records so that uploads[0] is the file of this pass. The scenario and the
        // login outlast it: the upload below still gets 413, not the 401 of a missing login. A
        // refused file is recorded as well, with accepted false.
        sim().admin_delete("portal");
        const Json refused = upload(cookie, "big.jpg", "abc", 413);
        EXPECT_NE(refused["error"].get<std::string>().find("文件过大"), std::string::npos);
        EXPECT_EQ(sim().portal()["uploads"][0]["accepted"], false) << scenario;
    }

    // expired ends the session on the first load of the publish page.
    sim().set_portal_scenario("expired");
    // Kept last because it ends the login used by all the steps above. The home page is asked
    // afterwards to show that the session itself is gone, not just this page closed.
    const auto expired = get(CREATOR, PUBLISH_PAGE, cookie);
    EXPECT_EQ(expired->status, 302);
    EXPECT_EQ(expired->get_header_value("Location"), "/login");
    EXPECT_EQ(get(CREATOR, "/new/home", cookie)->status, 302);
}

// Several publish pages at once, each with its own login: the events tell
// which login opened and published what, and a held login's page keeps its
// button disabled until it is released.
TEST_F(SimSitesTest, EventsNameTheLoginOfEachPageAndAHeldPageWaitsForItsRelease) {
    const std::string first = portal_cookie();
    const std::string second = portal_cookie();
    ASSERT_NE(first, second);
    auto session = [](const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); };
    // Holds are given by session value, so only the second login's page is affected.
    sim().admin_put("portal/scenario",
                    Json{{"name", "normal"}, {"held_sessions", {session(second)}}});
    EXPECT_EQ(page_data(get(CREATOR, PUBLISH_PAGE, first))["held"], false);
    EXPECT_EQ(page_data(get(CREATOR, PUBLISH_PAGE, second))["held"], true);
    // The hold can be asked for without loading the page again, and asking leaves no event in the
    // list below.
    EXPECT_EQ(Json::parse(get(CREATOR, "/__sim/portal/held", second)->body)["held"], true);
    // The hold acts on the page's button, so a click posted directly still publishes. The second
    // login clicks first on purpose: the events must follow the time of the clicks, not the order
    // in which the pages were opened.
    EXPECT_EQ(click_publish(second, Json{{"title", "二"}})["outcome"], "published");
    EXPECT_EQ(click_publish(first, Json{{"title", "一"}})["outcome"], "published");
    // Setting the scenario without held_sessions puts the list back to empty, which is what
    // releases the page.
    sim().set_portal_scenario("normal");
    EXPECT_EQ(Json::parse(get(CREATOR, "/__sim/portal/held", second)->body)["held"], false);

    EXPECT_EQ(sim().portal()["events"], (Json{{{"event", "open"}, {"session", session(first)}},
                                              {{"event", "open"}, {"session", session(second)}},
                                              {{"event", "click"}, {"session", session(second)}},
                                              {{"event", "click"}, {"session", session(first)}}}));
}

TEST_F(SimSitesTest, ScenarioSettingsAreCheckedAndTheRestGoBackToDefaults) {
    // Zero is a valid delay and must come back as 0, not be taken for a setting left out.
    sim().admin_put(
        "portal/scenario",
        Json{{"name", "auto_chooser"}, {"chooser_delay_ms", 1500}, {"redirect_after_ms", 0}});
    EXPECT_EQ(sim().portal()["scenario"],
              Json::parse(R"({"name":"auto_chooser","chooser_delay_ms":1500,"redirect_after_ms":0,
                        "held_sessions":[]})"));
    const Json page = page_data(get(CREATOR, PUBLISH_PAGE, portal_cookie()));
    EXPECT_EQ(page["chooser_delay_ms"], 1500);
    EXPECT_EQ(page["image_tab"], true);
    EXPECT_EQ(page_data(get(CREATOR, "/publish/publish?from=menu", portal_cookie()))["image_tab"],
              false);

    // Only the name is given, so the delays set above go back from 1500 to 4000 and from 0 to 8000
    // instead of being kept.
    sim().set_portal_scenario("no_upload_button");
    EXPECT_EQ(sim().portal()["scenario"],
              Json::parse(R"({"name":"no_upload_button","chooser_delay_ms":4000,
                              "redirect_after_ms":8000,"held_sessions":[]})"));
    // Names are case-sensitive and required. The held sessions must be a list made up of strings,
    // so one number among them is refused, and delays must be numbers from zero up, with 600001
    // already too large.
    for (const Json& bad : {Json{{"name", "Normal"}}, Json::object(), Json{{"name", 1}},
                            Json{{"name", "stay"}, {"held_sessions", "abc"}},
                            Json{{"name", "stay"}, {"held_sessions", Json{"abc", 1}}},
                            Json{{"name", "stay"}, {"chooser_delay_ms", -1}},
                            Json{{"name", "stay"}, {"redirect_after_ms", "5"}},
                            Json{{"name", "stay"}, {"redirect_after_ms", 600001}}}) {
        EXPECT_THROW(sim().admin_put("portal/scenario", bad), std::runtime_error) << bad;
    }
    // None of the refused settings, not even those with the valid name "stay", replaced the
    // scenario.
    EXPECT_EQ(sim().portal()["scenario"]["name"], "no_upload_button");
}

TEST_F(SimSitesTest, BadRequestsToTheSitesGetAnAnswerAndBreakNothing) {
    const std::string cookie = portal_cookie();
    struct Case {
        std::string method;
        std::string host;
        std::string target;
        std::string body;
        std::string cookie;
        int status;
    };
    // Broken JSON or a body that is no object gets 400, but fields of the wrong type are accepted
    // and read as empty. A missing login gives 401, an endpoint asked on the wrong host 404 even
    // with a good cookie, and a method the page does not take 405. The host with ":notaport"
    // already has a colon, so request() sends it as it is, and the portal still answers.
    const std::vector<Case> cases{
        {"POST", CREATOR, "/__sim/portal/publish", "{not json", cookie, 400},
        {"POST", CREATOR, "/__sim/portal/publish", "[1,2]", cookie, 400},
        {"POST", CREATOR, "/__sim/portal/publish", R"({"title":7,"images":{"a":1}})", cookie, 200},
        {"POST", CREATOR, "/__sim/portal/publish", "{}", "", 401},
        {"POST", CREATOR, "/__sim/portal/upload", "abc", "", 401},
        {"POST", MAIN_SITE, "/__sim/portal/upload", "abc", cookie, 404},
        {"POST", "127.0.0.1", "/__sim/portal/publish", "{}", cookie, 404},
        {"GET", CREATOR, "/__sim/login/poll", "", "", 400},
        {"GET", CREATOR, "/__sim/login/poll?ticket=../../etc", "", "", 400},
        {"GET", MAIN_SITE, "/__sim/login/poll?ticket=abc", "", "", 404},
        {"POST", CREATOR, "/login", "x=1", "", 405},
        {"DELETE", CREATOR, "/new/home", "", cookie, 405},
        {"GET", CREATOR + std::string(":notaport"), "/login", "", "", 200},
        {"GET", MAIN_SITE, "/explore/%00%ff/../x", "", "", 404},
    };
    // All rows run against the same simulator without a reset, so damage done by one would show in
    // a later row or in the checks at the end.
    for (const Case& c : cases) {
        const auto reply = request(c.method, c.host, c.target, c.cookie, c.body);
        ASSERT_TRUE(reply) << c.method << " " << c.host << c.target;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.host << c.target;
    }
    // Still serving, and the garbage left no upload or click behind but the one good form.
    EXPECT_EQ(sim().portal()["uploads"], Json::array());
    // The one recorded click is the form with title 7 and an object for images, stored as an empty
    // title and an empty list.
    EXPECT_EQ(sim().portal()["clicks"],
              Json::parse(R"([{"title":"","body":"","images":[],"session":")" +
                          cookie.substr(cookie.find('=') + 1) + R"("}])"));
    EXPECT_EQ(get(CREATOR, "/new/home", cookie)->status, 200);
}

}  // namespace
}  // namespace pelivo::test
