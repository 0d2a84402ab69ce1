// What the built-in publisher keeps of a failing page, in a real Chromium on
// pelivo-sim's creator portal: the picture of a page that never confirmed,
// the picture handed over when the time limit cancels the run, a browser
// killed under the run, and a picture that never comes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/browser_session.h"
#include "automation/driver/driver_process.h"
#include "automation/driver/page.h"
#include "automation/failure_evidence.h"
#include "automation/publisher/publisher.h"
#include "automation/support/test_loop.h"
#include "common/json.h"
#include "common/pause.h"
#include "state/platforms.h"
#include "support/processes.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace pelivo::automation::publisher {
namespace {

constexpr int PUBLISH_VIEWPORT_WIDTH = 1440;

// One pixel of GIF: the publisher hands files over as they are.
std::string pixel() {
    const unsigned char bytes[] = {
        'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0,   0, '!', 0xF9, 4,
        0,   0,   0,   0,   0,   ',', 0, 0, 0, 0, 1,    0, 1, 0,    0, 2, 2, 'D', 1, 0,   ';'};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Waits (polling the sim) until the portal has seen a publish click: the
// run is then on its page, past the upload.
asio::awaitable<void> until_publish_clicked() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (test::SimFixture::instance().portal()["clicks"].empty()) {
        timer.expires_after(std::chrono::milliseconds{100});
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Kills every process below this one (the driver and its browser).
void kill_children() {
    for (const auto& process : driver::process_tree(static_cast<int>(::getpid()))) {
        if (process.pid != ::getpid()) {
            ::kill(process.pid, SIGKILL);
        }
    }
}

void expect_no_process_left() {
    EXPECT_TRUE(test::processes_left().empty()) << "a process outlived the run";
}

class PublishEvidence : public test::SimTest {
  protected:
    static void SetUpTestSuite() {
        for (const auto& [name, value] : sim().origin_env()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        state::reset_origins_for_testing();
    }

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "the publish profile is headed: run under xvfb-run";
        }
        test::SimTest::SetUp();
        common::set_time_scale_for_testing(0.05);
        dir_ = fs::temp_directory_path() /
               ("pelivo-evidence-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "cookies");
        request_.session_file = dir_ / "cookies" / "xhs_1.json";
        common::write_json_file(request_.session_file, sim().portal_session(),
                                common::FileAccess::OwnerOnly);
        std::ofstream(dir_ / "a.jpg", std::ios::binary) << pixel();
        request_.task_id = 1;
        request_.platform = "xhs";
        request_.title = "标题一";
        request_.content = "正文";
        request_.images = {dir_ / "a.jpg"};
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    fs::path dir_;
    PublishRequest request_;
    asio::io_context io_;
};

TEST_F(PublishEvidence, APublishThatNeverConfirmsBringsAPictureOfItsPage) {
    sim().set_portal_scenario("publish_disabled");
    const PublishResult result =
        testing::run_on(io_, publish_xhs(request_), std::chrono::seconds{240});

    ASSERT_FALSE(result.ok);
    ASSERT_TRUE(result.evidence.has_value());
    EXPECT_EQ(result.evidence->url.rfind(sim().creator_origin(), 0), 0u) << result.evidence->url;
    EXPECT_EQ(result.evidence->missing, "");
    const QImage picture = QImage::fromData(QByteArray::fromStdString(result.evidence->png), "PNG");
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), PUBLISH_VIEWPORT_WIDTH);
    EXPECT_GT(picture.height(), 0);
    expect_no_process_left();
}

TEST_F(PublishEvidence, ASuccessfulRunBringsNone) {
    sim().set_portal_scenario("normal");
    const PublishResult result =
        testing::run_on(io_, publish_xhs(request_), std::chrono::seconds{240});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(result.evidence.has_value());
}

// The time limit comes while the page waits for its confirmation: the run
// hands the picture over in its clean-up, then closes and passes the
// cancellation on.
TEST_F(PublishEvidence, ARunCancelledOnItsPageHandsThePictureOverBeforeClosing) {
    sim().set_portal_scenario("stay");
    common::set_time_scale_for_testing(1.0);  // the page is left in time to be cancelled there
    auto handed = std::make_shared<std::optional<PublishResult>>();
    request_.on_cancelled = [handed](PublishResult partial) { *handed = std::move(partial); };

    using namespace asio::experimental::awaitable_operators;
    auto race = [](PublishRequest request) -> asio::awaitable<int> {
        auto run = publish_xhs(std::move(request));
        auto limit = until_publish_clicked();
        auto outcome = co_await (std::move(run) || std::move(limit));
        co_return static_cast<int>(outcome.index());
    };
    EXPECT_EQ(testing::run_on(io_, race(request_), std::chrono::seconds{240}), 1);

    ASSERT_TRUE(handed->has_value());
    ASSERT_TRUE((*handed)->evidence.has_value());
    EXPECT_EQ((*handed)->evidence->url.rfind(sim().creator_origin(), 0), 0u);
    const QImage picture =
        QImage::fromData(QByteArray::fromStdString((*handed)->evidence->png), "PNG");
    EXPECT_EQ(picture.width(), PUBLISH_VIEWPORT_WIDTH);
    EXPECT_FALSE((*handed)->steps.empty());
    expect_no_process_left();
}

// The browser dies under the run: the failure is the run's as before, and the
// evidence is the address without a picture.
TEST_F(PublishEvidence, ABrowserKilledUnderTheRunLeavesTheAddressWithoutAPicture) {
    sim().set_portal_scenario("stay");
    common::set_time_scale_for_testing(1.0);
    auto kill_when_clicked = []() -> asio::awaitable<void> {
        co_await until_publish_clicked();
        kill_children();
    };
    asio::co_spawn(io_, kill_when_clicked(), asio::detached);
    const PublishResult result =
        testing::run_on(io_, publish_xhs(request_), std::chrono::seconds{240});

    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    ASSERT_TRUE(result.evidence.has_value());
    EXPECT_EQ(result.evidence->png, "");
    EXPECT_FALSE(result.evidence->missing.empty());
    EXPECT_EQ(result.evidence->url.rfind(sim().creator_origin(), 0), 0u) << result.evidence->url;
    expect_no_process_left();
}

// A page whose renderer is stuck never gives its picture: the capture gives
// up at its limit, says so, and the session still closes.
TEST_F(PublishEvidence, APictureThatNeverComesIsGivenUpAtItsLimit) {
    SessionRequest session_request;
    session_request.session_file = request_.session_file;
    auto body = [](BrowserSession& session) -> asio::awaitable<FailureEvidence> {
        auto page = session.page();
        co_await page->set_content(
            "<p>busy</p><script>setTimeout(() => { for (;;) {} }, 50)</script>");
        asio::steady_timer settle(co_await asio::this_coro::executor,
                                  std::chrono::milliseconds{300});
        co_await settle.async_wait(asio::use_awaitable);
        co_return co_await capture_evidence(page, std::chrono::milliseconds{500});
    };
    const FailureEvidence evidence =
        testing::run_on(io_, with_browser_session(Profile::Publish, session_request, body),
                        std::chrono::seconds{120});
    EXPECT_EQ(evidence.png, "");
    EXPECT_NE(evidence.missing.find("超时"), std::string::npos) << evidence.missing;
    expect_no_process_left();
}

}  // namespace
}  // namespace pelivo::automation::publisher
