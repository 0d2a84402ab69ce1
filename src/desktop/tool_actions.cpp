// The main window's tools: the publish mode, the recording tutorial, a
// competitor scrape by hand, the update check, the program folder, and
// closing the window into the tray.
#include <filesystem>
#include <utility>

#include <QDialog>
#include <QLabel>

#include "desktop/cards.h"
#include "desktop/competitor_dialog.h"
#include "desktop/main_window.h"
#include "desktop/message_box.h"
#include "desktop/open_folder.h"
#include "desktop/palette.h"
#include "desktop/tray_app.h"
#include "desktop/tutorial_dialog.h"
#include "engine/worker.h"
#include "state/paths.h"
#include "state/platforms.h"
#include "state/settings.h"

namespace pelivo::desktop {
namespace {

constexpr const char* PUBLISHING_QUESTION =
    "⚠️ "
    "当前正在发布小红书笔记！\n\n此时关闭客户端可能导致发布中断或重复发布。\n\n"
    "是否仍要最小化到托盘？（发布不会中断，但请勿退出程序）";
constexpr const char* TRAY_TIP = "程序已最小化到托盘，右键图标可退出";

std::string publish_mode_question(bool headless) {
    const std::string mode = headless ? "无头模式（当前）" : "有头模式（当前）";
    const std::string next = headless ? "有头模式" : "无头模式";
    return "当前发布模式：" + mode +
           "\n\n🔹 无头模式：后台静默发布，不弹浏览器窗口，速度快。\n"
           "   缺点：可能被小红书风控识别（少数账号会遇到登录失效/验证）。\n\n"
           "🔹 有头模式：弹出浏览器窗口可见操作，稳定不易风控。\n"
           "   缺点：弹窗打扰，速度稍慢。\n\n是否切换到" +
           next + "？";
}

}  // namespace

void MainWindow::_bind_tool_actions() {
    // Cards 0 to 2 are the account and recording actions; these are the rest.
    const std::pair<int, std::function<void()>> bindings[] = {
        {3, [this] { _on_update(); }},       {4, [this] { _on_open_dir(); }},
        {5, [this] { _on_publish_mode(); }}, {6, [this] { _on_monitor(); }},
        {7, [this] { _on_tutorial(); }},
    };
    for (const auto& [index, command] : bindings) {
        if (_w.quick[index]) {
            _w.quick[index]->set_command(command);
        }
    }
}

void MainWindow::_on_publish_mode() {
    // No connection needed: the mode is a local setting.
    const bool headless = state::get_publish_headless();
    const std::string next = headless ? "有头模式" : "无头模式";
    if (!MessageBox::question(_root.get(), QStringLiteral("发布模式"),
                              qs(publish_mode_question(headless)))) {
        return;
    }
    // A file that cannot be written keeps the old mode; the next read tells.
    state::set_publish_headless(!headless);
    MessageBox::information(_root.get(), QStringLiteral("已切换"),
                            qs("已切换到" + next + "，下次发布生效"));
    _set_status_text(qs("发布模式：" + next));
}

QDialog* MainWindow::_on_tutorial() {
    if (!_root) {
        return nullptr;
    }
    return make_tutorial_dialog(_root.get(), [this](QWidget* dialog, QSize requested) {
        _center_dialog(dialog, requested);
    });
}

QDialog* MainWindow::_on_monitor() {
    if (!_connected_or_warn() || !_root) {
        return nullptr;
    }
    return make_competitor_dialog(
        _root.get(),
        [this](QWidget* dialog, QSize requested) { _center_dialog(dialog, requested); },
        [this](const QString& text, QDialog* dialog) { _start_scrape(text, dialog); });
}

void MainWindow::_start_scrape(const QString& text, QDialog* dialog) {
    const std::string url = u8(text.trimmed());
    if (!state::is_competitor_profile_url(url)) {
        // The dialog stays open with what was typed, to be corrected.
        MessageBox::warning(
            dialog ? static_cast<QWidget*>(dialog) : _root.get(), QStringLiteral("提示"),
            QStringLiteral("请输入完整的小红书主页链接（含 /user/profile/ 和一串ID）"));
        return;
    }
    if (dialog) {
        dialog->close();
    }
    if (!worker) {
        return;
    }
    MessageFn on_message = [this](const std::string& status, const std::string& message) {
        _on_scrape_message(status, message);
    };
    // Competitor id 0: a scrape by hand, not one of the back-end's competitors.
    if (_tools.scrape) {
        _tools.scrape(url, 0, std::move(on_message));
    } else {
        worker->scrape_competitor(url, 0, std::move(on_message));
    }
    add_task_record("对手监控", "发布中", "抓取中...");
}

void MainWindow::_on_scrape_message(const std::string& status, const std::string& text) {
    // Any thread: the message crosses to the UI thread and is shown there,
    // or dropped when the window was never made.
    QMetaObject::invokeMethod(
        _ui.get(),
        [this, status, text] {
            if (_root) {
                _scrape_message_ui(status, text);
            }
        },
        Qt::QueuedConnection);
}

void MainWindow::_scrape_message_ui(const std::string& status, const std::string& text) {
    try {
        const auto word = common::message_status(status);
        if (word == common::MessageStatus::error) {
            add_task_record("对手监控", "失败", text);
        } else if (word == common::MessageStatus::done) {
            // The scraper's count and the worker's closing line each come as
            // "done": each gets its record and its box.
            add_task_record("对手监控", "成功", text);
            MessageBox::information(_root.get(), QStringLiteral("完成"), qs(text));
        }
    } catch (...) {
    }
}

void MainWindow::_on_update() {
    _set_status_text(QStringLiteral("正在检查更新…"));
    if (_w.status_line) {
        _w.status_line->repaint();
    }
    if (tray && tray->on_check_update) {
        // The check speaks through tray notifications and touches no widget.
        try {
            _spawn(tray->on_check_update);
        } catch (...) {
        }
        return;
    }
    _set_status_text(QStringLiteral("已是最新版本"));
}

void MainWindow::_on_open_dir() {
    try {
        const std::filesystem::path folder = state::app_dir();
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            return;
        }
        if (_tools.open_folder) {
            _tools.open_folder(folder);
        } else {
            open_folder(folder);
        }
    } catch (...) {
    }
}

void MainWindow::_on_close() {
    const bool publishing =
        _tools.publishing ? _tools.publishing() : (worker && worker->is_publishing());
    if (worker && publishing) {
        bool hide = true;
        try {
            hide = MessageBox::question(_root.get(), QStringLiteral("正在发布"),
                                        qs(PUBLISHING_QUESTION), /*warning_icon=*/true);
        } catch (...) {
            // A box that cannot be shown does not keep the window open.
        }
        if (!hide) {
            return;
        }
    }
    if (_root) {
        _root->hide();
    }
    // The tip goes once per run; a tray whose icon is not up yet drops it,
    // and it is not sent again later.
    if (tray && !_tray_tip_shown) {
        tray->notify("Pelivo", TRAY_TIP);
        _tray_tip_shown = true;
    }
}

}  // namespace pelivo::desktop
