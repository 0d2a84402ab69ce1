#include "desktop/tray_app.h"

#include <QAction>
#include <QColor>
#include <QFontMetrics>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "desktop/palette.h"

namespace pelivo::desktop {

TrayApp::TrayApp(Spawn spawn, Balloon balloon)
    : _spawn(std::move(spawn)), _balloon(std::move(balloon)), _ui(std::make_unique<QObject>()) {}

TrayApp::~TrayApp() = default;

QImage TrayApp::_make_icon() {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(255, 255, 255));

    QPainter painter(&image);
    // Hard edges, as a 64-pixel tray image is drawn; the square spans pixels
    // 4 to 60 inclusive, so 57 pixels on each side.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 71, 87));
    painter.drawRoundedRect(QRect(4, 4, 57, 57), 14, 14);

    painter.setRenderHint(QPainter::TextAntialiasing, true);
    QFont font = ui_font(9);
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255));
    const QFontMetrics metrics(font);
    painter.drawText(QPoint(16, 20 + metrics.ascent()), QStringLiteral("红"));
    painter.drawText(QPoint(34, 20 + metrics.ascent()), QStringLiteral("书"));
    return image;
}

void TrayApp::start() {
    _menu = std::make_unique<QMenu>();
    QAction* show = _menu->addAction(QStringLiteral("显示主窗口"));
    _menu->setDefaultAction(show);
    QAction* login = _menu->addAction(QStringLiteral("登录小红书账号"));
    QAction* open_dir = _menu->addAction(QStringLiteral("打开程序目录"));
    QAction* check_update = _menu->addAction(QStringLiteral("检查更新"));
    QAction* quit = _menu->addAction(QStringLiteral("退出"));

    QObject* ui = _ui.get();
    QObject::connect(show, &QAction::triggered, ui, [this] { _on_double_click(); });
    QObject::connect(login, &QAction::triggered, ui, [this] { _safe(on_login); });
    QObject::connect(open_dir, &QAction::triggered, ui, [this] { _safe(on_open_dir); });
    QObject::connect(check_update, &QAction::triggered, ui, [this] { _safe(on_check_update); });
    QObject::connect(quit, &QAction::triggered, ui, [this] { _quit(); });

    _icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(_make_icon())));
    // The identifier: what the desktop's tray knows the icon by.
    _icon->setObjectName(QStringLiteral("pelivo"));
    _icon->setToolTip(QStringLiteral("Pelivo"));
    _icon->setContextMenu(_menu.get());
    // The default item runs when the icon itself is clicked, and on a double click.
    QObject::connect(
        _icon.get(), &QSystemTrayIcon::activated, ui,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                _on_double_click();
            }
        });
    _icon->show();
}

void TrayApp::notify(const std::string& title, const std::string& message) {
    try {
        // The icon is touched on the UI thread only; from there on the
        // message either shows or is dropped.
        QMetaObject::invokeMethod(
            _ui.get(),
            [this, title = qs(title), message = qs(message)] {
                if (!_icon || !_icon->isVisible()) {
                    return;
                }
                if (_balloon) {
                    _balloon(title, message);
                } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
                    _icon->showMessage(title, message, QSystemTrayIcon::Information);
                }
            },
            Qt::QueuedConnection);
    } catch (...) {
        // A notification is never worth a failure.
    }
}

void TrayApp::_safe(const Action& fn) {
    if (!fn) {
        return;
    }
    try {
        _spawn(fn);
    } catch (...) {
    }
}

void TrayApp::_on_double_click() {
    _safe(on_show_window);
}

void TrayApp::_quit() {
    if (on_exit) {
        try {
            on_exit();
        } catch (...) {
        }
    }
    if (_icon) {
        _icon->hide();
    }
}

}  // namespace pelivo::desktop
