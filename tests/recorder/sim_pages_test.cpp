// pelivo-sim's Douyin and Channels publish pages at the HTTP level: which
// page a visitor gets with and without a login, and what the forms' own
// requests leave in the record that GET /admin/pages/{site} reads. What the
// pages do in a browser is covered by the recording tests beside this one.
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/sim_fixture.h"

namespace pelivo::test {
namespace {

constexpr const char* DOUYIN = "douyin.sim.localhost";
constexpr const char* CHANNELS = "channels.sim.localhost";
constexpr const char* CREATOR = "creator.sim.localhost";

class UploadPagesTest : public SimTest {
  protected:
    httplib::Result request(const std::string& method, const std::string& host,
                            const std::string& target, const std::string& cookie = {},
                            const std::string& body = {},
                            const std::string& type = "application/json") {
        httplib::Client client("127.0.0.1", sim().port());
        client.set_read_timeout(10);
        httplib::Headers headers{{"Host", host + ":" + std::to_string(sim().port())}};
        if (!cookie.empty())
            headers.emplace("Cookie", cookie);
        if (method == "GET")
            return client.Get(target.c_str(), headers);
        return client.Post(target.c_str(), headers, body, type.c_str());
    }

    // "sessionid=..." of a new login to `site`.
    std::string login(const std::string& site) {
        const Json cookie = sim().site_session(site)["cookies"][0];
        return cookie["name"].get<std::string>() + "=" + cookie["value"].get<std::string>();
    }
};

bool shows_qr_code(const httplib::Result& page) {
    return page->body.find("id=\"qr\"") != std::string::npos;
}

TEST_F(UploadPagesTest, ALoginOfTheSiteOpensThePublishFormElseTheQrCode) {
    const std::string douyin = login("douyin");
    const std::string channels = login("channels");
    struct Case {
        const char* host;
        const char* path;
        const std::string* cookie;
        const char* form_text;  // only in the form; nullptr: the QR code
    };
    // The create page is recognised by the address of the form it refers to, the others by a text
    // of the form. The last two rows swap the logins, so a session of the wrong site is tried in
    // both directions.
    const Case cases[] = {
        {DOUYIN, "/creator-micro/content/upload", &douyin, "添加作品标题"},
        {CHANNELS, "/platform/post/create", &channels, "/platform/post/form"},
        {CHANNELS, "/platform/post/form?scene=create&_t=1", &channels, "概括视频主要内容"},
        {CHANNELS, "/platform/post/form", &douyin, nullptr},  // a Douyin login is no Channels login
        {DOUYIN, "/creator-micro/content/upload", &channels, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path);
        // Each path is first asked for without a cookie: the answer is a plain 200 with the QR
        // code, not a redirect or an error status.
        const auto anonymous = request("GET", c.host, c.path);
        ASSERT_TRUE(anonymous);
        EXPECT_EQ(anonymous->status, 200);
        EXPECT_TRUE(shows_qr_code(anonymous));

        const auto page = request("GET", c.host, c.path, *c.cookie);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        // One comparison covers both kinds of row: no QR code where a form is expected, a QR code
        // where form_text is null.
        EXPECT_EQ(shows_qr_code(page), c.form_text == nullptr);
        if (c.form_text) {
            EXPECT_NE(page->body.find(c.form_text), std::string::npos);
        }
    }
    EXPECT_EQ(request("GET", DOUYIN, "/platform/post/form", douyin)->status, 404)
        << "Channels' path only";
}

TEST_F(UploadPagesTest, TheFormsRecordWhatTheyReceivedPerSite) {
    const std::string douyin = login("douyin");
    // The name travels in the query, so it must be passed percent-encoded; the body is the raw
    // bytes of the file.
    const auto upload = [this](const std::string& host, const std::string& cookie,
                               const std::string& name, const std::string& bytes) {
        return request("POST", host, "/__sim/pages/upload?name=" + name + "&type=image%2Fjpeg",
                       cookie, bytes, "application/octet-stream");
    };
    // A refused upload takes no id: the first accepted one after this still gets 0.
    EXPECT_EQ(upload(DOUYIN, "", "a.jpg", "abc")->status, 401);
    EXPECT_EQ(upload(DOUYIN, douyin, "a.jpg", "abc")->body, R"({"id":0})");
    // %E5%9B%BE is 图 in UTF-8, and the record below shows it decoded.
    EXPECT_EQ(upload(DOUYIN, douyin, "%E5%9B%BE.jpg", "def")->body, R"({"id":1})");
    EXPECT_EQ(upload(CREATOR, douyin, "a.jpg", "abc")->status, 404) << "the portal has its own";

    // Only usable entries may survive. Of the tags, 3 and null are no strings and are dropped. Of
    // the images, 1 and 0 are ids handed out above and keep this order, while 7 was never given
    // out, "0" is a string and -1 is negative.
    const std::string publish =
        R"({"title":"春日","body":"正文 #春天 ","tags":["春天",3,null],"images":[1,0,7,"0",-1]})";
    const auto published = request("POST", DOUYIN, "/__sim/pages/publish", douyin, publish);
    EXPECT_EQ(published->status, 200);
    EXPECT_EQ(Json::parse(published->body), (Json{{"outcome", "published"}, {"id", 0}}));
    EXPECT_EQ(request("POST", CHANNELS, "/__sim/pages/publish", douyin, publish)->status, 401);
    // Valid JSON that is no object is refused like broken JSON, and neither adds a publish to the
    // record checked next.
    EXPECT_EQ(request("POST", DOUYIN, "/__sim/pages/publish", douyin, "[1]")->status, 400);
    EXPECT_EQ(request("POST", DOUYIN, "/__sim/pages/publish", douyin, "{not json")->status, 400);

    // The files follow the images list, so 图.jpg with id 1 comes before a.jpg with id 0. The body
    // keeps its trailing space.
    EXPECT_EQ(sim().upload_page("douyin"), Json::parse(R"({
        "uploads": [
          {"name": "a.jpg", "size": 3,
           "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "content_type": "image/jpeg"},
          {"name": "图.jpg", "size": 3,
           "sha256": "cb8379ac2098aa165029e3938a51da0bcecfc008fd6795f401178647f96c5b34", "content_type": "image/jpeg"}],
        "publishes": [
          {"title": "春日", "body": "正文 #春天 ", "tags": ["春天"], "files": [
            {"name": "图.jpg", "size": 3, "sha256": "cb8379ac2098aa165029e3938a51da0bcecfc008fd6795f401178647f96c5b34"},
            {"name": "a.jpg", "size": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]}]})"));
    const Json empty = Json::parse(R"({"uploads": [], "publishes": []})");
    EXPECT_EQ(sim().upload_page("channels"), empty);
    EXPECT_THROW(sim().upload_page("creator"), std::runtime_error)
        << "the portal reports at /admin/portal";

    sim().admin_delete("pages/douyin");
    EXPECT_EQ(sim().upload_page("douyin"), empty);
    // The record is filled once more so that the reset has something to clear.
    upload(DOUYIN, douyin, "a.jpg", "abc");
    sim().reset();
    EXPECT_EQ(sim().upload_page("douyin"), empty);
}

}  // namespace
}  // namespace pelivo::test
