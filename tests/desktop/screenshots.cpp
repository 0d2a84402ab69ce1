// Renders the pairing window, the main window and three of its dialogs (the
// recording tutorial, the competitor scrape and the recording chooser) into PNG files, for the
// screenshots under docs/. Not a test; run it under xvfb-run:
//
//   xvfb-run -a build/.../tests/desktop/desktop_screenshots docs
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "app/connect_window.h"
#include "common/atomic_file.h"
#include "desktop/main_window.h"
#include "desktop/palette.h"
#include "net/api.h"
#include "state/config.h"
#include "state/paths.h"

int main(int argc, char** argv) {
    using namespace pelivo;
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Set before any widget is built, so that every window and dialog is laid out with this font.
    QApplication::setFont(desktop::ui_font(9));
    // Without an argument the images go to "docs" under the current directory.
    const std::filesystem::path out = argc > 1 ? argv[1] : "docs";
    std::filesystem::create_directories(out);

    // The home is redirected to a temporary folder before the Config is built or the accounts
    // written, so a real user's settings are neither read nor overwritten.
    QTemporaryDir home;
    ::setenv("PELIVO_HOME", home.path().toUtf8().constData(), 1);
    state::reset_paths_for_testing();

    state::Config cfg;
    // The button is never pressed, so the code is only there to be seen and no request is sent.
    app::ConnectWindow pairing(cfg);
    pairing.code_entry->setText("K7Q2XM");
    pairing.show();
    // Showing a window only queues its layout and painting; the events are worked off before each
    // grab so that the image is complete.
    QApplication::processEvents();
    const QString pairing_png = QString::fromStdString((out / "pairing-window.png").string());
    pairing.grab().save(pairing_png);
    pairing.hide();

    // Filled in only after the pairing picture, which shows a fresh Config. Any non-empty token
    // makes the main window say it is connected.
    cfg.server_url = net::DEFAULT_SERVER;
    cfg.device_token = "screenshot";
    cfg.nickname = "运营小王";
    common::write_file_atomic(state::accounts_path(), R"([
  {"platform_account_id": 101, "name": "甜品店小助手", "platform": "xhs", "cookie": "xhs_101.json"},
  {"platform_account_id": 102, "name": "周末探店", "platform": "douyin", "cookie": "douyin_102.json"}
])");
    desktop::MainWindow window(cfg, nullptr, nullptr);
    QDateTime now = QDateTime::currentDateTime();
    // The window reads `now` through a reference, so each change below sets the time of the
    // records that follow.
    window.set_now_for_testing([&now] { return now; });
    // Added before _present(), so it enters the record list and the day's figures but gets no line
    // in the task area.
    window.add_task_record("任务发布", "成功",
                           "https://www.xiaohongshu.com/explore/65f0c1a2000000001203b8e4");
    window._present();
    // The three records fall 60, 30 and 10 minutes before the start: back 3600 seconds, then
    // forward 1800 and 1200.
    now = now.addSecs(-3600);
    window.add_task_record("扫码登录", "成功", "已绑定小红书账号「甜品店小助手」");
    now = now.addSecs(1800);
    window.add_task_record("任务发布", "失败", "图片下载失败：HTTP 403");
    now = now.addSecs(1200);
    window.add_task_record("任务发布", "成功");
    // Brings the figures and account rows up to date with the records and the file before the
    // picture is taken.
    window._refresh_data();
    QApplication::processEvents();
    const QString main_png = QString::fromStdString((out / "main-window.png").string());
    window.root()->grab().save(main_png);

    // The call returns with the dialog still open, so it can be grabbed and scrolled from here.
    QDialog* tutorial = window._on_tutorial();
    QApplication::processEvents();
    const QString tutorial_png = QString::fromStdString((out / "tutorial-dialog.png").string());
    tutorial->grab().save(tutorial_png);
    // Its lower half too, where the copy buttons and "知道了" are.
    QScrollBar* bar = tutorial->findChild<QScrollArea*>("tutorialArea")->verticalScrollBar();
    // The new position has to be painted before the second grab, hence the events worked off once
    // more.
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    const QString tutorial_end_png =
        QString::fromStdString((out / "tutorial-dialog-end.png").string());
    tutorial->grab().save(tutorial_end_png);
    tutorial->close();

    QDialog* competitor = window._on_monitor();
    QApplication::processEvents();
    const QString competitor_png = QString::fromStdString((out / "competitor-dialog.png").string());
    // grab() renders this dialog alone, so other open windows do not get into the picture.
    competitor->grab().save(competitor_png);

    QDialog* chooser = window._show_platform_dialog(desktop::ChooserMode::record);
    QApplication::processEvents();
    const QString chooser_png = QString::fromStdString((out / "record-chooser.png").string());
    chooser->grab().save(chooser_png);
    chooser->close();

    // A failed publish whose page was kept: the records offer "查看现场".
    now = QDateTime::currentDateTime();
    // The last argument is the evidence folder. It is not created here; the record just carries
    // its path.
    window.add_task_record("任务发布", "失败", "发布按钮点击后未确认成功",
                           state::app_dir() / "failures" / "512_20260315-101530");
    QApplication::processEvents();
    const QString evidence_png = QString::fromStdString((out / "failure-evidence.png").string());
    window.root()->grab().save(evidence_png);

    std::cout << pairing_png.toStdString() << "\n"
              << chooser_png.toStdString() << "\n"
              << main_png.toStdString() << "\n"
              << tutorial_png.toStdString() << "\n"
              << tutorial_end_png.toStdString() << "\n"
              << competitor_png.toStdString() << "\n"
              << evidence_png.toStdString() << std::endl;
    // Ends the process at once, without destructors or exit handlers for the windows and the
    // application. The std::endl above has already flushed the list of files, which _Exit need not
    // do.
    std::_Exit(0);
}
