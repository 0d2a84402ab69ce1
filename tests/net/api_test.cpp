/*
 * Runs ApiClient over real HTTP against the simulated back-end and checks both ends of an
 * exchange: what the caller gets or catches, and what the server recorded. The fixture creates a
 * device token, client() builds a client with it, and fault() makes the simulator answer an action
 * wrongly. Thrown errors are turned into plain values, so that tables of cases can compare them. A
 * second fixture adds a temporary folder for the image downloads.
 */
#include "net/api.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/operator_texts.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::net {
namespace {

using test::SimTest;
namespace texts = test::texts;

class Api : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        token_ = sim().create_token("运营小王");
    }
    // The suffix is appended to the server address; "/" gives an address with a trailing slash, as
    // an operator might type it.
    ApiClient client(const std::string& suffix = "") const {
        return ApiClient(sim().base_url() + suffix, token_);
    }
    // A fault stays in force after a request has met it, so one can serve several calls. Loops
    // delete the earlier faults before they add the next.
    void fault(Json spec) { sim().admin_post("faults", spec); }
    // The fields of the last request of `action`, in the order they came.
    Json last_fields(const std::string& action) {
        Json requests = sim().requests(action);
        // A null Json if the action was never requested, so a comparison fails instead of reading
        // from an empty list.
        return requests.empty() ? Json() : requests.back()["fields"];
    }
    // Success is reported as "(no error)". Exceptions other than ApiError are not caught here and
    // fail the test.
    static std::string message_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const ApiError& e) {
            return e.what();
        }
        return "(no error)";
    }
    // nullopt means that the call went through, which keeps success apart from each kind of error.
    static std::optional<ApiError::Kind> kind_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const ApiError& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    std::string token_;
};

TEST_F(Api, TrailingSlashesGiveTheSameEndpoint) {
    ApiClient api(sim().base_url() + "///", token_);
    // All three slashes are dropped, so the endpoint has a single one before agent_api.php; the
    // ping then shows that the address works.
    EXPECT_EQ(api.server_url, sim().base_url());
    EXPECT_EQ(api.endpoint(), sim().base_url() + "/agent_api.php");
    EXPECT_NO_THROW(api.ping());
}

TEST_F(Api, ConnectSendsFieldsInOrderAndReturnsTheToken) {
    const std::string code = sim().create_code("运营小王");
    // Built without a token, because connect is the call that obtains one.
    Json data = ApiClient(sim().base_url()).connect(code, "Windows电脑");
    EXPECT_EQ(data["nickname"], "运营小王");
    EXPECT_FALSE(data["token"].get<std::string>().empty());
    // The texts are compared, so the order of the fields counts as well as their values.
    EXPECT_EQ(last_fields("connect").dump(),
              Json({{"action", "connect"}, {"code", code}, {"device_name", "Windows电脑"}}).dump());
    // The same code again: it was used up by the first call, so a second device cannot connect
    // with it.
    EXPECT_EQ(message_of([&] { ApiClient(sim().base_url()).connect(code, "x"); }),
              "连接码无效或已过期");
}

// The `code` in the body decides, not the HTTP status: status 500 with code 200 succeeds, while
// status 200 with code "200" is refused because the code is text. A body that is no JSON object
// has no code to judge and counts as a bad reply.
TEST_F(Api, EnvelopeRules) {
    using Kind = ApiError::Kind;
    struct Case {
        const char* name;
        Json fault;
        std::string expected;  // "" for success
        std::optional<Kind> kind;
    };
    const Case cases[] = {
        {"HTTP 500 with code 200 is success",
         {{"kind", "http_status"}, {"status", 500}, {"body", R"({"code": 200, "msg": "ok"})"}},
         "",
         std::nullopt},
        {"code as text is a refusal",
         {{"kind", "http_status"},
          {"status", 200},
          {"body", R"({"code": "200", "msg": "文本码"})"}},
         "文本码",
         Kind::refused},
        {"refusal without msg",
         {{"kind", "http_status"}, {"status", 200}, {"body", R"({"code": 403})"}},
         texts::SERVER_ERROR,
         Kind::refused},
        {"refusal with msg",
         {{"kind", "refuse"}, {"code", 401}, {"msg", "设备令牌无效"}},
         "设备令牌无效",
         Kind::refused},
        {"non-JSON body", {{"kind", "non_json"}}, texts::BAD_REPLY, Kind::bad_reply},
        {"JSON but not an object",
         {{"kind", "http_status"}, {"status", 200}, {"body", "[200]"}},
         texts::BAD_REPLY,
         Kind::bad_reply},
        {"HTTP 500 with JSON refusal",
         {{"kind", "http_status"}, {"status", 500}},
         "服务器内部错误",
         Kind::refused},
    };
    for (const auto& c : cases) {
        sim().admin_delete("faults");
        // A copy, since the case is const and the fault still needs the action it applies to.
        Json spec = c.fault;
        spec["action"] = "ping";
        fault(spec);
        std::string got = message_of([&] { client().ping(); });
        // An empty expectation stands for success, which message_of() reports as "(no error)".
        EXPECT_EQ(got, c.expected.empty() ? "(no error)" : c.expected) << c.name;
        // A second request, which meets the same fault, to read the kind of the error.
        EXPECT_EQ(kind_of([&] { client().ping(); }), c.kind) << c.name;
    }
}

// A PHP back-end sends an empty or a non-empty array where an object is
// meant. Only the callers that read the payload need an object: `ping` and
// `delete_account` read `code` alone.
TEST_F(Api, OnlyPayloadReadersRequireAnObject) {
    for (const char* body : {R"({"code": 200, "data": [1, 2]})", R"({"code": 200, "data": "ok"})",
                             R"({"code": 200, "data": 7})"}) {
        sim().admin_delete("faults");
        // "*" covers all actions, so one fault answers each of the calls below.
        fault({{"action", "*"}, {"kind", "http_status"}, {"status", 200}, {"body", body}});
        auto api = client();
        EXPECT_NO_THROW(api.ping()) << body;
        EXPECT_TRUE(api.delete_account(5)) << body;
        // The calls are kept as functions so that each can be made twice, once for its message and
        // once for its kind.
        for (const auto& [name, call] : std::vector<std::pair<const char*, std::function<void()>>>{
                 {"pending", [&] { api.pending(); }},
                 {"config", [&] { api.fetch_config(); }},
                 {"get_flow", [&] { api.get_flow("xhs"); }},
                 {"vision_pending", [&] { api.vision_pending(); }},
                 {"connect", [&] { api.connect("ABC123", "Windows电脑"); }},
             }) {
            EXPECT_EQ(message_of(call), texts::BAD_REPLY) << name << ": " << body;
            EXPECT_EQ(kind_of(call), ApiError::Kind::bad_reply) << name << ": " << body;
        }
    }
}

TEST_F(Api, TransportFailuresSayTheServerIsUnreachable) {
    fault({{"action", "ping"}, {"kind", "drop"}});
    // Only the beginning is compared, because the reason after the colon depends on the transport.
    EXPECT_EQ(message_of([&] { client().ping(); }).rfind("无法连接服务器：", 0), 0u);

    sim().admin_delete("faults");
    // The server holds its answer for five seconds and the call below allows one, so the time
    // limit ends it.
    fault({{"action", "ping"}, {"kind", "stall"}, {"seconds", 5}});
    auto stalled = message_of([&] {
        // Called directly because it takes the time limit as an argument.
        client()._post("ping", {{"token", token_}}, std::chrono::seconds(1));
    });
    EXPECT_EQ(stalled.rfind("无法连接服务器：", 0), 0u) << stalled;

    // Port 1 on this machine, where no server is expected, stands for a back-end that refuses the
    // connection.
    ApiClient nowhere("http://127.0.0.1:1", token_);
    EXPECT_EQ(message_of([&] { nowhere.pending(); }).rfind("无法连接服务器：", 0), 0u);
    EXPECT_FALSE(nowhere.delete_account(5));  // never throws

    EXPECT_EQ(kind_of([&] { nowhere.ping(); }), ApiError::Kind::transport);
    // The stall from above is still in force, so this repeats the time-out: it is the same kind of
    // error as a refused connection.
    EXPECT_EQ(kind_of([&] {
                  client()._post("ping", {{"token", token_}}, std::chrono::seconds(1));
              }),
              ApiError::Kind::transport);
}

// A missing, a null and an empty-array payload are all accepted, unlike the filled array in the
// test above. Each caller has its own form of nothing: an empty list, nullopt, the id 0 or an
// empty object.
TEST_F(Api, EmptyPayloadsReadAsNothing) {
    for (const char* body :
         {R"({"code": 200})", R"({"code": 200, "data": null})", R"({"code": 200, "data": []})"}) {
        sim().admin_delete("faults");
        fault({{"action", "*"}, {"kind", "http_status"}, {"status", 200}, {"body", body}});
        auto api = client();
        EXPECT_TRUE(api.pending().empty()) << body;
        EXPECT_FALSE(api.fetch_config()) << body;
        EXPECT_FALSE(api.get_flow("xhs")) << body;
        EXPECT_EQ(api.bind_account("n", "1"), 0) << body;
        EXPECT_EQ(api.vision_pending(), Json::object()) << body;
    }
}

TEST_F(Api, ActionsRoundTripThroughTheBackEnd) {
    auto api = client();
    Json task = Json::parse(R"({"task_id": "7", "title": "春日", "images": ["/files/a.png"]})");
    sim().admin_post("tasks", task);
    // The task comes back unchanged, so the text "7" stays text and is not turned into a number.
    EXPECT_EQ(api.pending().dump(), Json::array({task}).dump());

    sim().admin_put("replies/config", Json::parse(R"({"publish_button": ["button.x"]})"));
    EXPECT_EQ(api.fetch_config()->dump(), R"({"publish_button":["button.x"]})");

    std::int64_t id = api.bind_account("甜品店", "5f00aa", "", "douyin");
    EXPECT_GT(id, 0);
    EXPECT_EQ(last_fields("bind_account").dump(), Json({{"action", "bind_account"},
                                                        {"token", token_},
                                                        {"account_name", "甜品店"},
                                                        {"account_id", "5f00aa"},
                                                        {"avatar", ""},
                                                        {"platform", "douyin"}})
                                                      .dump());
    EXPECT_TRUE(api.delete_account(id));
    // Refusals and transport failures both come back as false here, where other calls throw.
    EXPECT_FALSE(api.delete_account(id));  // gone: refused, reported as false

    Json steps = Json::parse(
        R"([{"type": "click", "text": "发布"}, {"type": "input", "value": "TITLE_HERE"}])");
    api.save_flow("xhs", "发布流程", "https://creator/publish", steps);
    // The steps travel as JSON text in one form field, with a space after each comma and colon and
    // with Chinese unescaped. That differs from the compact text dump() gives for the
    // configuration above.
    EXPECT_EQ(last_fields("save_flow")["steps"],
              R"([{"type": "click", "text": "发布"}, {"type": "input", "value": "TITLE_HERE"}])");
    auto flow = api.get_flow("xhs");
    ASSERT_TRUE(flow);
    // Compared as values, so the spacing of the stored text does not matter.
    EXPECT_EQ((*flow)["steps"], steps);
    EXPECT_EQ((*flow)["start_url"], "https://creator/publish");
    // A flow belongs to its platform; none was saved for this one, which is nullopt and not an
    // error.
    EXPECT_FALSE(api.get_flow("douyin"));
}

TEST_F(Api, BindAccountIdMustBeAWholeNumber) {
    struct Case {
        const char* body;
        // nullopt means that the call must throw. "12" and 13 are both read as numbers and an
        // empty text gives 0, but "abc" and a list are errors and not taken for 0.
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {R"({"code": 200, "data": {"account_id": "12"}})", 12},
        {R"({"code": 200, "data": {"account_id": 13}})", 13},
        {R"({"code": 200, "data": {"account_id": ""}})", 0},
        {R"({"code": 200, "data": {"account_id": "abc"}})", std::nullopt},
        {R"({"code": 200, "data": {"account_id": [1]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        sim().admin_delete("faults");
        fault({{"action", "bind_account"},
               {"kind", "http_status"},
               {"status", 200},
               {"body", c.body}});
        if (c.expected) {
            EXPECT_EQ(client().bind_account("n", "1"), *c.expected) << c.body;
        } else {
            EXPECT_THROW(client().bind_account("n", "1"), ApiError) << c.body;
        }
    }
}

// The limits count characters, not bytes. 错 and 析 take three bytes each in UTF-8, so 1000 of the
// first are cut to 900, which is 2700 bytes, and 7000 of the second to 6000, or 18000 bytes. A cut
// by bytes would keep a third of that and could split a character.
TEST_F(Api, ReportsCutLongTextsInCharacters) {
    std::string long_error;
    for (int i = 0; i < 1000; ++i)
        long_error += "错";
    // 10 + 600 = 610 characters, of which 500 are kept.
    std::string long_url = "https://x/" + std::string(600, 'u');
    client().report_result(42, ReportStatus::failed, long_error, long_url);
    Json fields = last_fields("result");
    EXPECT_EQ(fields["task_id"], "42");
    EXPECT_EQ(fields["status"], "3");
    EXPECT_EQ(fields["error_msg"].get<std::string>().size(), 900u * 3);
    EXPECT_EQ(fields["note_url"].get<std::string>().size(), 500u);

    std::string analysis;
    for (int i = 0; i < 7000; ++i)
        analysis += "析";
    client().vision_report(9, ReportStatus::done, analysis, std::string(2500, 'p'), "");
    fields = last_fields("vision_result");
    EXPECT_EQ(fields["result"].get<std::string>().size(), 6000u * 3);
    EXPECT_EQ(fields["prompt"].get<std::string>().size(), 2000u);
    // An empty text is still sent as a field and not left out.
    EXPECT_EQ(fields["error_msg"], "");

    // A refusal of a report goes unnoticed; only transport failures raise.
    fault({{"action", "result"}, {"kind", "refuse"}, {"msg", "任务不存在"}});
    EXPECT_NO_THROW(client().report_result(42, ReportStatus::done));
}

class DownloadImage : public Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        // The process id keeps test runs at the same time out of each other's folder.
        dir_ = fs::temp_directory_path() / ("pelivo-img-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DownloadImage, AddressForms) {
    sim().put_file("a.png", "\x89PNG fake", "image/png");
    // The server address ends in a slash and the image path begins with one; the download below
    // shows that they are joined properly.
    auto api = client("/");

    EXPECT_TRUE(api.download_image("/files/a.png", dir_ / "rel.png"));  // on the server
    EXPECT_EQ(common::read_file(dir_ / "rel.png"), "\x89PNG fake");
    EXPECT_TRUE(api.download_image(sim().base_url() + "/files/a.png", dir_ / "abs.png"));

    // "//host/…" goes over https; the plain-HTTP sim cannot answer that.
    auto before = sim().admin_get("downloads").size();
    EXPECT_FALSE(api.download_image("//127.0.0.1:" + std::to_string(sim().port()) + "/files/a.png",
                                    dir_ / "p.png"));
    // The count has not moved, so no plain HTTP request was made in place of the failed https one.
    EXPECT_EQ(sim().admin_get("downloads").size(), before);
    // Two leading slashes name another host and get only the scheme, while one slash means a path
    // on the server and gets the server's address.
    EXPECT_EQ(complete_image_url("//ci.example/a.jpg", "https://s"), "https://ci.example/a.jpg");
    EXPECT_EQ(complete_image_url("/a.jpg", "https://s"), "https://s/a.jpg");

    // The device token never travels with an image request.
    auto last = sim().admin_get("downloads").back();
    // The whole record is searched as text, so the token would be found in whichever recorded
    // field it stood.
    EXPECT_EQ(last.dump().find(token_), std::string::npos);
}

// Addresses from the back-end may hold what a URL must not carry raw.
TEST_F(DownloadImage, RawSpacesAndOtherCharactersAreEscaped) {
    sim().put_file("春 日 1.png", "\x89PNG spaced", "image/png");
    auto api = client();
    EXPECT_TRUE(api.download_image("/files/春 日 1.png", dir_ / "rel.png"));
    EXPECT_EQ(common::read_file(dir_ / "rel.png"), "\x89PNG spaced");
    EXPECT_TRUE(api.download_image(sim().base_url() + "/files/春 日 1.png", dir_ / "abs.png"));
    // An address that is already escaped is not escaped twice.
    EXPECT_TRUE(api.download_image("/files/%E6%98%A5%20%E6%97%A5%201.png", dir_ / "esc.png"));
    // Escaped again, %E6 would become %25E6 and name a file that does not exist.
    EXPECT_EQ(common::read_file(dir_ / "esc.png"), "\x89PNG spaced");
}

TEST_F(DownloadImage, FailuresReturnFalse) {
    sim().put_file("empty.png", "", "image/png");
    auto api = client();
    // The request itself succeeds, but a file of no bytes counts as a failure. As it stays on
    // disk, callers must go by the return value and not by whether the file exists.
    EXPECT_FALSE(api.download_image("/files/empty.png", dir_ / "e.png"));
    EXPECT_TRUE(fs::exists(dir_ / "e.png"));  // an empty file stays behind
    EXPECT_EQ(fs::file_size(dir_ / "e.png"), 0u);

    EXPECT_FALSE(api.download_image("/files/missing.png", dir_ / "m.png"));
    // A missing image leaves no file, unlike an empty one.
    EXPECT_FALSE(fs::exists(dir_ / "m.png"));

    // One byte over the cap, the smallest size that must be turned down; nothing of it may remain
    // on disk.
    const auto over_cap = "/stream/size?bytes=" + std::to_string(IMAGE_CAP + 1);
    EXPECT_FALSE(api.download_image(over_cap, dir_ / "big.png"));
    EXPECT_FALSE(fs::exists(dir_ / "big.png"));

    EXPECT_FALSE(api.download_image("/files/a.png", dir_ / "no-such-dir" / "x.png"));
}

}  // namespace
}  // namespace pelivo::net
