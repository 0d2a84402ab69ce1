/*
 * Checks the HTTP helpers. The two encoders are compared with literal tables, while the transfer
 * tests send real requests to the simulator that SimTest provides. Those mostly start from
 * Http::get and then tighten one limit at a time: body cap, timeout or minimum progress. A
 * response converts to true on success; after a failure its error text or status shows what ended
 * the transfer.
 */
#include "net/http.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::net {
namespace {

using test::SimTest;

TEST(FormEncode, Utf8SpacesAndReservedCharacters) {
    EXPECT_EQ(form_encode({{"action", "connect"}, {"device_name", "Windows电脑"}}),
              "action=connect&device_name=Windows%E7%94%B5%E8%84%91");
    // A space becomes "+", so a literal "+" has to become "%2B" or the two could not be told
    // apart. An empty value keeps its "=".
    EXPECT_EQ(form_encode({{"a b", "x&y=z+1/~"}, {"empty", ""}}), "a+b=x%26y%3Dz%2B1%2F~&empty=");
}

TEST(EscapeUrl, OnlyWhatMayNotStandRawIsEncoded) {
    // A percent sign stays only when two hex digits follow it: "%2F" is left alone, while
    // "100%.jpg" and the trailing "%4" get "%25". Non-ASCII text is encoded in the path but kept
    // in the host.
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"https://ci.example/img/a b.jpg", "https://ci.example/img/a%20b.jpg"},
        {"https://ci.example/a%20b.jpg?x=%2F", "https://ci.example/a%20b.jpg?x=%2F"},
        {"https://ci.example/100%.jpg", "https://ci.example/100%25.jpg"},
        {"https://ci.example/%zz%4", "https://ci.example/%25zz%254"},
        {"https://ci.example/图.jpg", "https://ci.example/%E5%9B%BE.jpg"},
        {"https://ci.example/p;v=1/a:b@c!$&'()*+,=?q=[1]#frag",
         "https://ci.example/p;v=1/a:b@c!$&'()*+,=?q=[1]#frag"},
        {"https://ci.example/a\"<>\\^`{|}\tz",
         "https://ci.example/a%22%3C%3E%5C%5E%60%7B%7C%7D%09z"},
        {"https://user:pw@[::1]:8443/x y", "https://user:pw@[::1]:8443/x%20y"},
        {"https://例子.测试/a b", "https://例子.测试/a%20b"},
        {"https://ci.example", "https://ci.example"},
        {"https://ci.example?a b", "https://ci.example?a%20b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_url(c.url), c.expected) << c.url;
    }
}

class Http : public SimTest {
  protected:
    HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = sim().base_url() + path;
        request.timeout = std::chrono::seconds(5);
        return request;
    }
};

TEST_F(Http, BodyOverTheCapFailsWithoutUnboundedMemory) {
    auto request = get("/stream/size?bytes=1000");
    request.max_body = 999;
    // The cap is inclusive: 1000 bytes fail against 999 and pass against 1000.
    auto response = http_request(request);
    EXPECT_FALSE(response);
    EXPECT_EQ(response.error, "reply larger than 999 bytes");

    request.max_body = 1000;
    EXPECT_TRUE(http_request(request));

    // Without a length announced, the cap still holds while the body streams.
    auto endless = get("/stream/endless");
    endless.max_body = 2 * MiB;
    EXPECT_EQ(http_request(endless).error, "reply larger than 2 MiB");
}

TEST_F(Http, StalledTransferEndsAtTheTimeout) {
    // The stall is set to 5 s against a timeout of 1 s, so the client has to give up first.
    sim().admin_post("faults", test::Json{{"action", "ping"}, {"kind", "stall"}, {"seconds", 5}});
    HttpRequest post;
    post.method = "POST";
    post.url = sim().base_url() + "/agent_api.php";
    post.body = "action=ping&token=x";
    post.timeout = std::chrono::seconds(1);
    auto response = http_request(post);
    EXPECT_FALSE(response);
    EXPECT_EQ(response.error, "timed out: no data for 1 s");
}

TEST_F(Http, TrickleUnderTheMinimumProgressEndsAfterOneWindow) {
    // One byte a second never lets the wait for data run out.
    auto trickle = get("/stream/slow?bytes=100");
    trickle.timeout = std::chrono::seconds(2);
    // At one byte a second, about 2 bytes arrive in the 2 s window, well under the 10 required.
    trickle.min_progress = 10;
    auto response = http_request(trickle);
    EXPECT_FALSE(response);
    EXPECT_EQ(response.error, "timed out: fewer than 10 bytes in 2 s");

    // Slow but steady enough passes.
    auto steady = get("/stream/slow?bytes=4");
    steady.timeout = std::chrono::seconds(3);
    steady.min_progress = 1;
    auto ok = http_request(steady);
    EXPECT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok.body, "xxxx");
}

TEST_F(Http, OnlyHttpAndHttpsAreFollowed) {
    auto response = http_request(get("/redirect?to=file:///etc/hostname"));
    EXPECT_FALSE(response);
    // The inner "?" and "=" are escaped so that they stay inside the "to" parameter; the redirect
    // then leads to a 3-byte body.
    auto ok = http_request(get("/redirect?to=/stream/size%3Fbytes%3D3"));
    EXPECT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok.body, "xxx");
}

TEST_F(Http, DownloadWritesTheFileOnlyOnSuccess) {
    const fs::path dir = fs::temp_directory_path() / ("pelivo-dl-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    sim().put_file("pkg.bin", std::string(100000, 'p'), "application/octet-stream");

    auto response = http_download(get("/files/pkg.bin"), dir / "pkg.bin");
    EXPECT_TRUE(response);
    EXPECT_EQ(fs::file_size(dir / "pkg.bin"), 100000u);

    // An existing target has to survive both an error status and a body cut off at the cap.
    common::write_file_atomic(dir / "old.bin", "old");
    EXPECT_EQ(http_download(get("/files/missing"), dir / "old.bin").status, 404);
    EXPECT_EQ(common::read_file(dir / "old.bin"), "old");

    auto capped = get("/stream/endless");
    capped.max_body = MiB;
    EXPECT_FALSE(http_download(capped, dir / "old.bin"));
    EXPECT_EQ(common::read_file(dir / "old.bin"), "old");
    // The two entries are pkg.bin and old.bin; a leftover partial file would make it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              2);  // no .part left
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelivo::net
