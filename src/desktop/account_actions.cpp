// The main window's account actions: logging in a platform account, binding
// it again, deleting it, and showing what a login reports back.
#include <exception>
#include <filesystem>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPointer>

#include "common/json.h"
#include "common/path_text.h"
#include "common/text.h"
#include "desktop/account_rows.h"
#include "desktop/main_window.h"
#include "desktop/message_box.h"
#include "desktop/palette.h"
#include "desktop/platform_chooser.h"
#include "engine/worker.h"
#include "state/accounts.h"
#include "state/config.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::desktop {
namespace {

// A record's platform account id as it is stored (null when absent).
Json stored_id(const Json& account) {
    const auto it = account.find("platform_account_id");
    return it == account.end() ? Json() : *it;
}

// Deletes the session file `cookie` in cookies/. Only a bare file name is
// taken: a record that names a path elsewhere must not delete that file.
void remove_session_file(const std::string& cookie) {
    if (cookie.empty()) {
        return;
    }
    const fs::path name = common::utf8_to_path(cookie);
    if (name != name.filename() || name == "." || name == "..") {
        return;
    }
    std::error_code ec;
    const fs::path file = state::cookies_dir() / name;
    if (fs::is_regular_file(file, ec)) {
        fs::remove(file, ec);  // a file that will not go is left behind
    }
}

}  // namespace

bool MainWindow::_connected_or_warn() {
    if (cfg.connected()) {
        return true;
    }
    MessageBox::warning(_root.get(), QStringLiteral("提示"), QStringLiteral("请先连接服务器"));
    return false;
}

void MainWindow::_on_login() {
    if (!_connected_or_warn()) {
        return;
    }
    _show_platform_dialog();
}

QDialog* MainWindow::_show_platform_dialog(ChooserMode mode) {
    const bool recording = mode == ChooserMode::record;
    return make_platform_chooser(
        _root.get(),
        recording ? QStringLiteral("选择要录制的平台") : QStringLiteral("选择要登录的平台"),
        recording ? QStringLiteral("选择平台后自动打开发布页，手动操作一遍即可")
                  : QStringLiteral("三平台均支持扫码登录"),
        [this](QWidget* dialog, QSize requested) { _center_dialog(dialog, requested); },
        [this, recording](const std::string& key, QDialog* dialog) {
            if (recording) {
                _start_record(key, dialog);
            } else {
                _start_login(key, dialog);
            }
        });
}

void MainWindow::_center_dialog(QWidget* dialog, QSize requested) {
    if (!dialog || !_root) {
        return;
    }
    dialog->hide();
    // Pending layout work is done before the dialog is placed and painted.
    if (QLayout* layout = dialog->layout()) {
        layout->activate();
    }
    // Centred by the size the empty dialog asked for, not the size set on it;
    // the window's own frame is left to the window manager, as the owner's is.
    dialog->move(centered_position(_root->geometry(), requested));
    dialog->show();
}

void MainWindow::_start_login(const std::string& platform, QWidget* dialog) {
    if (dialog) {
        dialog->close();
    }
    _set_status_text(QStringLiteral("正在打开登录窗口…"));
    if (_w.status_line) {
        _w.status_line->repaint();
    }
    if (!login) {
        return;
    }
    login(platform, [this](const std::string& status, const std::string& text) {
        _on_login_message(status, text);
    });
    add_task_record("扫码登录", "发布中", "等待" + login_platform_name(platform) + "扫码...");
}

void MainWindow::_reauthorize_account(Json account) {
    if (!_connected_or_warn()) {
        return;
    }
    const std::string name = account_name_or_this(account);
    if (!MessageBox::question(
            _root.get(), QStringLiteral("重新授权"),
            qs("将重新扫码登录账号「" + name + "」，覆盖原授权。\n\n确定继续吗？"))) {
        return;
    }
    if (!login) {
        return;
    }
    // The row offers this for xhs accounts only; the scan decides which
    // account is bound, and the same account replaces its old record.
    login("xhs", [this](const std::string& status, const std::string& text) {
        _on_login_message(status, text);
    });
    add_task_record("重新授权", "发布中", "正在重新授权「" + name + "」...");
}

void MainWindow::_delete_account(Json account) {
    const std::string name = account_name_or_this(account);
    if (!MessageBox::question(_root.get(), QStringLiteral("删除账号"),
                              qs("确定删除账号「" + name + "」？\n将同时删除本地登录凭证。"))) {
        return;
    }
    try {
        const Json id = stored_id(account);
        const std::string cookie = common::text_or(account, "cookie");
        // Read, change and write under the lock that account binding takes
        // too; a file that cannot be read is reported, never overwritten.
        state::update_accounts([&](Json& accounts) {
            Json kept = Json::array();
            for (auto& record : accounts) {
                if (stored_id(record) != id) {
                    kept.push_back(std::move(record));
                }
            }
            accounts = std::move(kept);
            remove_session_file(cookie);
        });

        const auto number = common::as_whole_number(id);
        if (number && *number != 0 && worker && worker->api) {
            // The back-end learns of it in the background; its answer is not shown.
            _spawn([api = worker->api, account_id = *number] { api->delete_account(account_id); });
        }
        _refresh_data();
        MessageBox::information(_root.get(), QStringLiteral("完成"),
                                qs("账号「" + name + "」已删除"));
    } catch (const std::exception& e) {
        MessageBox::critical(_root.get(), QStringLiteral("错误"),
                             QStringLiteral("删除失败：") + qs(e.what()));
    }
}

void MainWindow::_on_login_message(const std::string& status, const std::string& text) {
    // Any thread: the message crosses to the UI thread and is shown there,
    // or dropped when the window was never made.
    QMetaObject::invokeMethod(
        _ui.get(),
        [this, status, text] {
            if (_root) {
                _login_message_ui(status, text);
            }
        },
        Qt::QueuedConnection);
}

void MainWindow::_login_message_ui(const std::string& status, const std::string& text) {
    try {
        if (status == "info") {
            add_task_record("助手", "发布中", text);
            _set_status_text(qs(common::utf8_cut(text, 50)));
        } else if (status == "error") {
            add_task_record("扫码登录", "失败", text);
            _set_status_text(QStringLiteral("登录失败：") + qs(common::utf8_cut(text, 40)));
        } else if (status == "success") {
            add_task_record("扫码登录", "成功", text);
            _refresh_data();
            _set_status_text(QStringLiteral("登录成功"));
        }
        // "waiting" and "done" leave no trace in the window.
    } catch (...) {
    }
}

}  // namespace pelivo::desktop
