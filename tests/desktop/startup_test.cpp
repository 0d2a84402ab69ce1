/*
 * Runs _start_up against the simulated back-end and checks three things together: the outcome it
 * returns, what it adds to the log and what it leaves in config.json. A test first saves a Config
 * into its temporary home, then constructs a second one that takes its settings from that file,
 * and hands it over with hooks for pairing and, in the last test, for updating and restarting. The
 * fixture's home and the log inside it are shared by everything in one test, so the table-driven
 * test has to separate its rows itself.
 */
#include "app/startup.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/connect_window.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/temp_home.h"
#include "desktop/qt_support.h"
#include "net/api.h"
#include "state/config.h"
#include "support/operator_texts.h"
#include "support/sim_fixture.h"

namespace pelivo::app {
namespace {

namespace texts = test::texts;

class StartUp : public test::SimTest {
  protected:
    // home is a member, so it is constructed before this runs, and logging set up here can write
    // to the agent.log that log_text() reads.
    void SetUp() override {
        SimTest::SetUp();
        _setup_logging();
    }
    // Flushes before reading; otherwise lines still held by the logger would be missing, and a
    // check that nothing was logged could pass by accident.
    std::string log_text() {
        log::flush();
        return common::read_file(home / "agent.log");
    }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    pelivo::testing::TempHome home;
};

// Each row chooses how the ping is answered and what the pairing hook returns. A missing or
// refused token leads to pairing, while a back-end that cannot be reached or answers with HTML
// leaves the saved pairing in use, with a warning.
TEST_F(StartUp, TokenCheckAndPairingGate) {
    // How the back-end takes the saved token at start.
    enum class Token {
        none,         // never paired
        valid,        // accepted
        refused,      // answered with a code other than 200
        unreachable,  // nobody listening
        portal,       // an HTML page in place of the back-end (a captive portal)
        list_reply,   // accepted, with a PHP list as the payload
    };
    // The level word is part of the expected text, so a message logged at another level fails.
    // This one is a beginning only: the rows add the reason to it.
    const std::string kept = std::string("WARNING ") + texts::TOKEN_KEPT_WARNING;
    const std::string invalid = std::string("WARNING ") + texts::TOKEN_INVALID_WARNING;
    const struct {
        const char* what;
        Token token;
        bool pairing_succeeds;
        StartOutcome outcome;
        bool pairing_shown;
        std::string log_line;  // expected in the log, or empty when nothing is logged
    } cases[] = {
        {"valid token", Token::valid, false, StartOutcome::paired, false, ""},
        {"refused token, cancelled", Token::refused, false, StartOutcome::cancelled, true, invalid},
        {"refused token, paired again", Token::refused, true, StartOutcome::paired, true,
         std::string("INFO ") + texts::PAIRED},
        {"unreachable: the pairing is kept", Token::unreachable, false, StartOutcome::paired, false,
         kept + texts::UNREACHABLE},
        {"captive portal: the pairing is kept", Token::portal, false, StartOutcome::paired, false,
         kept + texts::BAD_REPLY},
        {"ping answered with a list", Token::list_reply, false, StartOutcome::paired, false, ""},
        {"never paired, cancelled", Token::none, false, StartOutcome::cancelled, true,
         std::string("INFO ") + texts::PAIRING_CANCELLED},
    };
    // The rows share one home, one simulator and one log, so each pass clears the faults,
    // overwrites config.json and looks only at the log text it added itself.
    for (const auto& c : cases) {
        sim().admin_delete("faults");
        if (c.token == Token::portal) {
            sim().admin_post("faults", {{"action", "ping"}, {"kind", "non_json"}});
        } else if (c.token == Token::list_reply) {
            // Both the HTTP status and the inner code say 200, but the payload is an array. The
            // row expects a normal start with nothing logged, so the shape of the payload must not
            // count against the token.
            sim().admin_post("faults", {{"action", "ping"},
                                        {"kind", "http_status"},
                                        {"status", 200},
                                        {"body", R"({"code": 200, "data": ["pong"]})"}});
        }
        state::Config saved;
        // The unreachable row changes the address alone; its token is still one the simulator
        // created, so the warning can only come from the failed connection.
        saved.server_url = c.token == Token::unreachable ? "http://127.0.0.1:1" : sim().base_url();
        saved.device_token = c.token == Token::none      ? ""
                             : c.token == Token::refused ? "not-a-token"
                                                         : sim().create_token("运营小王");
        saved.nickname = c.token == Token::none ? "" : "运营小王";
        saved.save();
        // Taken after the save and before the start, so a start that should keep the pairing can
        // be compared with the file byte for byte.
        const std::string file_before = common::read_file(home / "config.json");
        state::Config cfg;
        // Everything up to this length belongs to earlier rows; cutting there keeps, say, the
        // warning of a refused row from satisfying the next one.
        const std::size_t log_before = log_text().size();

        bool shown = false;
        StartupHooks hooks;
        // Stands for the operator: the return value says whether pairing succeeded, and a success
        // puts a token into the Config in memory without saving it.
        hooks.pair = [&](state::Config& config) {
            shown = true;
            // What the pairing window starts from.
            EXPECT_TRUE(config.device_token.empty()) << c.what;
            if (c.pairing_succeeds) {
                config.device_token = "new";
            }
            return c.pairing_succeeds;
        };
        EXPECT_EQ(_start_up(cfg, hooks), c.outcome) << c.what;
        EXPECT_EQ(shown, c.pairing_shown) << c.what;
        const std::string written = log_text().substr(log_before);
        if (!c.log_line.empty()) {
            EXPECT_TRUE(has(written, c.log_line)) << c.what << "\n" << written;
        } else {
            EXPECT_TRUE(written.empty()) << c.what << "\n" << written;
        }
        // Covers both refused rows. In the one that pairs again the hook sets "new" in memory
        // only, so the file must still show the emptied token.
        if (c.token == Token::refused) {
            // The address stays; token and nickname are gone from the file.
            const auto file = common::read_json_file(home / "config.json");
            ASSERT_TRUE(file);
            EXPECT_EQ((*file)["server_url"], saved.server_url) << c.what;
            EXPECT_EQ((*file)["device_token"], "") << c.what;
            EXPECT_EQ((*file)["nickname"], "") << c.what;
        } else if (c.outcome == StartOutcome::paired && !c.pairing_shown) {
            // Started as paired: the settings are those saved, in memory and on disk.
            EXPECT_EQ(common::read_file(home / "config.json"), file_before) << c.what;
            EXPECT_EQ(cfg.device_token, saved.device_token) << c.what;
            EXPECT_EQ(cfg.nickname, "运营小王") << c.what;
            EXPECT_TRUE(cfg.connected()) << c.what;
        }
    }
    // Checked once over the log of all rows: a refused token must not be written out, not even in
    // the warning about it.
    EXPECT_FALSE(has(log_text(), "not-a-token"));
}

TEST_F(StartUp, RefusedTokenOpensThePairingWindowAndClosingItEndsTheStart) {
    state::Config saved;
    saved.server_url = sim().base_url();
    saved.device_token = "expired-token";
    saved.save();
    state::Config cfg;

    QString address_shown;
    StartupHooks hooks;
    hooks.pair = [&](state::Config& config) {
        // Once the window's loop runs: note what it shows, then close it as
        // the operator would.
        QTimer::singleShot(0, qApp, [&] {
            // show_connect_window returns only after the window has closed, so the window has to
            // be found among the top-level widgets while that call is still running.
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* window = dynamic_cast<ConnectWindow*>(top);
                    window && window->isVisible()) {
                    address_shown = window->address_entry->text();
                    window->close();
                }
            }
        });
        return show_connect_window(config);
    };
    EXPECT_EQ(_start_up(cfg, hooks), StartOutcome::cancelled);
    test::deliver();

    // The field offers the default server, although the saved settings named the simulator's
    // address.
    EXPECT_EQ(address_shown, QString::fromUtf8(net::DEFAULT_SERVER));
    const std::string log = log_text();
    EXPECT_TRUE(has(log, std::string("WARNING ") + texts::TOKEN_INVALID_WARNING)) << log;
    EXPECT_TRUE(has(log, std::string("INFO ") + texts::PAIRING_CANCELLED)) << log;
    EXPECT_FALSE(has(log, "expired-token"));
    // Nothing else was made: no window is left, no other file appeared.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        files.insert(entry.path().filename().string());
    }
    // An exact set, so a file that a cancelled start newly leaves behind fails here until it is
    // added on purpose.
    EXPECT_EQ(files, (std::set<std::string>{"agent.log", "config.json", "cookies", "tmp"}));
    // One ping means that the refusal was not retried, and no request for pending tasks means that
    // no work began.
    EXPECT_EQ(sim().requests("ping").size(), 1u);
    EXPECT_TRUE(sim().requests("pending").empty());
}

// With an update applied, the start must stop before the token check: one restart, no ping and no
// pairing, even though a token is saved and could have been tried.
TEST_F(StartUp, AnAppliedUpdateRestartsBeforeAnythingElse) {
    state::Config saved;
    saved.server_url = sim().base_url();
    saved.device_token = "whatever";
    saved.save();
    state::Config cfg;
    int restarts = 0;
    StartupHooks hooks;
    hooks.apply_pending_update = [] { return true; };
    hooks.self_restart = [&] { ++restarts; };
    hooks.pair = [](state::Config&) {
        ADD_FAILURE() << "no pairing during a restart";
        return false;
    };
    EXPECT_EQ(_start_up(cfg, hooks), StartOutcome::restarting);
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(sim().requests("ping").empty());
}

}  // namespace
}  // namespace pelivo::app
