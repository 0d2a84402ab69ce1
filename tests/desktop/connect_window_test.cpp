/*
 * Checks pairing from typed text to saved settings: one plain test covers the input normalisers,
 * the others drive a real window, with a simulated back-end where an answer is needed. The fixture
 * gives the window a spawn function that runs each job on a thread of its own. A test clicks the
 * button, joins those threads and then calls deliver(), which runs what they posted to the UI
 * thread. The status line, the result and the Config hold the outcome only after that last step,
 * so the order matters.
 */
#include "app/connect_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/temp_home.h"
#include "desktop/qt_support.h"
#include "net/api.h"
#include "state/config.h"
#include "support/sim_fixture.h"

namespace pelivo::app {
namespace {

using test::deliver;
using test::JoiningSpawn;

TEST(PairingInput, AddressAndCodeAreNormalised) {
    const struct {
        const char* typed;
        const char* address;
    } addresses[] = {
        {"pelivo.example.cn/", "https://pelivo.example.cn"},
        {"  pelivo.example.cn//  ", "https://pelivo.example.cn"},
        {"http://10.0.0.5:8080/", "http://10.0.0.5:8080"},
        {"https://pelivo.example.cn", "https://pelivo.example.cn"},
        {"httpbin.local", "httpbin.local"},  // begins with "http": taken as typed
        {"", "https://"},
    };
    for (const auto& a : addresses) {
        EXPECT_EQ(normalize_server_address(a.typed), a.address) << a.typed;
    }
    EXPECT_EQ(normalize_code("  ab12cd \n"), "AB12CD");
    // U+3000 is the ideographic space, three bytes in UTF-8, so trimming has to know it as a whole
    // character and not just ASCII blanks.
    EXPECT_EQ(normalize_code("\u3000x9\u3000"), "X9");
    EXPECT_EQ(normalize_code("   "), "");
}

class PairingWindow : public test::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        cfg = std::make_unique<state::Config>();
        // The spawn function keeps a pointer to `threads`, so `threads` must outlive every use the
        // window makes of it. The window writes its outcome into this Config, where the tests read
        // it back.
        window = std::make_unique<ConnectWindow>(*cfg, threads.spawn());
        window->on_closed = [this] { ++closed; };
        window->show();
    }
    void TearDown() override {
        // Joining comes first so that no job is still running when the window goes; deliver() then
        // clears what is left in the queue before the next test.
        threads.join();
        window.reset();
        deliver();
    }
    // Presses the button and lets the request finish and report back.
    void press() {
        // The click handler runs inside mouseClick, so a job it starts is already in the list when
        // join() looks.
        QTest::mouseClick(window->connect_button, Qt::LeftButton);
        threads.join();
        deliver();
    }

    // Declared first and so destroyed last, after the Config and the window that use files in it.
    pelivo::testing::TempHome home;
    std::unique_ptr<state::Config> cfg;
    JoiningSpawn threads;
    std::unique_ptr<ConnectWindow> window;
    int closed = 0;
};

TEST_F(PairingWindow, OpensWithTheDefaultServerAndNoCode) {
    EXPECT_EQ(window->windowTitle(), "Pelivo - 首次连接");
    EXPECT_EQ(window->size(), QSize(520, 500));
    EXPECT_EQ(window->address_entry->text(), QString::fromUtf8(net::DEFAULT_SERVER));
    EXPECT_TRUE(window->code_entry->text().isEmpty());
    EXPECT_TRUE(window->status_line->text().isEmpty());
    EXPECT_EQ(window->connect_button->text(), "连  接");
}

TEST_F(PairingWindow, EmptyCodeAsksForOneAndSendsNothing) {
    // Three spaces normalise to an empty code, so the window answers by itself and the button
    // stays usable for the next try.
    window->code_entry->setText("   ");
    press();
    EXPECT_EQ(window->status_line->text(), "请填写连接码");
    EXPECT_TRUE(window->connect_button->isEnabled());
    EXPECT_EQ(threads.started(), 0u);
    EXPECT_TRUE(sim().requests("connect").empty());
}

TEST_F(PairingWindow, WhileAskingTheButtonIsDisabled) {
    window->address_entry->setText(QString::fromStdString(sim().base_url()));
    window->code_entry->setText("nope");
    // A bare click and not press(): press() would also deliver the answer, and the text shown
    // while waiting would be gone. Even if the thread has finished, its report waits for
    // deliver().
    QTest::mouseClick(window->connect_button, Qt::LeftButton);
    EXPECT_EQ(window->status_line->text(), "正在连接服务器…");
    EXPECT_FALSE(window->connect_button->isEnabled());
    threads.join();
    deliver();
}

TEST_F(PairingWindow, RefusalShowsTheBackEndsMessageAndAllowsAnotherTry) {
    window->address_entry->setText(QString::fromStdString(sim().base_url() + "/"));
    window->code_entry->setText("wrong1");
    press();
    // The back-end's own words for a code it does not know.
    EXPECT_EQ(window->status_line->text(), "连接失败：连接码无效或已过期");
    EXPECT_TRUE(window->connect_button->isEnabled());
    // A refusal must leave no trace: no result, no close callback and no config.json.
    EXPECT_FALSE(window->result());
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(std::filesystem::exists(home / "config.json"));

    // The operator fixes the code and presses again.
    window->code_entry->setText(QString::fromStdString(sim().create_code("运营小王")));
    press();
    EXPECT_TRUE(window->result());
}

TEST_F(PairingWindow, UnreachableServerSaysSo) {
    // Port 1 on the loopback address normally has no listener, so the connection fails quickly and
    // without an outside network.
    window->address_entry->setText("http://127.0.0.1:1");
    window->code_entry->setText("ABC123");
    press();
    EXPECT_TRUE(window->status_line->text().startsWith("连接失败：无法连接服务器："))
        << window->status_line->text().toStdString();
    EXPECT_TRUE(window->connect_button->isEnabled());
}

TEST_F(PairingWindow, SuccessSavesTheSettingsAndCloses) {
    const std::string code = sim().create_code("运营小王");
    window->address_entry->setText(QString::fromStdString(" " + sim().base_url() + "/ "));
    // The code is typed in lower case with spaces around it, so the request can match only if the
    // window normalises it first.
    std::string lower = code;
    for (auto& ch : lower) {
        // std::tolower is undefined for negative values other than EOF, which a plain char may
        // hold, hence the cast.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    window->code_entry->setText(QString::fromStdString("  " + lower + " "));
    press();

    EXPECT_TRUE(window->result());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(cfg->server_url, sim().base_url());
    EXPECT_EQ(cfg->nickname, "运营小王");
    EXPECT_FALSE(cfg->device_token.empty());
    const auto saved = common::read_json_file(home / "config.json");
    // The lines below dereference `saved`, so a missing file has to end the test here.
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["server_url"], sim().base_url());
    EXPECT_EQ((*saved)["device_token"], cfg->device_token);
    EXPECT_EQ((*saved)["nickname"], "运营小王");

    const auto sent = sim().requests("connect");
    ASSERT_EQ(sent.size(), 1u);
    // The back-end received the code as it was issued: case and spaces were put right before
    // sending, not merely for display.
    EXPECT_EQ(sent[0]["fields"]["code"], code);
    EXPECT_EQ(sent[0]["fields"]["device_name"], "Windows电脑");
}

TEST_F(PairingWindow, ClosingBeforeTheAnswerLeavesEverythingAsItWas) {
    window->address_entry->setText(QString::fromStdString(sim().base_url()));
    window->code_entry->setText(QString::fromStdString(sim().create_code()));
    // The request is under way when the window is destroyed. Its job must not touch the window,
    // and an answer delivered afterwards must neither fill the Config nor write the file, even if
    // the back-end accepted the code.
    QTest::mouseClick(window->connect_button, Qt::LeftButton);
    window->close();
    window.reset();  // the window is gone before the answer is delivered
    threads.join();
    deliver();
    EXPECT_TRUE(cfg->device_token.empty());
    EXPECT_FALSE(std::filesystem::exists(home / "config.json"));
}

}  // namespace
}  // namespace pelivo::app
