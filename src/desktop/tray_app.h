#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QString>

#include "desktop/background.h"

class QAction;
class QMenu;
class QObject;
class QSystemTrayIcon;

// The tray icon: the program's presence while it runs in the background, a
// five-item menu, and balloon notifications. It knows nothing of the rest of
// the program; the shell assigns each menu action before `start`.
//
// Threads: Qt keeps a tray icon on the UI thread, so the TrayApp is made,
// started and driven there (its menu is served by the UI loop). `notify` may
// be called from any thread. Every action but "退出" runs on a new detached
// thread, so a slow action never blocks the menu.
namespace pelivo::desktop {

class TrayApp {
  public:
    using Action = std::function<void()>;
    // Shows one balloon; called on the UI thread while the icon is up.
    using Balloon = std::function<void(const QString& title, const QString& message)>;

    // UI thread. Shows nothing yet. `spawn` starts the menu actions;
    // `balloon`, when given, receives the balloons instead of the desktop's
    // tray (tests).
    explicit TrayApp(Spawn spawn = detached_spawn(), Balloon balloon = {});
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Builds the menu and the icon (identifier "pelivo", tooltip "Pelivo")
    // and shows it. Returns at once: the UI loop serves the icon until "退出".
    // Where the desktop has no tray the icon simply stays invisible.
    void start();

    // A balloon with `title` and `message` when the icon is up; dropped
    // otherwise (before start, after exit, no tray on this desktop). Never
    // fails. Any thread.
    void notify(const std::string& title, const std::string& message);

    // Runs `fn` on a new thread when it is set; returns at once.
    void _safe(const Action& fn);
    // "显示主窗口", also the icon's activation and double click.
    void _on_double_click();
    // "退出": `on_exit` here and now, then the icon goes away.
    void _quit();

    // 64 x 64: a red rounded square on white with "红书" in white.
    static QImage _make_icon();

    // The menu as built by start (nullptr before); for tests and the shell.
    QMenu* menu() const { return _menu.get(); }

    // Set by the shell before start; read on the UI thread only.
    Action on_login;
    Action on_check_update;
    Action on_exit;
    Action on_open_dir;
    Action on_show_window;

    // The icon once started, until "退出" removes it. UI thread only.
    QSystemTrayIcon* icon() const { return _icon.get(); }

  private:
    Spawn _spawn;
    Balloon _balloon;
    // Lives on the UI thread; other threads post notifications to it.
    std::unique_ptr<QObject> _ui;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
};

}  // namespace pelivo::desktop
