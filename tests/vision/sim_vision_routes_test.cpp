// pelivo-sim's image host and model service, spoken to as a plain client:
// who gets an image, and what the model service refuses.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/sim_fixture.h"

namespace pelivo::test {
namespace {

// Each helper opens a new client per call, so nothing carries over between requests: a request
// holds only the headers its caller passed, and every case stands by itself.
class SimVisionRoutes : public SimTest {
  protected:
    // The connection goes to the loopback address while the Host header names the image host, so
    // the test needs no name lookup for img.sim.localhost. Headers is a multimap: a Host in
    // `extra` would be sent as a second one, not in place of this one.
    httplib::Result get_image(const std::string& name, const httplib::Headers& extra) {
        httplib::Client client("127.0.0.1", sim().port());
        httplib::Headers headers{{"Host", "img.sim.localhost:" + std::to_string(sim().port())}};
        headers.insert(extra.begin(), extra.end());
        return client.Get("/img/" + name, headers);
    }
    // The default key is the one the sim takes without any setup, since this fixture never sets
    // another.
    httplib::Result post_model(const std::string& body,
                               const std::string& key = "sk-sim-vision-0000",
                               const std::string& path = "/compatible-mode/v1/chat/completions") {
        httplib::Client client("127.0.0.1", sim().port());
        return client.Post(path, httplib::Headers{{"Authorization", "Bearer " + key}}, body,
                           "application/json");
    }
    // Asked of the sim each time, so the cookie matches the account as it stands.
    std::string web_session() { return sim().admin_get("account")["web_session"]; }
};

// The rules grow stricter step by step: "open" asks for nothing, an image put without a rule needs
// the current web_session and the site's referer, "creator_page" needs the portal's Origin as
// well, and "none" refuses even the headers that satisfy the portal rule. An unknown name gives
// 404, so it can be told from a refusal.
TEST_F(SimVisionRoutes, ImagesGoOnlyToWhomTheirRuleLetsThrough) {
    // Every image has a letter of its own, so the body check further down shows which one was
    // served.
    sim().put_image("s.png", std::string(200, 's'), "image/png");
    sim().put_image("c.png", std::string(200, 'c'), "image/png", "creator_page");
    sim().put_image("o.bin", std::string(200, 'o'), "", "open");
    sim().put_image("n.png", std::string(200, 'n'), "image/png", "none");
    const std::string port = std::to_string(sim().port());
    const std::string cookie = "a1=x; web_session=" + web_session();
    const std::string referer = "http://www.sim.localhost:" + port + "/";
    // An origin has no slash at its end, while a referer does, so the cases add "/" only for
    // Referer.
    const std::string creator = "http://creator.sim.localhost:" + port;

    const struct {
        const char* name;
        std::string image;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"session: cookie and referer", "s.png", {{"Cookie", cookie}, {"Referer", referer}}, 200},
        {"session: no cookie", "s.png", {{"Referer", referer}}, 403},
        {"session: a stale cookie",
         "s.png",
         {{"Cookie", "web_session=old"}, {"Referer", referer}},
         403},
        {"session: no referer", "s.png", {{"Cookie", cookie}}, 403},
        {"session: another site's referer",
         "s.png",
         {{"Cookie", cookie}, {"Referer", "http://evil.localhost:" + port + "/"}},
         403},
        {"creator page: without its origin",
         "c.png",
         {{"Cookie", cookie}, {"Referer", referer}},
         403},
        {"creator page: from the portal",
         "c.png",
         {{"Cookie", cookie}, {"Referer", creator + "/"}, {"Origin", creator}},
         200},
        {"open", "o.bin", {}, 200},
        {"none",
         "n.png",
         {{"Cookie", cookie}, {"Referer", creator + "/"}, {"Origin", creator}},
         403},
        {"unknown", "x.png", {{"Cookie", cookie}, {"Referer", referer}}, 404},
    };
    // A failed connection leaves the result empty, and reading its status would then be undefined,
    // hence the ASSERT before it.
    for (const auto& c : cases) {
        auto result = get_image(c.image, c.headers);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
    }

    // The portal case once more, now for its headers. A browser that sends cookies across origins
    // rejects "*" here, so the reply must name the exact origin and allow credentials.
    auto portal =
        get_image("c.png", {{"Cookie", cookie}, {"Referer", creator + "/"}, {"Origin", creator}});
    EXPECT_EQ(portal->get_header_value("Access-Control-Allow-Origin"), creator);
    EXPECT_EQ(portal->get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(portal->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(portal->body, std::string(200, 'c'));
    // An image without a type of its own: the header is empty, which clients take as none.
    EXPECT_EQ(get_image("o.bin", {})->get_header_value("Content-Type"), "");

    // Only the image host serves images.
    httplib::Client plain("127.0.0.1", sim().port());
    // This client sends its own address as Host, so even the open image is not found.
    EXPECT_EQ(plain.Get("/img/o.bin")->status, 404);
    // The ten cases and the two extra get_image calls make 12. Refused and unknown images are
    // counted, the request to the wrong host is not.
    EXPECT_EQ(sim().admin_get("images")["requests"].size(), std::size(cases) + 2);
}

// Each bad request departs from a good one in one respect, so the status can be traced to that
// respect.
TEST_F(SimVisionRoutes, TheModelServiceChecksKeyAndShape) {
    const std::string image =
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}})";
    // The image stands before the text, which makes it part 0 when the request is read back.
    const std::string good =
        R"({"model":"qwen-vl-plus","messages":[{"role":"user","content":[)" + image +
        R"(,{"type":"text","text":"hi"}]}],"temperature":0.5,"max_tokens":1600})";
    const struct {
        const char* name;
        std::string body;
        std::string key;
        int status;
    } cases[] = {
        {"well formed", good, "sk-sim-vision-0000", 200},
        {"wrong key", good, "sk-other", 401},
        {"not JSON", "hello", "sk-sim-vision-0000", 400},
        {"no model", R"({"messages":[{"role":"user","content":"x"}]})", "sk-sim-vision-0000", 400},
        {"no messages", R"({"model":"m","messages":[]})", "sk-sim-vision-0000", 400},
        {"image not Base64",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,@@"}}]}]})",
         "sk-sim-vision-0000", 400},
        {"max_tokens not whole",
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":1.5})",
         "sk-sim-vision-0000", 400},
    };
    // The order of the cases matters: the recorded requests are looked up by index below.
    for (const auto& c : cases) {
        auto result = post_model(c.body, c.key);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
        // A refusal must be JSON with a message in it. A body of another kind makes parse throw
        // and fails the test.
        if (c.status != 200) {
            EXPECT_FALSE(Json::parse(result->body)["error"]["message"].get<std::string>().empty())
                << c.name;
        }
    }
    // All seven requests are recorded, the six refused ones included.
    const Json requests = sim().admin_get("model")["requests"];
    ASSERT_EQ(requests.size(), std::size(cases));
    // Twelve Base64 characters with one "=" at the end stand for 12 / 4 * 3 - 1 = 8 bytes, so the
    // sim reports the decoded size.
    EXPECT_EQ(requests[0]["messages"][0]["parts"][0]["size"], 8);
    EXPECT_EQ(requests[1]["status"], 401);
    EXPECT_EQ(requests[1]["problem"], "Invalid key");

    // Scripted replies are checked as they are queued.
    EXPECT_THROW(sim().admin_post("model/replies", Json{{"text", "a"}, {"json", 1}}),
                 std::runtime_error);
    // The refusal comes out of the queueing call itself, so a badly scripted reply shows up there
    // and not as an odd answer to a later model call.
    EXPECT_THROW(sim().admin_post("model/replies", Json{{"bytes", -1}}), std::runtime_error);
}

}  // namespace
}  // namespace pelivo::test
