#include "desktop/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/account_rows.h"
#include "desktop/button_styles.h"
#include "desktop/cards.h"
#include "desktop/open_folder.h"
#include "desktop/palette.h"
#include "state/accounts.h"
#include "state/config.h"
#include "state/paths.h"

namespace pelivo::desktop {
namespace {

void set_colour(QLabel* label, const char* colour) {
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;")
                             .arg(QLatin1String(colour)));
}

// The address without its scheme, as the status card shows it.
QString server_display(const std::string& server_url) {
    if (server_url.empty()) {
        return QStringLiteral("未设置");
    }
    QString shown = qs(server_url);
    shown.remove(QStringLiteral("https://"));
    shown.remove(QStringLiteral("http://"));
    return shown;
}

// A card's heading and the gap under it: "已绑定账号", "最近任务".
QVBoxLayout* card_with_heading(QFrame* card, const QString& heading, int bottom) {
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(13, 9, 13, bottom + 1);  // inside the 1-pixel border
    column->setSpacing(6);
    column->addWidget(plain_label(card, heading, ui_font(10, true), TEXT));
    return column;
}

// The recent-task area: eight lines tall when there is room, down to three
// when the window is at its smallest.
class TaskText : public QPlainTextEdit {
  public:
    using QPlainTextEdit::QPlainTextEdit;
    QSize sizeHint() const override { return {QPlainTextEdit::sizeHint().width(), _lines(8)}; }
    QSize minimumSizeHint() const override {
        return {QPlainTextEdit::minimumSizeHint().width(), _lines(3)};
    }

    // The evidence folder of the record on a line (empty: none), and what
    // opens it: a failed record's line offers "查看现场" in its menu.
    std::function<std::filesystem::path(int line)> evidence_at;
    std::function<void(const std::filesystem::path&)> open_evidence;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
        const int line = cursorForPosition(event->pos()).blockNumber();
        const std::filesystem::path folder =
            evidence_at ? evidence_at(line) : std::filesystem::path();
        if (!folder.empty() && open_evidence) {
            QAction* view = new QAction(QStringLiteral("查看现场"), menu.get());
            QObject::connect(view, &QAction::triggered, menu.get(),
                             [open = open_evidence, folder] { open(folder); });
            menu->insertAction(menu->actions().value(0), view);
            menu->insertSeparator(menu->actions().value(1));
        }
        menu->exec(event->globalPos());
    }

  private:
    int _lines(int count) const {
        return fontMetrics().lineSpacing() * count +
               2 * static_cast<int>(document()->documentMargin()) + 2 * frameWidth() + 2;
    }
};

}  // namespace

void RootWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides the window: the program lives on in the tray.
    event->ignore();
    if (on_close) {
        on_close();
    }
}

MainWindow::MainWindow(const state::Config& cfg, engine::Worker* worker, TrayApp* tray)
    : cfg(cfg),
      worker(worker),
      tray(tray),
      _now([] { return QDateTime::currentDateTime(); }),
      _spawn(detached_spawn()),
      _ui(std::make_unique<QObject>()) {}

MainWindow::~MainWindow() = default;

void MainWindow::show() {
    if (_present()) {
        QApplication::exec();
    }
}

bool MainWindow::_present() {
    if (_root) {
        if (_root->isMinimized()) {
            _root->showNormal();
        } else {
            _root->show();
        }
        _root->raise();
        _root->activateWindow();
        return false;
    }
    _root = std::make_unique<RootWindow>();
    _root->setWindowTitle(QStringLiteral("Pelivo"));
    _root->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    _root->setMinimumSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    _root->on_close = [this] { _on_close(); };
    _set_status_text(QStringLiteral("未连接"));
    select_flat_theme();
    _root->setObjectName(QStringLiteral("mainWindow"));
    _root->setStyleSheet(QStringLiteral("QWidget#mainWindow, QWidget#page { background: %1; }")
                             .arg(QLatin1String(BG)) +
                         button_style_sheet());
    _build_ui();
    _bind_tool_actions();
    _root_made.store(true);
    _schedule_refresh();
    _root->show();
    return true;
}

void MainWindow::_build_ui() {
    auto* outer = new QVBoxLayout(_root.get());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(_build_header(_root.get()));

    auto* page = new QWidget(_root.get());
    page->setObjectName(QStringLiteral("page"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page);
    // Side gaps of 16; the vertical gaps are those above and below each
    // block added together.
    column->setContentsMargins(16, 14, 16, 6);
    column->setSpacing(0);
    // The blocks above the two lists keep their height; when the window is
    // short it is the lists that give way, and they grow when it is tall.
    QWidget* fixed_blocks[] = {_build_status_card(page), _build_counters(page),
                               _build_quick_actions(page)};
    for (QWidget* block : fixed_blocks) {
        block->setSizePolicy(block->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }
    column->addWidget(fixed_blocks[0]);
    column->addSpacing(6 + 6);
    column->addWidget(fixed_blocks[1]);
    column->addSpacing(6 + 8);
    column->addWidget(fixed_blocks[2]);
    column->addSpacing(8 + 6);
    column->addWidget(_build_accounts_card(page), 1);
    column->addSpacing(6 + 6);
    column->addWidget(_build_tasks_card(page), 1);
    outer->addWidget(page, 1);

    outer->addWidget(_build_footer(_root.get()));
}

QWidget* MainWindow::_build_header(QWidget* parent) {
    auto* header = new QFrame(parent);
    header->setFixedHeight(70);
    header->setObjectName(QStringLiteral("header"));
    header->setStyleSheet(
        QStringLiteral("QFrame#header { background: %1; }").arg(QLatin1String(HEADER_BG)));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(22, 0, 22, 0);
    row->addWidget(plain_label(header, QStringLiteral("📕 Pelivo"), F_TITLE(), HEADER_FG));
    row->addStretch(1);
    row->addWidget(plain_label(header, QStringLiteral("v") + QLatin1String(state::APP_VERSION),
                               ui_font(10), HEADER_MUTED));
    return header;
}

QWidget* MainWindow::_build_status_card(QWidget* parent) {
    QFrame* card = make_card(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(15, 9, 15, 9);
    column->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    _w.status_dot = plain_label(card, QStringLiteral("●"), ui_font(15), DOT_IDLE);
    _w.status_line = plain_label(card, _status_text, F_SUB(), TEXT);
    // The dot sits on the status text's line instead of widening it.
    _w.status_dot->setFixedHeight(QFontMetrics(F_SUB()).height());
    _w.status_dot->setAlignment(Qt::AlignCenter);
    line->addWidget(_w.status_dot);
    line->addWidget(_w.status_line, 1);
    column->addLayout(line);
    // Made once: the address does not change while the program runs.
    _w.server_line = plain_label(card, QStringLiteral("服务器  ") + server_display(cfg.server_url),
                                 F_SMALL(), TEXT_MUTED);
    column->addWidget(_w.server_line);
    return card;
}

QWidget* MainWindow::_build_counters(QWidget* parent) {
    auto* row_widget = new QWidget(parent);
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const struct {
        const char* colour;
        const char* label;
        QLabel** number;
    } counters[] = {{ACCENT, "已绑定账号", &_w.accounts_count},
                    {SUCCESS, "今日发布", &_w.published_today},
                    {WARNING, "待发布", &_w.pending}};
    for (const auto& counter : counters) {
        StatCard stat =
            make_stat_card(row_widget, QLatin1String(counter.colour), qs(counter.label));
        // Equal thirds whatever the texts ask for.
        stat.card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        *counter.number = stat.number;
        row->addWidget(stat.card, 1);
    }
    return row_widget;
}

QWidget* MainWindow::_build_quick_actions(QWidget* parent) {
    auto* grid_widget = new QWidget(parent);
    auto* grid = new QGridLayout(grid_widget);
    // Each card keeps 4 pixels clear on every side.
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setSpacing(8);
    const struct {
        const char* icon;
        const char* title;
        const char* subtitle;
    } actions[8] = {
        {"🔐", "登录账号", "扫码绑定小红书"},
        {"🎥", "录制发布流程", "录一次，永久自动发布"},
        {"⏹️", "停止录制并保存", "保存本次录制流程"},
        {"🔄", "检查更新", "检测最新版本"},
        {"📁", "打开目录", "查看程序文件"},
        {"⚙️", "发布模式", "无头/有头切换"},
        {"📊", "对手监控", "抓取竞品笔记"},
        {"📖", "录制教程", "录制的完整步骤"},
    };
    for (int i = 0; i < 8; ++i) {
        // The account and recording actions are bound here; the tools come
        // with their own part of the window.
        std::function<void()> command;
        if (i == 0) {
            command = [this] { _on_login(); };
        } else if (i == 1) {
            command = [this] { _on_record(); };
        } else if (i == 2) {
            command = [this] { _on_stop_record(); };
        }
        auto* card = new QuickActionCard(grid_widget, qs(actions[i].icon), qs(actions[i].title),
                                         qs(actions[i].subtitle), std::move(command));
        card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        _w.quick[i] = card;
        grid->addWidget(card, i / 2, i % 2);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    return grid_widget;
}

QWidget* MainWindow::_build_accounts_card(QWidget* parent) {
    QFrame* card = make_card(parent);
    QVBoxLayout* column = card_with_heading(card, QStringLiteral("已绑定账号"), 10);

    // Many accounts scroll inside the card instead of pushing the window
    // taller than the screen.
    auto* scroll = new QScrollArea(card);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _w.account_list = new QWidget;
    _w.account_list->setObjectName(QStringLiteral("accountList"));
    _w.account_list->setStyleSheet(
        QStringLiteral("QWidget#accountList { background: %1; }").arg(QLatin1String(CARD)));
    auto* list = new QVBoxLayout(_w.account_list);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(3);
    list->addStretch(1);
    scroll->setWidget(_w.account_list);
    // At the window's smallest, one row stays in sight.
    scroll->setMinimumHeight(QFontMetrics(F_SUB()).height() + 26);
    column->addWidget(scroll, 1);
    return card;
}

QWidget* MainWindow::_build_tasks_card(QWidget* parent) {
    QFrame* card = make_card(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(13, 9, 13, 13);  // inside the 1-pixel border
    column->setSpacing(6);

    // The heading, and at its right "查看现场" while a failed record has
    // evidence: on the heading's line, so that the records keep their room.
    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(plain_label(card, QStringLiteral("最近任务"), ui_font(10, true), TEXT));
    heading->addStretch(1);
    _w.evidence_label = plain_label(card, QString(), F_SMALL(), TEXT_MUTED);
    _w.evidence_button = make_button(card, QStringLiteral("查看现场"), ButtonStyle::Ghost);
    _w.evidence_button->setObjectName(QStringLiteral("viewEvidence"));
    // Sized by hand: the window's style sheet (padding, font) reaches the
    // button only once it is shown.
    _w.evidence_button->setMinimumWidth(
        QFontMetrics(F_SUB()).horizontalAdvance(_w.evidence_button->text()) + 2 * 14 + 4);
    QObject::connect(_w.evidence_button, &QPushButton::clicked, _w.evidence_button,
                     [this] { _on_view_evidence(); });
    heading->addWidget(_w.evidence_label);
    heading->addWidget(_w.evidence_button);
    column->addLayout(heading);

    auto* text = new TaskText(card);
    text->evidence_at = [this](int line) { return _evidence_on_line(line); };
    text->open_evidence = [this](const std::filesystem::path& folder) { _open_evidence(folder); };
    _w.task_text = text;
    _w.task_text->setReadOnly(true);
    _w.task_text->setFont(ui_font(9));
    // Chinese has no spaces to break at: break between words where there are
    // any, anywhere otherwise.
    _w.task_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _w.task_text->setFrameShape(QFrame::NoFrame);
    _w.task_text->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; }")
            .arg(QLatin1String(ENTRY_BG), QLatin1String(TEXT), QLatin1String(BORDER)));
    column->addWidget(_w.task_text, 1);
    _show_evidence_row();
    return card;
}

QWidget* MainWindow::_build_footer(QWidget* parent) {
    auto* footer = new QFrame(parent);
    footer->setFixedHeight(30);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setStyleSheet(
        QStringLiteral("QFrame#footer { background: %1; }").arg(QLatin1String(FOOTER_BG)));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(12, 6, 12, 6);
    row->addWidget(plain_label(footer,
                               QStringLiteral("关闭窗口后程序仍在后台运行，右键托盘图标可退出"),
                               ui_font(8), TEXT_MUTED));
    row->addStretch(1);
    return footer;
}

void MainWindow::_set_status_text(const QString& text) {
    _status_text = text;
    if (_w.status_line) {
        _w.status_line->setText(text);
    }
}

void MainWindow::_schedule_refresh() {
    if (!_root || _refresh_timer) {
        return;
    }
    // Owned by the window; it keeps running while the window is hidden.
    _refresh_timer = new QTimer(_root.get());
    _refresh_timer->setInterval(REFRESH_MS);
    QObject::connect(_refresh_timer, &QTimer::timeout, _root.get(), [this] { _refresh_data(); });
    _refresh_timer->start();
    _refresh_data();
}

void MainWindow::_refresh_data() {
    if (!_root) {
        return;
    }
    if (cfg.connected()) {
        const std::string who = cfg.nickname.empty() ? "未知用户" : cfg.nickname;
        _set_status_text(QStringLiteral("已连接 (") + qs(who) + QStringLiteral(")"));
        set_colour(_w.status_dot, SUCCESS);
    } else {
        _set_status_text(QStringLiteral("未连接"));
        set_colour(_w.status_dot, DOT_OFFLINE);
    }

    const Json accounts = state::load_accounts();
    _w.accounts_count->setText(QString::number(accounts.size()));
    // The rows are made anew only when the list changed: rebuilding every
    // five seconds would pull a button from under the pointer for nothing.
    if (accounts != _shown_accounts) {
        _fill_accounts(accounts);
    }

    const std::string today = _now().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    _w.published_today->setText(QString::number(count_published_on(_task_records, today)));
    _w.pending->setText(QString::number(count_pending(_task_records)));
}

void MainWindow::_fill_accounts(const Json& accounts) {
    _shown_accounts = accounts;
    auto* list = static_cast<QVBoxLayout*>(_w.account_list->layout());
    // Rows go later, not now: a row's own button may be what led here.
    while (QLayoutItem* item = list->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (accounts.empty()) {
        list->addWidget(plain_label(_w.account_list,
                                    QStringLiteral("暂无绑定账号，点击上方「登录账号」扫码绑定"),
                                    F_SMALL(), TEXT_MUTED));
    } else {
        const auto reauthorize = [this](const Json& account) { _reauthorize_account(account); };
        const auto remove = [this](const Json& account) { _delete_account(account); };
        for (const auto& account : accounts) {
            list->addWidget(make_account_row(_w.account_list, account, reauthorize, remove));
        }
    }
    list->addStretch(1);
}

void MainWindow::add_task_record(const std::string& title, const std::string& status,
                                 const std::string& msg, const std::filesystem::path& evidence) {
    TaskRecord record = make_task_record(_now(), title, status, msg);
    record.evidence = evidence;
    const std::string line = record_line(record);
    push_record(_task_records, std::move(record));
    if (_root && _w.task_text) {
        // Newest at the top; the area keeps every line it was given.
        QTextCursor cursor(_w.task_text->document());
        cursor.movePosition(QTextCursor::Start);
        cursor.insertText(qs(line) + QLatin1Char('\n'));
        ++_lines_shown;
    }
    _show_evidence_row();
}

void MainWindow::_show_evidence_row() {
    if (!_w.evidence_button) {
        return;
    }
    const TaskRecord* record = newest_evidence(_task_records);
    _w.evidence_label->setVisible(record != nullptr);
    _w.evidence_button->setVisible(record != nullptr);
    if (record) {
        _w.evidence_label->setText(qs("[" + record->time + "] " + record->title + " 失败"));
    }
}

std::filesystem::path MainWindow::_evidence_on_line(int line) const {
    // Line i (newest at the top) shows record i, for the records that came
    // once the window existed; older lines lost their records.
    if (line < 0 || static_cast<std::size_t>(line) >= _lines_shown ||
        static_cast<std::size_t>(line) >= _task_records.size()) {
        return {};
    }
    const TaskRecord& record = _task_records[static_cast<std::size_t>(line)];
    return record.status == "失败" ? record.evidence : std::filesystem::path();
}

void MainWindow::_on_view_evidence() {
    if (const TaskRecord* record = newest_evidence(_task_records)) {
        _open_evidence(record->evidence);
    }
}

void MainWindow::_open_evidence(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    try {
        if (_tools.open_folder) {
            _tools.open_folder(folder);
        } else {
            open_folder(folder);
        }
    } catch (...) {
    }
}

void MainWindow::post_task_record(std::string title, std::string status, std::string msg,
                                  std::filesystem::path evidence) {
    QMetaObject::invokeMethod(
        _ui.get(),
        [this, title = std::move(title), status = std::move(status), msg = std::move(msg),
         evidence = std::move(evidence)] { add_task_record(title, status, msg, evidence); },
        Qt::QueuedConnection);
}

void MainWindow::post_show() {
    QMetaObject::invokeMethod(
        _ui.get(), [this] { _present(); }, Qt::QueuedConnection);
}

}  // namespace pelivo::desktop
