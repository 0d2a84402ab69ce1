// The main window's recording actions: choosing the platform to record,
// starting the recording, and stopping it so that the flow is saved.
#include <QDialog>
#include <QLabel>

#include "common/json.h"
#include "common/text.h"
#include "desktop/main_window.h"
#include "desktop/message_box.h"
#include "desktop/palette.h"
#include "state/accounts.h"
#include "state/platforms.h"

namespace pelivo::desktop {
namespace {

// True when a bound account belongs to `platform` (a record without one is xhs).
bool has_account_of(const std::string& platform) {
    for (const auto& record : state::load_accounts()) {
        if (record.is_object() &&
            state::normalize_platform_key(common::text_or(record, "platform")) == platform) {
            return true;
        }
    }
    return false;
}

}  // namespace

void MainWindow::_on_record() {
    if (!_connected_or_warn()) {
        return;
    }
    _show_platform_dialog(ChooserMode::record);
}

void MainWindow::_start_record(const std::string& platform, QWidget* dialog) {
    if (dialog) {
        dialog->close();
    }
    if (!has_account_of(platform)) {
        const std::string name = state::platform_display_name(platform);
        MessageBox::information(
            _root.get(), QStringLiteral("请先登录"),
            qs("录制前请先登录" + name + "账号。\n\n步骤：点「🔐 登录账号」→ 选" + name +
               " → 扫码/手机号登录。\n登录后 cookie "
               "会保存，之后录制/发布不会再要求登录。"));
        return;
    }
    _set_status_text(QStringLiteral("正在打开录制浏览器…"));
    if (_w.status_line) {
        _w.status_line->repaint();
    }
    // In front of the recording browser until the operator presses stop.
    _keep_above(true);
    if (!record) {
        return;
    }
    record(platform, [this](const std::string& status, const std::string& text) {
        _on_login_message(status, text);
    });
    add_task_record("录制流程", "发布中", "请手动完成一次" + platform + "发布操作…");
}

void MainWindow::_on_stop_record() {
    if (!stop_record) {
        return;
    }
    stop_record([this](const std::string& status, const std::string& text) {
        _on_login_message(status, text);
    });
    _set_status_text(QStringLiteral("正在保存录制流程…"));
    _keep_above(false);
}

void MainWindow::_keep_above(bool above) {
    if (!_root) {
        return;
    }
    try {
        const bool visible = _root->isVisible();
        // Changing a window's flags hides it; a shown window is shown again.
        _root->setWindowFlag(Qt::WindowStaysOnTopHint, above);
        if (visible) {
            _root->show();
        }
        if (above) {
            _root->raise();
            _root->activateWindow();
        }
    } catch (...) {
    }
}

}  // namespace pelivo::desktop
