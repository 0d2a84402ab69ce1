/*
 * Lets the operator type a server address and a connection code, exchanges them for a device token
 * and saves it in the settings. do_connect reads the entries on the UI thread and hands the
 * request to another thread, which posts its outcome back as a queued call. That call ends in
 * _paired, which saves and closes the window, or in _failed, which shows the error and allows
 * another try. show_connect_window wraps this in an event loop of its own and returns once the
 * window has closed.
 */
#include "app/connect_window.h"

#include <exception>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/log.h"
#include "common/text.h"
#include "desktop/button_styles.h"
#include "desktop/cards.h"
#include "desktop/palette.h"
#include "net/api.h"
#include "state/config.h"

namespace pelivo::app {

using namespace desktop;

namespace {

// The window's own style sheet: entries, the card and the `Connect` button.
QString window_style() {
    // The selectors depend on the object names and the buttonStyle property set in _build; a
    // changed name loses its rules without an error. %4 is the border colour of both the card and
    // the entries.
    return QStringLiteral(
               "QWidget#connectWindow { background: %1; }"
               "QFrame#header { background: %2; }"
               "QFrame#card { background: %3; border: 1px solid %4; }"
               "QLineEdit { background: %5; color: %6; border: 1px solid %4; }"
               "QPushButton[buttonStyle=\"Connect\"] { background: %7; color: #ffffff;"
               " border: none; outline: none; padding: 9px 14px; }"
               "QPushButton[buttonStyle=\"Connect\"]:hover,"
               " QPushButton[buttonStyle=\"Connect\"]:pressed { background: %8; }"
               "QPushButton[buttonStyle=\"Connect\"]:disabled { background: %9; }")
        .arg(QLatin1String(BG), QLatin1String(HEADER_BG), QLatin1String(CARD),
             QLatin1String(BORDER), QLatin1String(ENTRY_BG), QLatin1String(TEXT),
             QLatin1String(PRIMARY), QLatin1String(PRIMARY_DARK), QLatin1String(PRIMARY_DISABLED));
}

// Sets just the padding here, because it differs per entry. Colours and border come from the
// window's style sheet.
QLineEdit* make_entry(QWidget* parent, const QFont& font, int inner_vertical) {
    auto* entry = new QLineEdit(parent);
    entry->setFont(font);
    entry->setFrame(false);
    entry->setStyleSheet(QStringLiteral("padding: %1px 4px;").arg(inner_vertical));
    return entry;
}

}  // namespace

// Trims spaces before the trailing slash, so a slash followed by a space is removed too. Without a
// scheme, https is put in front: myhost/ turns into the https address of myhost. An address typed
// with plain http keeps it.
std::string normalize_server_address(std::string_view typed) {
    std::string address(common::strip_trailing(common::trim(typed), '/'));
    if (!common::starts_with(address, "http")) {
        address = "https://" + address;
    }
    return address;
}

// Lower case and stray spaces are accepted: " ab12 " becomes "AB12". Input of spaces alone becomes
// empty, which do_connect turns away.
std::string normalize_code(std::string_view typed) {
    return common::to_upper_ascii(common::trim(typed));
}

ConnectWindow::ConnectWindow(state::Config& cfg, desktop::Spawn spawn)
    : _cfg(cfg), _spawn(std::move(spawn)) {
    _build();
}

void ConnectWindow::_build() {
    select_flat_theme();
    setObjectName(QStringLiteral("connectWindow"));
    setWindowTitle(QStringLiteral("Pelivo - 首次连接"));
    setFixedSize(520, 500);
    setStyleSheet(window_style());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("header"));
    header->setFixedHeight(88);
    auto* header_column = new QVBoxLayout(header);
    header_column->setContentsMargins(0, 18, 0, 0);
    header_column->setSpacing(3);
    QLabel* title = plain_label(header, QStringLiteral("📕 Pelivo"), ui_font(18, true), "#ffffff");
    QLabel* subtitle =
        plain_label(header, QStringLiteral("连接服务器 · 开启自动发布"), ui_font(10), HEADER_MUTED);
    title->setAlignment(Qt::AlignHCenter);
    subtitle->setAlignment(Qt::AlignHCenter);
    header_column->addWidget(title);
    header_column->addWidget(subtitle);
    header_column->addStretch(1);
    outer->addWidget(header);

    auto* page = new QVBoxLayout;
    page->setContentsMargins(24, 18, 24, 18);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("card"));
    page->addWidget(card);
    // The stretch factor gives the card area all the height left under the fixed header.
    outer->addLayout(page, 1);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(21, 17, 21, 17);  // 20 and 16 inside the 1-pixel outline
    column->setSpacing(0);
    column->addWidget(plain_label(card, QStringLiteral("服务器地址"), ui_font(10, true), TEXT));
    column->addSpacing(4);
    address_entry = make_entry(card, ui_font(11), 6);
    // Filled in beforehand, so an operator on the default server needs to type just the code.
    address_entry->setText(QString::fromUtf8(net::DEFAULT_SERVER));
    column->addWidget(address_entry);
    column->addSpacing(12);

    column->addWidget(plain_label(card, QStringLiteral("连接码"), ui_font(10, true), TEXT));
    column->addSpacing(4);
    code_entry = make_entry(card, ui_font(16, true), 10);
    code_entry->setAlignment(Qt::AlignCenter);
    column->addWidget(code_entry);
    column->addSpacing(14);

    QLabel* hint =
        plain_label(card, QStringLiteral("连接码在网页端「账号管理」页生成，15 分钟有效"),
                    ui_font(9), TEXT_MUTED);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addSpacing(6);

    // Starts empty; do_connect and _failed write their messages here.
    status_line = plain_label(card, QString(), ui_font(9), "#d97706");
    status_line->setAlignment(Qt::AlignHCenter);
    status_line->setWordWrap(true);
    column->addWidget(status_line);
    column->addSpacing(8 + 4);

    connect_button = new QPushButton(QStringLiteral("连  接"), card);
    connect_button->setProperty("buttonStyle", QStringLiteral("Connect"));
    connect_button->setFont(ui_font(12, true));
    // Clicking the button leaves the keyboard focus in the entry, so Enter keeps working there
    // after a failed try.
    connect_button->setFocusPolicy(Qt::NoFocus);
    connect_button->setCursor(Qt::PointingHandCursor);
    QObject::connect(connect_button, &QPushButton::clicked, this, [this] { do_connect(); });
    column->addWidget(connect_button);
    column->addStretch(1);

    // Enter in either entry presses the button.
    for (QLineEdit* entry : {address_entry, code_entry}) {
        QObject::connect(entry, &QLineEdit::returnPressed, this, [this] {
            // A disabled button ignores clicks, but the entries still send returnPressed. Without
            // this test Enter would start a second request while the first is running.
            if (connect_button->isEnabled()) {
                do_connect();
            }
        });
    }
}

void ConnectWindow::do_connect() {
    const std::string server_url = normalize_server_address(address_entry->text().toStdString());
    const std::string code = normalize_code(code_entry->text().toStdString());
    // Returns before the button is disabled, so the operator can fill in the code and press it
    // again.
    if (code.empty()) {
        status_line->setText(QStringLiteral("请填写连接码"));
        return;
    }
    status_line->setText(QStringLiteral("正在连接服务器…"));
    // Stays disabled while the request runs. _failed enables it again; after a success the window
    // closes instead.
    connect_button->setEnabled(false);

    // The request thread never touches the window: it posts what it learnt,
    // and the posted call finds out on the UI thread whether the window is
    // still there.
    QPointer<ConnectWindow> window(this);
    // Everything is captured by value, so the thread reads neither the widgets nor the members.
    _spawn([window, server_url, code] {
        std::string token;
        std::string nickname;
        std::string error;
        try {
            const net::ApiClient client(server_url);
            const Json data = client.connect(code, DEVICE_NAME);
            token = common::text_or(data, "token");
            nickname = common::text_or(data, "nickname");
            // A reply without a token is raised as an exception, so it reaches the operator the
            // same way as a network error.
            if (token.empty()) {
                throw Error("服务器未返回令牌");
            }
            // Registered with the log before the token is passed on to the UI thread.
            log::add_secret(token);
        } catch (const std::exception& e) {
            error = e.what();
            // The posted call takes an empty token as the sign of failure, so a token obtained
            // before a later step threw must be cleared.
            token.clear();
        }
        // The application object is the receiver because the window may be gone by then; the
        // queued call runs on the application's thread.
        QMetaObject::invokeMethod(
            qApp,
            [window, server_url, token, nickname, error] {
                // If the window was destroyed during the request, the result is dropped and
                // nothing is saved.
                if (!window) {
                    return;
                }
                if (token.empty()) {
                    window->_failed(error);
                } else {
                    window->_paired(server_url, token, nickname);
                }
            },
            Qt::QueuedConnection);
    });
}

void ConnectWindow::_paired(const std::string& server_url, const std::string& token,
                            const std::string& nickname) {
    // Saved from a copy first, so a failed save leaves the settings in
    // memory as they were and the operator may try again.
    state::Config updated = _cfg;
    updated.server_url = server_url;
    updated.device_token = token;
    updated.nickname = nickname;
    try {
        updated.save();
    } catch (const std::exception& e) {
        _failed(e.what());
        return;
    }
    _cfg = updated;
    // Set before close(), which runs closeEvent and on_closed and so lets show_connect_window go
    // on to read the result.
    _result = true;
    close();
}

// The entries keep their text, so the operator can correct it and try again.
void ConnectWindow::_failed(const std::string& error) {
    status_line->setText(QStringLiteral("连接失败：") + qs(error));
    connect_button->setEnabled(true);
}

void ConnectWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // The base class handles the event first; on_closed runs only if the close was accepted and a
    // callback was set.
    if (event->isAccepted() && on_closed) {
        on_closed();
    }
}

// Blocks until the window closes. True means a token was saved; closing the window without
// connecting gives false.
bool show_connect_window(state::Config& cfg) {
    ConnectWindow window(cfg);
    QEventLoop loop;
    // Set before the window is shown, so no close can go unnoticed. Quitting this local loop
    // leaves the application itself running.
    window.on_closed = [&loop] { loop.quit(); };
    window.show();
    window.raise();
    window.activateWindow();
    loop.exec();
    return window.result();
}

}  // namespace pelivo::app
