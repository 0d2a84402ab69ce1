#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QDateTime>
#include <QString>
#include <QWidget>

#include "common/json.h"
#include "common/message.h"
#include "desktop/background.h"
#include "desktop/task_records.h"

class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace pelivo::state {
class Config;
}
namespace pelivo::engine {
class Worker;
}

// The main window: connection state, three counters, the quick actions, the
// bound accounts and the recent task records.
//
// Threads: the window lives on the UI thread and every method runs there,
// except the few marked "any thread", which only post to it.
namespace pelivo::desktop {

class TrayApp;
class QuickActionCard;

// How a long job started from the window reports progress.
using common::MessageFn;
// Starts an account login for a platform key and returns at once; progress
// comes back through the message function.
using LoginFn = std::function<void(std::string platform, MessageFn on_message)>;
// Starts a flow recording for a platform key and returns at once; progress
// comes back through the message function.
using RecordFn = std::function<void(std::string platform, MessageFn on_message)>;
// Sends the recording its stop signal and returns at once.
using StopRecordFn = std::function<void(MessageFn on_message)>;
// What the platform chooser starts.
enum class ChooserMode { login, record };
// Local wall-clock time; records are stamped and "today" is decided by it.
using NowFn = std::function<QDateTime()>;

inline constexpr int REFRESH_MS = 5000;
inline constexpr int WINDOW_WIDTH = 680;
inline constexpr int WINDOW_HEIGHT = 780;

// The top-level window. Its close button asks the owner instead of closing.
class RootWindow : public QWidget {
  public:
    std::function<void()> on_close;

  protected:
    void closeEvent(QCloseEvent* event) override;
};

class MainWindow {
  public:
    // Keeps the references; makes no window yet. UI thread. `worker` and
    // `tray` may be null (the actions that need them then do nothing).
    MainWindow(const state::Config& cfg, engine::Worker* worker, TrayApp* tray);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // First call: makes the window and runs the UI loop until the program
    // exits. Later calls: brings the same window back to the front.
    void show();
    // What `show` does without running the loop; true when the window was
    // made by this call.
    bool _present();

    // Adds a task record (newest first, at most 50) and its line at the top
    // of the task area once the window exists.
    // `evidence`: the folder of a failed publish's evidence, offered as
    // "查看现场".
    void add_task_record(const std::string& title, const std::string& status,
                         const std::string& msg = {}, const std::filesystem::path& evidence = {});

    // Any thread: true once the top-level window has been made.
    bool has_root() const { return _root_made.load(); }
    // Any thread: add_task_record on the UI thread, later.
    void post_task_record(std::string title, std::string status, std::string msg,
                          std::filesystem::path evidence = {});
    // Any thread: show on the UI thread, later.
    void post_show();

    // --- dashboard ---
    void _refresh_data();
    void _schedule_refresh();

    // --- account actions ---
    void _on_login();
    QDialog* _show_platform_dialog(ChooserMode mode = ChooserMode::login);
    // Places `dialog` over the window by the size it asked for while it was
    // still empty (`requested`, measured by the caller before adding its
    // content) and shows it.
    void _center_dialog(QWidget* dialog, QSize requested);
    void _start_login(const std::string& platform, QWidget* dialog);

    // --- recording actions (recording_actions.cpp) ---
    void _on_record();
    void _start_record(const std::string& platform, QWidget* dialog);
    void _on_stop_record();
    // Keeps the window above all others (or lets it go back among them).
    void _keep_above(bool above);
    void _reauthorize_account(Json account);
    void _delete_account(Json account);
    // Any thread: the message function handed to logins.
    void _on_login_message(const std::string& status, const std::string& text);
    void _login_message_ui(const std::string& status, const std::string& text);

    // --- tools ---
    void _on_publish_mode();
    // The tutorial and the competitor dialog; each returns the dialog it
    // opened (nullptr when none).
    QDialog* _on_tutorial();
    QDialog* _on_monitor();
    // "开始抓取" with the entry's text: starts the scrape or warns.
    void _start_scrape(const QString& text, QDialog* dialog);
    // Any thread: the message function handed to a scrape by hand.
    void _on_scrape_message(const std::string& status, const std::string& text);
    void _scrape_message_ui(const std::string& status, const std::string& text);
    void _on_update();
    void _on_open_dir();
    // "查看现场": opens the newest failed record's evidence folder.
    void _on_view_evidence();
    // The evidence folder of the record on line `line` of the task area
    // (0: the top one); empty when it has none.
    std::filesystem::path _evidence_on_line(int line) const;
    void _open_evidence(const std::filesystem::path& folder);

    // --- closing ---
    void _on_close();

    const state::Config& cfg;
    engine::Worker* const worker;
    TrayApp* const tray;
    // The worker's account login; set before `show`. Empty: logins only
    // set the status line.
    LoginFn login;
    // The worker's flow recording and its stop; set before `show`. Empty:
    // starting only sets the status line, stopping does nothing.
    RecordFn record;
    StopRecordFn stop_record;

    // UI thread: what the window shows now, for the shell and for tests.
    QWidget* root() const { return _root.get(); }
    const std::deque<TaskRecord>& task_records() const { return _task_records; }
    const QString& status_text() const { return _status_text; }
    struct Widgets {
        QLabel* status_dot = nullptr;
        QLabel* status_line = nullptr;
        QLabel* server_line = nullptr;
        QLabel* accounts_count = nullptr;
        QLabel* published_today = nullptr;
        QLabel* pending = nullptr;
        QWidget* account_list = nullptr;
        QPlainTextEdit* task_text = nullptr;
        // On the records' heading, shown while a failed record has evidence.
        QLabel* evidence_label = nullptr;
        QPushButton* evidence_button = nullptr;  // "查看现场"
        QuickActionCard* quick[8] = {};
    };
    const Widgets& widgets() const { return _w; }

    // Tests: the wall clock and the way background work is started.
    void set_now_for_testing(NowFn now) { _now = std::move(now); }
    void set_spawn_for_testing(Spawn spawn) { _spawn = std::move(spawn); }

    // Where the tools reach past the window; each empty one is the worker's
    // or the desktop's own.
    struct ToolHooks {
        std::function<bool()> publishing;  // a publication under way
        std::function<void(std::string url, std::int64_t competitor_id, MessageFn on_message)>
            scrape;  // starts a scrape by hand
        std::function<void(const std::filesystem::path& folder)> open_folder;
    };
    void set_tool_hooks_for_testing(ToolHooks hooks) { _tools = std::move(hooks); }

  private:
    void _build_ui();
    QWidget* _build_header(QWidget* parent);
    QWidget* _build_status_card(QWidget* parent);
    QWidget* _build_counters(QWidget* parent);
    QWidget* _build_quick_actions(QWidget* parent);
    QWidget* _build_accounts_card(QWidget* parent);
    QWidget* _build_tasks_card(QWidget* parent);
    QWidget* _build_footer(QWidget* parent);
    void _fill_accounts(const Json& accounts);
    void _show_evidence_row();
    void _set_status_text(const QString& text);
    bool _connected_or_warn();
    // Binds the quick actions of the tools to their cards.
    void _bind_tool_actions();

    NowFn _now;
    Spawn _spawn;
    // Lives on the UI thread; other threads post to the window through it.
    std::unique_ptr<QObject> _ui;
    std::unique_ptr<RootWindow> _root;
    // Written once on the UI thread when the window is made; read anywhere.
    std::atomic<bool> _root_made{false};
    QTimer* _refresh_timer = nullptr;  // owned by the root
    std::deque<TaskRecord> _task_records;
    std::size_t _lines_shown = 0;  // lines put into the task area
    QString _status_text = QStringLiteral("未连接");
    Json _shown_accounts;  // what the account list shows (null: nothing yet)
    ToolHooks _tools;
    // Set once the tray has been asked to say, at the first close, that the
    // program goes on in the tray.
    bool _tray_tip_shown = false;
    Widgets _w;
};

}  // namespace pelivo::desktop
