/*
 * Runs download_and_install against local HTTP servers and checks what it stages, what it reports
 * and what it leaves behind. serve() publishes bytes and returns their address, info_for()
 * describes the update, and run() carries it out while collecting the messages. A successful run
 * leaves the new files, a marker and the version text, but the old program stays in place until a
 * later start. A failed run must leave no marker, not even one from an earlier run, because the
 * next start acts on it.
 */
#include "update/installer.h"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "signing.h"
#include "support/sim_fixture.h"
#include "update/marker.h"
#include "update_test_support.h"

namespace pelivo::update {
namespace {

using namespace testing;
using Messages = std::vector<std::pair<std::string, std::string>>;
using Files = std::vector<std::pair<std::string, std::string>>;

const std::string OK_INFO = "info";
// The tests compare whole messages, so new wording in the installer has to be repeated here.
const std::string DONE = "下载完成，即将重启完成升级…";
// Also the expected message when the server gives no digest at all.
const std::string MD5_BAD = "文件校验失败（MD5 不匹配），已取消升级";
// Covers a missing, an unreadable and a wrong signature alike.
const std::string SIG_BAD = "文件校验失败（签名无效），已取消升级";

// A packaged installation in a temporary folder, updated from pelivo-sim.
class DownloadAndInstall : public test::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        write_bytes(exe(), "old program");
        options_.app_dir = dir_.path();
        options_.executable = exe();
        // With no key the digest alone decides. The signature test sets a key of its own.
        options_.public_key.clear();
    }

    fs::path exe() const { return dir_ / "pelivo.exe"; }
    fs::path marker() const { return dir_ / MARKER_FILE; }
    fs::path extract() const { return dir_ / EXTRACT_FOLDER; }

    // The end of the name matters: it becomes the end of the address, which selects the executable
    // or the package form. Tests serve new bytes under a name used before, and the later bytes
    // count.
    std::string serve(const std::string& name, const std::string& bytes) {
        sim().put_file(name, bytes, "application/octet-stream");
        return sim().base_url() + "/files/" + name;
    }
    // The signature is empty by default, which is accepted only as long as no public key is
    // configured.
    static UpdateInfo info_for(const std::string& url, const std::string& md5,
                               const std::string& sig = {}) {
        UpdateInfo info;
        info.need = true;
        info.latest = "1.3.0";
        info.url = url;
        info.md5 = md5;
        info.sig = sig;
        return info;
    }
    bool run(const UpdateInfo& info) {
        // Without this, messages of an earlier run would mix with those of the current one in
        // tests that loop over cases.
        messages_.clear();
        return download_and_install(
            info,
            [this](std::string_view level, std::string_view text) {
                // The views are copied into strings, because the text behind them need not outlive
                // the callback.
                messages_.emplace_back(level, text);
            },
            options_);
    }
    // Calling back() on an empty vector is undefined, so a run without messages gives an empty
    // text.
    std::string last_message() const { return messages_.empty() ? "" : messages_.back().second; }
    // Nothing staged, no download left behind: only the program and, when
    // asked, the unpacked folder remain.
    void expect_nothing_staged(const std::string& what) const {
        EXPECT_FALSE(fs::exists(marker())) << what;
        EXPECT_FALSE(fs::exists(dir_ / "update_version.txt")) << what;
        EXPECT_FALSE(fs::exists(dir_ / EXE_WORK_FILE)) << what;
        EXPECT_FALSE(fs::exists(dir_ / ZIP_WORK_FILE)) << what;
        EXPECT_EQ(read_bytes(exe()), "old program") << what;
    }

    TempDir dir_;
    UpdateOptions options_;
    Messages messages_;
    // Packaged mode for the whole test. In a development build the installer stops before the
    // download.
    PackagedFlavour packaged_;
};

TEST_F(DownloadAndInstall, ExecutableFormStagesAVerifiedDownload) {
    const std::string program = "new program " + std::string(20000, 'x');
    // The digest is passed in capitals, although md5_hex is used elsewhere as the lower-case form:
    // the comparison must not depend on case.
    ASSERT_TRUE(run(info_for(serve("pelivo-1.3.0.exe", program), upper(md5_hex(program)))));

    EXPECT_EQ(messages_, (Messages{{"info", "正在下载新版本…"}, {"info", DONE}}));
    // Two lines: the file to install, then the program it replaces. The apply step reads them in
    // this order.
    EXPECT_EQ(read_marker(marker()),
              (std::vector<std::string>{(dir_ / "update_tmp.exe").string(), exe().string()}));
    EXPECT_EQ(read_bytes(dir_ / "update_tmp.exe"), program);
    EXPECT_EQ(read_bytes(exe()), "old program");  // replaced only at the next start
    // The version it brings, for the start after the update to compare.
    EXPECT_EQ(read_bytes(dir_ / "update_version.txt"), "1.3.0");
}

TEST_F(DownloadAndInstall, DigestDecidesForBothForms) {
    const std::string zip = make_zip({{"pelivo.exe", "new program"}});
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        std::string md5;
        bool staged;
    };
    // A missing digest is treated like a wrong one, for executables and packages alike, so a file
    // that nobody vouches for is not staged.
    const Case cases[] = {
        {"exe, lower-case digest", "p.exe", "new", md5_hex("new"), true},
        {"exe, upper-case digest", "p.exe", "new", upper(md5_hex("new")), true},
        {"exe, wrong digest", "p.exe", "new", md5_hex("other"), false},
        {"exe, wrong digest in capitals", "p.exe", "new", upper(md5_hex("other")), false},
        {"exe, no digest", "p.exe", "new", "", false},
        {"zip, lower-case digest", "p.zip", zip, md5_hex(zip), true},
        {"zip, upper-case digest", "p.zip", zip, upper(md5_hex(zip)), true},
        {"zip, wrong digest", "p.zip", zip, md5_hex("other"), false},
        {"zip, no digest", "p.zip", zip, "", false},
    };
    for (const auto& c : cases) {
        // A staged row leaves its marker behind. Removing it makes sure that the marker found
        // below was written by this row.
        fs::remove(marker());
        EXPECT_EQ(run(info_for(serve(c.name, c.bytes), c.md5)), c.staged) << c.what;
        if (c.staged) {
            EXPECT_EQ(last_message(), DONE) << c.what;
            EXPECT_TRUE(fs::exists(marker())) << c.what;
        } else {
            EXPECT_EQ(messages_.back(), (std::pair<std::string, std::string>{"error", MD5_BAD}))
                << c.what;
            expect_nothing_staged(c.what);
        }
    }
}

TEST_F(DownloadAndInstall, FormFollowsTheAddressEnding) {
    const std::string zip = make_zip({{"pelivo.exe", "new program"}});
    serve("pkg.ZIP", zip);
    serve("pkg.zip", zip);

    // The ending is matched without regard to case, so .ZIP selects the package form.
    ASSERT_TRUE(run(info_for(sim().base_url() + "/files/pkg.ZIP", md5_hex(zip))));
    EXPECT_EQ(messages_.front().second, "正在下载新版本（完整包）…");
    // Four lines are the package form of the marker; the executable form has two.
    EXPECT_EQ(read_marker(marker())->size(), 4u);

    // The address now ends in "?x=1" and not in .zip, so the same bytes are staged as an
    // executable. The query is not cut off before the ending is tested.
    ASSERT_TRUE(run(info_for(sim().base_url() + "/files/pkg.zip?x=1", md5_hex(zip))));
    EXPECT_EQ(messages_.front().second, "正在下载新版本…");
    EXPECT_EQ(read_marker(marker()),
              (std::vector<std::string>{(dir_ / "update_tmp.exe").string(), exe().string()}));
}

TEST_F(DownloadAndInstall, PackageWithNestedExecutable) {
    // The program sits two folders deep and its extension is in capitals, so it has to be found by
    // searching the unpacked tree.
    const std::string zip = make_zip({{"readme.txt", "notes"},
                                      {"app/", ""},
                                      {"app/bin/Pelivo.EXE", "new program"},
                                      {"app/resources/stealth.min.js", "js"}});
    ASSERT_TRUE(run(info_for(serve("full.zip", zip), md5_hex(zip))));

    EXPECT_EQ(messages_, (Messages{{"info", "正在下载新版本（完整包）…"}, {"info", DONE}}));
    // In order: the form, the unpacked folder, the program to replace, and the program found in
    // the package. The last one need not have the name or the place of the program it replaces.
    EXPECT_EQ(read_marker(marker()),
              (std::vector<std::string>{"ARCHIVE", extract().string(), exe().string(),
                                        (extract() / "app/bin/Pelivo.EXE").string()}));
    EXPECT_EQ(tree_of(extract()), (Files{{"app/bin/Pelivo.EXE", "new program"},
                                         {"app/resources/stealth.min.js", "js"},
                                         {"readme.txt", "notes"}}));
}

TEST_F(DownloadAndInstall, PackageWithoutExecutable) {
    // This file is absent from the final listing, which shows that the folder is emptied before
    // the package is unpacked.
    write_bytes(extract() / "left-over.txt", "from an earlier extraction");
    const std::string zip = make_zip({{"readme.txt", "notes"}, {"lib/qt.dll", "dll"}});
    // The digest is right, so the run gets past the download and the unpacking and fails in the
    // search for a program.
    EXPECT_FALSE(run(info_for(serve("noexe.zip", zip), md5_hex(zip))));

    EXPECT_EQ(messages_.back(),
              (std::pair<std::string, std::string>{"error", "压缩包内未找到 exe 文件"}));
    EXPECT_FALSE(fs::exists(marker()));
    // The folder stays until the next extraction, which starts afresh.
    EXPECT_EQ(tree_of(extract()), (Files{{"lib/qt.dll", "dll"}, {"readme.txt", "notes"}}));
}

TEST_F(DownloadAndInstall, MaliciousEntriesStayInside) {
    // Lies beside dir_, where ../../ leads from the extraction folder: one step up is dir_, the
    // next is its parent.
    write_bytes(dir_.path().parent_path() / "pelivo-victim.txt", "untouched");
    const std::string escaping = make_zip({{"../escape.txt", "1"},
                                           {"/abs.txt", "2"},
                                           {"../../pelivo-victim.txt", "overwritten"},
                                           {"pelivo.exe", "new program"}});
    // Climbing names do not fail the run. They are cleaned to names inside the folder, and the
    // package is staged like any other.
    EXPECT_TRUE(run(info_for(serve("escaping.zip", escaping), md5_hex(escaping))));
    EXPECT_EQ(tree_of(extract()), (Files{{"abs.txt", "2"},
                                         {"escape.txt", "1"},
                                         {"pelivo-victim.txt", "overwritten"},
                                         {"pelivo.exe", "new program"}}));

    // The link leads to the parent of dir_, and the second entry would be written through it.
    // Refusing the link fails the whole package, although it also contains a program.
    const std::string linking = make_zip({{"out", "", "../.."},
                                          {"out/pelivo-victim.txt", "overwritten"},
                                          {"pelivo.exe", "new program"}});
    EXPECT_FALSE(run(info_for(serve("linking.zip", linking), md5_hex(linking))));
    EXPECT_TRUE(last_message().starts_with("解压失败：")) << last_message();
    // The first package did stage a marker, so this also shows that a failed run withdraws an
    // earlier one.
    EXPECT_FALSE(fs::exists(marker()));

    EXPECT_EQ(read_bytes(dir_.path().parent_path() / "pelivo-victim.txt"), "untouched");
    // Not covered by the temporary folder, so it is removed by hand.
    fs::remove(dir_.path().parent_path() / "pelivo-victim.txt");
}

TEST_F(DownloadAndInstall, DownloadFailuresStageNothing) {
    // The cap is 65,536 bytes: bodies of 200000 and 100000 are past it, one of 1000 is not. A
    // transfer must also bring 16 bytes within 2 seconds, and at a byte per second only about 2
    // arrive, so the small body fails for being slow. Low values keep the test short.
    options_.max_download = 64 * 1024;
    options_.executable_timeout = std::chrono::seconds(2);
    options_.min_progress = 16;
    const std::string base = sim().base_url();
    struct Case {
        const char* what;
        std::string url;
        std::string error;  // what follows "下载失败："; "*" when any
    };
    // The rows cover error statuses, bodies that are too long or too slow, schemes other than
    // HTTP, and a dead port. The redirect row shows that file: is refused as a target too, not
    // just as the first address.
    const Case cases[] = {
        {"404", base + "/files/missing.exe", "HTTP 404"},
        {"404 for a package", base + "/files/missing.zip", "HTTP 404"},
        {"endless body without a length", base + "/stream/endless", "*"},
        {"known length past the cap", base + "/stream/size?bytes=200000", "*"},
        {"a byte per second, announcing a length past the cap", base + "/stream/slow?bytes=100000",
         "*"},
        {"a byte per second under the cap", base + "/stream/slow?bytes=1000",
         "timed out: fewer than 16 bytes in 2 s"},
        {"file: address", "file:///etc/passwd", "*"},
        {"ftp: address", "ftp://127.0.0.1/pelivo.exe", "*"},
        {"redirect to file:", base + "/redirect?to=file:///etc/passwd", "*"},
        {"nobody listening", "http://127.0.0.1:1/pelivo.exe", "*"},
    };
    for (const auto& c : cases) {
        // A marker from an earlier staging must not survive a failed run.
        write_exe_marker(marker(), dir_ / "update_tmp.exe", exe());
        write_bytes(dir_ / "update_version.txt", "1.2.9");
        EXPECT_FALSE(run(info_for(c.url, md5_hex("anything")))) << c.what;
        // An assertion, because back() on the next line needs at least one message.
        ASSERT_FALSE(messages_.empty()) << c.what;
        EXPECT_EQ(messages_.back().first, "error") << c.what;
        if (c.error == "*") {
            EXPECT_TRUE(last_message().starts_with("下载失败："))
                << c.what << ": " << last_message();
        } else {
            EXPECT_EQ(last_message(), "下载失败：" + c.error) << c.what;
        }
        // Besides the finished work files, the .part names checked next must be gone too, so
        // nothing of a broken download stays on disk.
        expect_nothing_staged(c.what);
        EXPECT_FALSE(fs::exists(dir_ / "update_tmp.exe.part")) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "update_tmp.zip.part")) << c.what;
    }
}

// A download server that answers GET /status/N with status N and the same
// bytes every time, for the statuses pelivo-sim has no file route for.
class StatusServer {
  public:
    // The port is bound before the thread starts, so url() is correct as soon as the constructor
    // returns. The system picks a free port, which lets test runs go on side by side.
    explicit StatusServer(std::string body) : body_(std::move(body)) {
        server_.Get(R"(/status/(\d+))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        res.status = std::stoi(req.matches[1].str());
                        res.set_content(body_, "application/octet-stream");
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~StatusServer() {
        // stop() makes listen_after_bind return; without it join() would wait forever. Both have
        // to happen before the members go, since the thread uses server_ and destroying a thread
        // that was not joined ends the process.
        server_.stop();
        thread_.join();
    }
    // The handler and the thread both hold this, so the object must stay at one address. Deleting
    // the copy also rules out a move.
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    std::string url(int status, const std::string& ending) const {
        // The ending goes into the query, so the path still matches the route while the whole
        // address ends in .exe and selects the executable form.
        return "http://127.0.0.1:" + std::to_string(port_) + "/status/" + std::to_string(status) +
               "?file=pelivo" + ending;
    }

  private:
    std::string body_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Only a final status of 400 or above fails the download; below it the
// digest alone decides.
TEST_F(DownloadAndInstall, OnlyAnErrorStatusFailsTheDownload) {
    const std::string program = "new program";
    StatusServer server(program);
    // 203 and 206 pass because the server sends the full body each time and the digest matches.
    // 206 is not taken as a sign that a part is missing.
    const struct {
        int status;
        bool staged;
    } cases[] = {{200, true}, {203, true}, {206, true}, {400, false}, {410, false}, {503, false}};
    for (const auto& c : cases) {
        const std::string what = "HTTP " + std::to_string(c.status);
        EXPECT_EQ(run(info_for(server.url(c.status, ".exe"), md5_hex(program))), c.staged) << what;
        if (c.staged) {
            EXPECT_EQ(last_message(), DONE) << what;
            EXPECT_EQ(read_bytes(dir_ / EXE_WORK_FILE), program) << what;
            EXPECT_TRUE(fs::exists(marker())) << what;
        } else {
            EXPECT_EQ(last_message(), "下载失败：" + what) << what;
            expect_nothing_staged(what);
            EXPECT_FALSE(fs::exists(dir_ / "update_tmp.exe.part")) << what;
        }
        // The next row must not find the download of this one. When the row failed there is no
        // file, and fs::remove then just returns false.
        fs::remove(dir_ / EXE_WORK_FILE);
    }
}

TEST_F(DownloadAndInstall, NoAddressNoDownload) {
    EXPECT_FALSE(run(info_for("", md5_hex("x"))));
    EXPECT_EQ(messages_, (Messages{{"error", "服务端未配置下载地址，请到后台填写"}}));
    // The server saw no download, so the run ended before a request was sent.
    EXPECT_TRUE(sim().admin_get("downloads").empty());
}

TEST_F(DownloadAndInstall, DevelopmentBuildOnlySaysSo) {
    // Takes the place of the fixture's packaged_ until the end of this test.
    PackagedFlavour development(false);
    // Address and digest are both good, so the build flavour is the one thing left to stop the
    // run.
    const std::string url = serve("p.exe", "new");
    EXPECT_FALSE(run(info_for(url, md5_hex("new"))));
    EXPECT_EQ(messages_, (Messages{{"info", "发现新版本 1.3.0，开发模式跳过自动替换"}}));
    EXPECT_TRUE(sim().admin_get("downloads").empty());
    expect_nothing_staged("development build");
}

TEST_F(DownloadAndInstall, SignatureMatrixWithAConfiguredKey) {
    SigningKey release;
    SigningKey stranger;
    // From here on a valid signature is required in addition to the digest.
    options_.public_key = release.public_raw_base64();
    const std::string program = "new program";
    std::string tampered = program;
    // Flips the lowest bit of the p in "new program", 0x70 to 0x71, which makes it "new qrogram".
    // The length stays the same.
    tampered[4] ^= 0x01;
    struct Case {
        const char* what;
        std::string served;
        std::string sig;
        bool staged;
    };
    // The valid row comes last, so no earlier row can have left a marker or a program for the
    // failing ones to find.
    const Case cases[] = {
        {"missing", program, "", false},
        {"bad Base64", program, "%%%not base64%%%", false},
        {"wrong key", program, stranger.sign_base64(program), false},
        // The digest matches what was served; only the signature can tell.
        {"valid, on a one-byte-tampered file", tampered, release.sign_base64(program), false},
        {"valid", program, release.sign_base64(program), true},
    };
    for (const auto& c : cases) {
        // The digest is computed from the bytes served, so it matches in every row and the
        // signature decides the outcome.
        EXPECT_EQ(run(info_for(serve("signed.exe", c.served), md5_hex(c.served), c.sig)), c.staged)
            << c.what;
        if (c.staged) {
            EXPECT_EQ(read_bytes(dir_ / "update_tmp.exe"), program);
            EXPECT_TRUE(fs::exists(marker()));
        } else {
            EXPECT_EQ(messages_.back(), (std::pair<std::string, std::string>{"error", SIG_BAD}))
                << c.what;
            expect_nothing_staged(c.what);
        }
    }
}

TEST_F(DownloadAndInstall, WithoutAKeyTheDigestAloneDecides) {
    // Guards the premise of the test: with a key set, the empty signature below would be refused.
    ASSERT_TRUE(options_.public_key.empty());
    EXPECT_TRUE(run(info_for(serve("p.exe", "new"), md5_hex("new"), "")));
    EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace pelivo::update
