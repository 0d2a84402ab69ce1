/*
 * Checks the back-end simulator over real HTTP: agent calls go to /agent_api.php as encoded forms,
 * while the admin side prepares data and shows what was recorded. In most tests form_body encodes
 * the fields, call posts them and parses the reply, and the result is compared with ok() or
 * refusal(). A refusal still comes with HTTP status 200 and carries its code inside the JSON, so
 * tests of broken or missing replies use post_form or watch_ping directly. Exact counts of log
 * entries, results and accounts rely on each test starting with an empty sim. The last test runs
 * servers of its own to check start, stop and restart.
 */
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "sim/sim_server.h"
#include "support/sim_fixture.h"

namespace pelivo::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Form encoding as a browser does it: spaces as "+", everything else that is
// not unreserved as %XX.
std::string form_body(const Fields& fields) {
    // Indexed by four bits at a time, so the digits must stay in ascending order.
    static const char* const HEX = "0123456789ABCDEF";
    std::string body;
    for (const auto& [name, value] : fields) {
        // An empty body marks the first pair. This holds even for an empty name and value, since
        // each pair writes at least its "=".
        if (!body.empty())
            body += '&';
        // Name and value are encoded by the same loop. The later test for the name compares
        // addresses, so a value with the same text as its name is not mistaken for it.
        for (const std::string* part : {&name, &value}) {
            // Bytes are read as unsigned because isalnum is undefined for negative values and the
            // shift below must give 0 to 15. UTF-8 bytes above 127 would be negative where char is
            // signed.
            for (const unsigned char c : *part) {
                if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                    body += static_cast<char>(c);
                } else if (c == ' ') {
                    body += '+';
                } else {
                    body += '%';
                    // High half first: the byte E4, which begins "中", gives 14 and then 4, so
                    // "%E4". The whole character becomes "%E4%B8%AD".
                    body += HEX[c >> 4];
                    body += HEX[c & 15];
                }
            }
            if (part == &name)
                body += '=';
        }
    }
    return body;
}

// Adds an HTTP client and the agent API calls to the running sim. What a test sends goes over a
// real connection, as a device's request would.
class SimServerTest : public SimTest {
  protected:
    // A new client for each call, so an aborted connection in one step does not carry over to the
    // next. The ten seconds keep a silent sim from hanging the test.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", sim().port());
        c.set_read_timeout(10);
        return c;
    }

    // Takes the body already encoded, so that a test can also send malformed forms. The result is
    // false when no reply arrived.
    httplib::Result post_form(const std::string& body) {
        return client().Post("/agent_api.php", body, "application/x-www-form-urlencoded");
    }

    // One agent API call; the reply envelope.
    Json call(const Fields& fields) {
        const auto result = post_form(form_body(fields));
        // Without a reply there is no body to parse, so the test ends here with a readable reason.
        if (!result)
            throw std::runtime_error("agent API unreachable");
        // Refusals pass this check as well, because their code is in the envelope and not in the
        // HTTP status.
        EXPECT_EQ(result->status, 200);
        return Json::parse(result->body);
    }

    // Puts action and token first and the other fields behind them in the given order.
    Json call_with_token(const std::string& action, Fields more = {}) {
        // The token is made on first use and kept, so the calls of one test come from the same
        // device, and a test that does not need one creates none.
        if (token_.empty())
            token_ = sim().create_token("运营小王");
        Fields fields{{"action", action}, {"token", token_}};
        fields.insert(fields.end(), more.begin(), more.end());
        return call(fields);
    }

    std::string token_;
};

// Compared as a whole with the reply, so a refusal that also carried a "data" key would not match.
Json refusal(int code, const std::string& msg) {
    return Json{{"code", code}, {"msg", msg}};
}

// An action with nothing to return must answer with an empty object as data, not with null and not
// without the key.
Json ok(Json data = Json::object()) {
    return Json{{"code", 200}, {"msg", "ok"}, {"data", std::move(data)}};
}

// A code is swapped for a token once. After that it is refused in the same words as an unknown, an
// empty or an expired one, so the reply does not tell them apart.
TEST_F(SimServerTest, ConnectTakesAFreshCodeOnceInAnyLetterCase) {
    const std::string code = sim().create_code("运营小王");
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{6}"))) << code;

    // Sent in lower case although it was issued in upper case, to show that letter case is ignored
    // when a code is looked up.
    std::string lower = code;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Json reply =
        call({{"action", "connect"}, {"code", lower}, {"device_name", "Windows电脑"}});
    ASSERT_EQ(reply["code"], 200) << reply;
    // 32 lower-case hex digits.
    EXPECT_TRUE(
        std::regex_match(reply["data"]["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(reply["data"]["nickname"], "运营小王");
    // The token just handed out works at once for another call.
    EXPECT_EQ(call({{"action", "ping"}, {"token", reply["data"]["token"]}}), ok());

    // With expires_in 0 the code has run out by the time it is tried below. Storing it in upper
    // case shows that codes given by hand follow the same form as generated ones.
    const Json stale = sim().admin_post("codes", Json{{"code", "old123"}, {"expires_in", 0}});
    EXPECT_EQ(stale["code"], "OLD123");
    // The first entry is the code already used above, in its original spelling.
    for (const std::string& bad :
         {code, std::string("ZZZZZZ"), std::string(), std::string("OLD123")}) {
        EXPECT_EQ(call({{"action", "connect"}, {"code", bad}, {"device_name", "x"}}),
                  refusal(400, "连接码无效或已过期"))
            << "code " << bad;
    }
}

TEST_F(SimServerTest, EveryActionButConnectNeedsALiveToken) {
    // A token that once existed and was deleted must be refused just like a missing one.
    const std::string revoked = sim().create_token();
    sim().admin_delete("tokens/" + revoked);
    for (const char* action :
         {"ping", "pending", "result", "config", "bind_account", "delete_account", "save_flow",
          "get_flow", "vision_pending", "vision_result", "report", "monitor_pending", "version"}) {
        // Thirteen actions with a missing, a revoked and an empty token make 39 calls. None
        // carries the action's own fields, so a 401 also shows that the token is checked before
        // the parameters.
        for (const Fields& auth : {Fields{}, Fields{{"token", revoked}}, Fields{{"token", ""}}}) {
            Fields fields{{"action", action}};
            fields.insert(fields.end(), auth.begin(), auth.end());
            const Json reply = call(fields);
            EXPECT_EQ(reply, refusal(401, "设备令牌无效，请重新连接")) << action;
        }
    }
    EXPECT_EQ(call_with_token("launch_rockets"), refusal(400, "未知操作"));
    // A missing action is refused as unknown although the token is not valid either, so the action
    // is looked at before the token.
    EXPECT_EQ(call({{"token", "x"}}), refusal(400, "未知操作"));
}

TEST_F(SimServerTest, PendingHandsTasksBackVerbatimUntilAFinalResult) {
    // The keys are deliberately not in alphabetical order and the id is a number, while the second
    // task has a text id. Both must come back unchanged.
    const Json first = Json::parse(R"({"title":"春日穿搭","task_id":7,"images":["/img/1.jpg"],
                                       "account":{"id":1001},"platform":"xhs"})");
    const Json second = Json::parse(R"({"task_id":"t-8","content":"正文","topics":"#a #b"})");
    sim().admin_post("tasks", first);
    sim().admin_post("tasks", second);

    // Comparing the dumped text makes key order and the difference between 7 and "7" count.
    const auto pending_tasks = [&] { return call_with_token("pending")["data"]["tasks"].dump(); };
    EXPECT_EQ(pending_tasks(), Json::array({first, second}).dump());

    // The form can only carry the text "7", yet it has to be matched with the numeric id of the
    // task.
    call_with_token("result",
                    {{"task_id", "7"}, {"status", "1"}, {"error_msg", ""}, {"note_url", ""}});
    EXPECT_EQ(pending_tasks(), Json::array({first, second}).dump()) << "status 1 is not final";
    call_with_token("result", {{"task_id", "7"},
                               {"status", "2"},
                               {"error_msg", ""},
                               {"note_url", "https://www.sim.localhost/explore/1"}});
    EXPECT_EQ(pending_tasks(), Json::array({second}).dump());
    // Status 3 takes a task off the list just as status 2 does.
    call_with_token(
        "result",
        {{"task_id", "t-8"}, {"status", "3"}, {"error_msg", "未找到发布按钮"}, {"note_url", ""}});
    EXPECT_EQ(pending_tasks(), "[]");

    const Json results = sim().admin_get("state")["results"];
    // The first result is recorded too, although its status 1 left the task pending.
    ASSERT_EQ(results.size(), 3u);
    // Recorded as the text that was sent, without action and token.
    EXPECT_EQ(results[2], Json::parse(R"({"task_id":"t-8","status":"3","error_msg":"未找到发布按钮",
                                          "note_url":""})"));
    // A result without a task id is refused by name of the missing field, even with a live token.
    EXPECT_EQ(call_with_token("result", {{"status", "2"}}), refusal(400, "缺少参数 task_id"));
}

// An account is identified by platform and account id together, so the same id on another platform
// is a new account.
TEST_F(SimServerTest, BindReusesAnAccountPerPlatformAndDeleteRemovesIt) {
    struct Case {
        const char* platform;
        const char* account_id;
        int expected;
    };
    // Numbers start at 1001. The repeated xhs pair gets 1001 again and uses up no number, so the
    // next new accounts are 1002 and 1003.
    for (const Case& c : {Case{"xhs", "5f00a", 1001}, Case{"xhs", "5f00a", 1001},
                          Case{"douyin", "5f00a", 1002}, Case{"xhs", "77", 1003}}) {
        EXPECT_EQ(call_with_token("bind_account", {{"account_name", "小号"},
                                                   {"account_id", c.account_id},
                                                   {"avatar", ""},
                                                   {"platform", c.platform}}),
                  ok(Json{{"account_id", c.expected}}))
            << c.platform << "/" << c.account_id;
    }
    EXPECT_EQ(call_with_token("delete_account", {{"account_id", "1001"}}), ok());
    // A number already deleted, a text that is no number and an empty one all get the same 404.
    for (const char* gone : {"1001", "abc", ""}) {
        EXPECT_EQ(call_with_token("delete_account", {{"account_id", gone}}),
                  refusal(404, "账号不存在"));
    }
    const Json accounts = sim().admin_get("state")["accounts"];
    // 1002 and 1003 remain, in the order they were bound.
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]["id"], 1002);
    EXPECT_EQ(accounts[1]["account_name"], "小号");
}

TEST_F(SimServerTest, SavedFlowComesBackAsAnArrayForItsPlatform) {
    // Sent as JSON text inside a form field; the reply below must hold it as a parsed array.
    const std::string steps =
        R"([{"type": "click", "text": "发布笔记"}, {"type": "fill", "value": "标题"}])";
    const Json saved = call_with_token("save_flow", {{"platform", "douyin"},
                                                     {"name", "发布流程"},
                                                     {"start_url", "https://c.sim.localhost/上传"},
                                                     {"steps", steps}});
    ASSERT_EQ(saved["code"], 200) << saved;
    // Only the type of the id is fixed, not its value.
    EXPECT_TRUE(saved["data"]["id"].is_number());

    // The flow comes back with steps and start address only; its name shows up just in the admin
    // state.
    EXPECT_EQ(
        call_with_token("get_flow", {{"platform", "douyin"}}),
        ok(Json{{"flow",
                 {{"steps", Json::parse(steps)}, {"start_url", "https://c.sim.localhost/上传"}}}}));
    // Flows are kept per platform, and a platform without one gets empty data, not an error.
    EXPECT_EQ(call_with_token("get_flow", {{"platform", "xhs"}}), ok());
    EXPECT_EQ(sim().admin_get("state")["flows"]["douyin"]["name"], "发布流程");

    // Cut-off JSON, valid JSON that is an object and not an array, and an empty text. The last
    // get_flow for xhs below still finds nothing, so these refused saves stored nothing.
    for (const char* bad : {"[{\"type\": ", "{\"type\": \"click\"}", ""}) {
        EXPECT_EQ(call_with_token("save_flow", {{"platform", "xhs"}, {"steps", bad}}),
                  refusal(400, "steps 格式错误"))
            << bad;
    }

    const Json forced = Json::parse(R"({"steps":[],"start_url":""})");
    // A forced reply is returned although no flow was saved for xhs. Setting it to null afterwards
    // brings the normal answer back.
    sim().admin_put("replies/get_flow", forced);
    EXPECT_EQ(call_with_token("get_flow", {{"platform", "xhs"}}), ok(Json{{"flow", forced}}));
    sim().admin_put("replies/get_flow", nullptr);
    EXPECT_EQ(call_with_token("get_flow", {{"platform", "xhs"}}), ok());
}

// The set value is wrapped under "config" or "latest" for those two actions, while for
// monitor_pending it becomes the data itself.
TEST_F(SimServerTest, AdminRepliesShapeWhatTheirActionsReturn) {
    const Json config = Json::parse(R"({"title_selector":"#t","publish_text":"发布"})");
    const Json latest =
        Json::parse(R"({"version":"1.3.0","url":"/files/p.zip","md5":"AB","force":0})");
    const Json due =
        Json::parse(R"({"due":[{"id":3,"name":"对手","url":"https://x"}],"interval_hours":2})");
    struct Case {
        const char* action;
        Json admin_value;  // null: leave unset
        Json expected_data;
    };
    // For each action tried with a value, the unset case comes first and shows the default, such
    // as an interval of 6 hours with nothing due. A plain text is accepted for version as well as
    // an object.
    const std::vector<Case> cases{
        {"config", nullptr, Json::object()},
        {"config", config, Json{{"config", config}}},
        {"version", nullptr, Json::object()},
        {"version", latest, Json{{"latest", latest}}},
        {"version", "1.3.0", Json{{"latest", "1.3.0"}}},
        {"monitor_pending", nullptr, Json::parse(R"({"due":[],"interval_hours":6})")},
        {"monitor_pending", due, due},
        {"vision_pending", nullptr, Json::parse(R"({"tasks":[],"vision_config":{}})")},
    };
    for (const Case& c : cases) {
        // Clears what the case before may have set, because a null case must see the default and
        // not a leftover.
        sim().admin_delete(std::string("replies/") + c.action);
        if (!c.admin_value.is_null())
            sim().admin_put(std::string("replies/") + c.action, c.admin_value);
        EXPECT_EQ(call_with_token(c.action), ok(c.expected_data))
            << c.action << " " << c.admin_value;
    }
}

TEST_F(SimServerTest, VisionAndReportResultsAreRecorded) {
    // Two tasks are set up so that a result for one can be seen to leave the other in place.
    sim().admin_put(
        "replies/vision_pending",
        Json::parse(R"({"tasks":[{"task_id":1,"images":["//img/a.jpg"]},{"task_id":2,"images":[]}],
                                    "vision_config":{"api_base":"http://127.0.0.1:1/v1","api_key":"k"}})"));
    // The text "1" has to match the numeric id, as for publishing tasks.
    call_with_token("vision_result", {{"task_id", "1"},
                                      {"status", "2"},
                                      {"result", "一件白衬衫"},
                                      {"prompt", "p"},
                                      {"error_msg", ""}});
    const Json pending = call_with_token("vision_pending")["data"];
    // The finished task is gone from the forced reply, while the configuration given with it stays
    // as it was.
    ASSERT_EQ(pending["tasks"].size(), 1u);
    EXPECT_EQ(pending["tasks"][0]["task_id"], 2);
    EXPECT_EQ(pending["vision_config"]["api_key"], "k");

    EXPECT_EQ(call_with_token("report",
                              {{"competitor_id", "0"},
                               {"notes", R"([{"note_id": "n1", "title": "标题", "url": "u"}])"}}),
              ok());
    // The broken notes are refused and leave no record: the state below still holds a single
    // report.
    EXPECT_EQ(call_with_token("report", {{"competitor_id", "0"}, {"notes", "[{"}}),
              refusal(400, "notes 格式错误"));

    const Json state = sim().admin_get("state");
    EXPECT_EQ(state["vision_results"][0]["result"], "一件白衬衫");
    EXPECT_EQ(state["reports"], Json::parse(R"([{"competitor_id":"0",
                                                 "notes":[{"note_id":"n1","title":"标题","url":"u"}]}])"));
}

// A fault stands in for the normal answer as many times as its count says. Without a count it
// lasts until the faults are cleared.
TEST_F(SimServerTest, FaultsReplaceTheAnswerForTheirCount) {
    struct Case {
        Json fault;
        int status;
        std::string content_type;
        std::string body;
    };
    const std::string normal = ok().dump();
    // A body that is valid JSON is sent as application/json, other text as text/plain. An empty
    // body given on purpose is kept and not replaced by the default error, and a delay changes
    // only the time, not the answer.
    const std::vector<Case> cases{
        {{{"kind", "refuse"}, {"code", 503}, {"msg", "维护中"}},
         200,
         "application/json",
         refusal(503, "维护中").dump()},
        {{{"kind", "non_json"}}, 200, "text/html", "<html><body>502 Bad Gateway</body></html>"},
        {{{"kind", "http_status"}},
         500,
         "application/json",
         R"({"code":500,"msg":"服务器内部错误"})"},
        {{{"kind", "http_status"}, {"body", normal}}, 500, "application/json", normal},
        {{{"kind", "http_status"}, {"status", 404}, {"body", "gone"}}, 404, "text/plain", "gone"},
        {{{"kind", "http_status"}, {"status", 502}, {"body", ""}}, 502, "text/plain", ""},
        {{{"kind", "delay"}, {"seconds", 0.05}}, 200, "application/json", normal},
    };
    const std::string token = sim().create_token();
    // Encoded once and posted raw, since call() expects status 200 and JSON, which several faults
    // do not deliver.
    const std::string ping = form_body({{"action", "ping"}, {"token", token}});
    for (const Case& c : cases) {
        // The case is const, so the action and a count of one are added to a copy.
        Json fault = c.fault;
        fault["action"] = "ping";
        fault["count"] = 1;
        sim().admin_post("faults", fault);
        // The first round meets the fault. The second must get the normal answer again, which
        // shows that the count was used up.
        for (int round = 0; round < 2; ++round) {
            const auto result = post_form(ping);
            ASSERT_TRUE(result) << fault;
            const bool faulted = round == 0;
            EXPECT_EQ(result->status, faulted ? c.status : 200) << fault;
            EXPECT_EQ(result->body, faulted ? c.body : normal) << fault;
            if (faulted) {
                // Only the beginning is compared, so a charset after the type is allowed.
                EXPECT_EQ(result->get_header_value("Content-Type").rfind(c.content_type, 0), 0u)
                    << fault << " " << result->get_header_value("Content-Type");
            }
        }
    }

    // Matched by action, or "*" for all, until cleared.
    sim().admin_post("faults", Json{{"action", "pending"}, {"kind", "refuse"}, {"msg", "忙"}});
    // The fault set just before is for another action, so ping is not touched by it.
    EXPECT_EQ(post_form(ping)->body, normal);
    sim().admin_post("faults", Json{{"action", "*"}, {"kind", "non_json"}});
    // Three rounds in a row, because a fault without a count must not wear off after one request.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post_form(ping)->get_header_value("Content-Type"), "text/html");
    // Removes both remaining faults at once, the one for pending and the one for all actions.
    sim().admin_delete("faults");
    EXPECT_EQ(post_form(ping)->body, normal);
}

// What a client saw of one agent API request made with a one-second read time-out.
struct Sighting {
    // Filled in while the reply arrives, so it keeps what was seen even when the request ends in
    // an error.
    httplib::Error error = httplib::Error::Success;
    int status = 0;  // 0: no status line arrived
    std::string content_length;
    std::string body;
};

// Builds the request by hand to get callbacks for headers and body. A plain Post gives no response
// object after an error, and the part received before a stall would be lost.
Sighting watch_ping(int port, const std::string& token) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(1);
    Sighting seen;
    httplib::Request req;
    req.method = "POST";
    req.path = "/agent_api.php";
    req.body = form_body({{"action", "ping"}, {"token", token}});
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    // Runs once the headers are in and before the body is read. Returning true lets the transfer
    // go on.
    req.response_handler = [&](const httplib::Response& res) {
        seen.status = res.status;
        seen.content_length = res.get_header_value("Content-Length");
        return true;
    };
    // Called for each piece as it arrives; the pieces are joined in order.
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        seen.body.append(data, size);
        return true;
    };
    // The handlers refer to `seen`, which is filled by the time send returns.
    seen.error = c.send(req).error();
    return seen;
}

TEST_F(SimServerTest, DropClosesTheConnectionWithoutAReply) {
    const std::string token = sim().create_token();
    sim().admin_post("faults", Json{{"action", "ping"}, {"kind", "drop"}, {"count", 1}});
    const Sighting dropped = watch_ping(sim().port(), token);
    // Which error the client reports is left open; that no status line and no body arrived is what
    // tells a drop from a stall.
    EXPECT_NE(dropped.error, httplib::Error::Success);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.body, "");
    EXPECT_EQ(watch_ping(sim().port(), token).status, 200) << "the fault was for one request";
}

TEST_F(SimServerTest, StallSendsHeadersAndAFewBytesThenGoesQuiet) {
    const std::string token = sim().create_token();
    // 30 s of silence against the client's one second of waiting: the client gives up first, and
    // the test does not sit out the stall.
    sim().admin_post("faults",
                     Json{{"action", "ping"}, {"kind", "stall"}, {"seconds", 30}, {"count", 1}});
    const Sighting stalled = watch_ping(sim().port(), token);
    EXPECT_EQ(stalled.error, httplib::Error::Read);
    EXPECT_EQ(stalled.status, 200);
    // More is announced than is sent, so the client keeps waiting for the rest until its read
    // time-out.
    EXPECT_EQ(stalled.content_length, "1024");
    EXPECT_FALSE(stalled.body.empty());
    EXPECT_LT(stalled.body.size(), 1024u);
}

TEST_F(SimServerTest, RequestLogKeepsEveryFieldDecodedAndInOrder) {
    // Written by hand because form_body would not produce these forms: a name without "=", broken
    // escapes, and a byte that is not valid UTF-8.
    const std::string raw =
        "action=ping&token=T&z=%E4%B8%AD%E6%96%87+x%2By&a=a%26b%3Dc&empty=&bare"
        "&bad=%ZZ%4&utf=%FF";
    // "T" is not a live token, but a refused request must be logged too. Only the arrival of a
    // reply is checked here.
    ASSERT_TRUE(post_form(raw));
    call_with_token("pending");

    const Json log = sim().requests();
    // Two agent calls, though a token was created in between: admin requests do not appear in this
    // log.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["action"], "ping");
    EXPECT_EQ(log[0]["http_method"], "POST");
    EXPECT_EQ(log[0]["content_type"], "application/x-www-form-urlencoded");
    const Json& fields = log[0]["fields"];
    std::vector<std::string> names;
    for (const auto& [name, value] : fields.items())
        names.push_back(name);
    // "bare" is listed like the others, so a name without a value is not dropped.
    EXPECT_EQ(names, (std::vector<std::string>{"action", "token", "z", "a", "empty", "bare", "bad",
                                               "utf"}));
    // Covers three rules at once: %XX bytes are joined into UTF-8, "+" is a space, and %2B is a
    // real plus sign.
    EXPECT_EQ(fields["z"], "中文 x+y");
    EXPECT_EQ(fields["a"], "a&b=c");
    EXPECT_EQ(fields["empty"], "");
    // Escapes that cannot be decoded stay as they were sent.
    EXPECT_EQ(fields["bad"], "%ZZ%4");
    // The three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(fields["utf"], "\xEF\xBF\xBD") << "bytes that are not UTF-8 are shown, not fatal";

    // The argument filters by action, so the raw ping above is left out.
    const Json pending = sim().requests("pending");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["fields"]["token"], token_);
    sim().admin_delete("requests");
    EXPECT_EQ(sim().requests(), Json::array());
}

TEST_F(SimServerTest, FilesStreamsAndRedirectsAreServedAndLogged) {
    // The length is given because the data contains a zero byte, at which a plain C string would
    // end.
    const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
    sim().put_file("cover.png", image, "image/png");

    auto c = client();
    const auto got = c.Get("/files/cover.png", {{"Referer", "https://www.sim.localhost/"},
                                                {"Cookie", "a=1"},
                                                {"User-Agent", "Mozilla/5.0"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, image);
    EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
    // This miss is logged as well, which moves the next request to index 2 of the downloads below.
    EXPECT_EQ(c.Get("/files/missing")->status, 404);

    const auto sized = c.Get("/stream/size?bytes=200000");
    ASSERT_TRUE(sized);
    // The stream repeats one letter, so both length and content can be checked without a file.
    EXPECT_EQ(sized->body, std::string(200000, 'x'));
    EXPECT_EQ(sized->get_header_value("Content-Length"), "200000");
    EXPECT_EQ(c.Get("/stream/size?bytes=lots")->status, 400);

    const auto moved = c.Get("/redirect?to=%2Ffiles%2Fcover.png");
    ASSERT_TRUE(moved);
    // httplib does not follow redirects unless told to, so the 302 itself is seen here, with the
    // target decoded.
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->get_header_value("Location"), "/files/cover.png");

    std::size_t streamed = 0;
    // The receiver returns false once 1 MiB has come in, which is the only thing that ends this
    // transfer; httplib reports that as Canceled.
    const auto endless = c.Get("/stream/endless", [&](const char*, std::size_t size) {
        streamed += size;
        return streamed < (1u << 20);
    });
    EXPECT_EQ(endless.error(), httplib::Error::Canceled);
    EXPECT_GE(streamed, 1u << 20);

    const Json downloads = sim().admin_get("downloads");
    ASSERT_GE(downloads.size(), 5u);
    // Lists just the three headers the test set itself, with the names spelled as they were sent.
    EXPECT_EQ(downloads[0], Json::parse(R"({"method":"GET","path":"/files/cover.png","query":"",
        "headers":{"Referer":"https://www.sim.localhost/","Cookie":"a=1","User-Agent":"Mozilla/5.0"}})"));
    EXPECT_EQ(downloads[2]["query"], "bytes=200000");
}

// The cases cover wrong JSON, wrong types, a missing or unknown fault setting and values out of
// range. File names with ".." or an encoded slash are refused too.
TEST_F(SimServerTest, BadAdminInputIsRefusedWithAReason) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    // 400 is for input that cannot be accepted, 404 for a name that does not exist, such as a
    // token that was not issued or a forced reply for ping.
    for (const Case& c : {
             Case{"POST", "/admin/codes", "not json", 400},
             Case{"POST", "/admin/codes", R"({"code": 5})", 400},
             Case{"POST", "/admin/tasks", "[1]", 400},
             Case{"POST", "/admin/faults", R"({"action":"ping","kind":"explode"})", 400},
             Case{"POST", "/admin/faults", R"({"kind":"drop"})", 400},
             Case{"POST", "/admin/faults", R"({"action":"*","kind":"delay","seconds":-1})", 400},
             Case{"POST", "/admin/faults", R"({"action":"*","kind":"refuse","count":0})", 400},
             Case{"PUT", "/admin/replies/monitor_pending", "[]", 400},
             Case{"PUT", "/admin/replies/ping", "{}", 404},
             Case{"PUT", "/admin/files/..", "x", 400},
             Case{"PUT", "/admin/files/a%2Fb", "x", 400},
             Case{"DELETE", "/admin/tokens/never-issued", "", 404},
         }) {
        auto cl = client();
        // The method is turned into a std::string because comparing two char pointers would
        // compare addresses, not text.
        const auto result =
            std::string(c.method) == "POST"  ? cl.Post(c.path, c.body, "application/json")
            : std::string(c.method) == "PUT" ? cl.Put(c.path, c.body, "application/json")
                                             : cl.Delete(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, c.status) << c.method << " " << c.path << " " << c.body;
        // The reason is expected as a JSON object even where the request was not JSON.
        EXPECT_TRUE(Json::parse(result->body).contains("error")) << result->body;
    }
    // Four of the cases above tried to set a fault; none may be left half stored.
    EXPECT_EQ(sim().admin_get("faults"), Json::array());
}

// Uses servers of its own and not the shared sim, which the other tests need running.
TEST(SimServer, ListensOnAFreePortAndKeepsItsStateAcrossARestart) {
    sim::SimServer server;
    // Started without arguments, the server picks a free port, which is known only afterwards from
    // port().
    server.start();
    const int first_port = server.port();
    ASSERT_GT(first_port, 0);
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(first_port));
    // A second start is refused and leaves the running server as it was: the requests below still
    // reach it on the first port.
    EXPECT_THROW(server.start(), std::logic_error);
    sim::SimServer rival;
    // A taken port is a runtime error, unlike the misuse above, because it depends on the machine
    // and not on the caller.
    EXPECT_THROW(rival.start("127.0.0.1", first_port), std::runtime_error) << "the port is taken";

    httplib::Client admin("127.0.0.1", first_port);
    // This token is the state whose survival is tested; the chosen text lets it be used again
    // after the restart.
    ASSERT_EQ(admin.Post("/admin/tokens", R"({"token":"kept"})", "application/json")->status, 200);
    server.stop();
    // 0 is the answer while nothing is listening, so first_port had to be saved before the stop.
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(httplib::Client("127.0.0.1", first_port).Get("/admin/state"));

    // The old port is asked for by number, as a device that still has the old address would need
    // it.
    server.start("127.0.0.1", first_port);
    httplib::Client again("127.0.0.1", server.port());
    const auto reply =
        again.Post("/agent_api.php", "action=ping&token=kept", "application/x-www-form-urlencoded");
    ASSERT_TRUE(reply);
    // Code 200 and not 401 shows that the token set before the stop is still known.
    EXPECT_EQ(Json::parse(reply->body)["code"], 200);
}

}  // namespace
}  // namespace pelivo::test
