/*
 * Builds the small dialog in which a competitor's address is pasted, and hands the typed text on.
 * The order of the steps matters: the requested size is taken while the dialog is still empty, the
 * widgets are added next, and `place` comes once they are all there. The text is not checked here
 * and the button does not close the dialog; `start` receives both and decides.
 */
#include "desktop/competitor_dialog.h"

#include <algorithm>

#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/cards.h"
#include "desktop/palette.h"
#include "desktop/platform_chooser.h"
#include "state/platforms.h"

namespace pelivo::desktop {
namespace {

constexpr const char* HINT_TEXT = "#999";
constexpr const char* START_BG = "#3b82f6";
constexpr int ENTRY_CHARS = 52;
constexpr int DIALOG_WIDTH = 460;
constexpr int SIDE_GAP = 20;

}  // namespace

QDialog* make_competitor_dialog(
    QWidget* owner, const std::function<void(QWidget* dialog, QSize requested)>& place,
    const std::function<void(const QString& text, QDialog* dialog)>& start) {
    // Each call makes a new dialog; nothing here looks for one that is already open.
    auto* dialog = new QDialog(owner, Qt::Dialog);
    // The dialog is freed once it closes, so a caller that keeps the returned pointer must not use
    // it after that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(false);
    dialog->setWindowTitle(QStringLiteral("对手监控"));
    dialog->setObjectName(QStringLiteral("competitor"));
    dialog->setStyleSheet(
        QStringLiteral("QDialog#competitor { background: %1; }").arg(QLatin1String(CARD)));
    dialog->setFixedSize(DIALOG_WIDTH, 210);
    // Measured now, while the dialog is empty: the dialog is placed by it.
    const QSize requested = requested_size(dialog);

    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(SIDE_GAP, 16, SIDE_GAP, 12);
    column->setSpacing(0);

    column->addWidget(
        plain_label(dialog, QStringLiteral("粘贴对手的小红书主页完整链接:"), ui_font(10), TEXT), 0,
        Qt::AlignHCenter);
    column->addSpacing(5 + 5);

    auto* entry = new QLineEdit(dialog);
    entry->setObjectName(QStringLiteral("competitorUrl"));
    entry->setFont(ui_font(9));
    entry->setPlaceholderText(QStringLiteral("示例: ") + qs(state::competitor_example_url()));
    // As wide as 52 digits of its font, plus its own frame, and never wider
    // than the dialog leaves between the side gaps.
    const int wanted =
        QFontMetrics(entry->font()).horizontalAdvance(QLatin1Char('0')) * ENTRY_CHARS + 8;
    // The side gaps leave 460 - 2 * 20 = 420 pixels. Digits 7 pixels wide ask for 7 * 52 + 8 =
    // 372, which is kept; digits 8 pixels wide ask for 424, which is cut to 420.
    entry->setFixedWidth(std::min(wanted, DIALOG_WIDTH - 2 * SIDE_GAP));
    column->addWidget(entry, 0, Qt::AlignHCenter);
    column->addSpacing(5 + 4);

    auto* hint = plain_label(dialog,
                             QStringLiteral("👉 在手机小红书打开对手主页 → 右上角分享 → 复制链接\n"
                                            "从网页端「对标账号」添加的对手会由管家自动定时抓取"),
                             ui_font(8), HINT_TEXT);
    // The two lines share a left edge inside the label, while the label as a whole is centred in
    // the dialog.
    hint->setAlignment(Qt::AlignLeft);
    column->addWidget(hint, 0, Qt::AlignHCenter);
    column->addSpacing(4 + 12);

    auto* button = new QPushButton(QStringLiteral("开始抓取"), dialog);
    button->setObjectName(QStringLiteral("startScrape"));
    button->setFont(ui_font(10));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        QStringLiteral("QPushButton#startScrape { background: %1; color: #ffffff; border: none;"
                       " padding: 5px 14px; }")
            .arg(QLatin1String(START_BG)));
    // `start` is copied because the reference may not outlive this call. The entry is a child of
    // the dialog, so its pointer holds for as long as the button can be clicked.
    QObject::connect(button, &QPushButton::clicked, dialog,
                     [start, entry, dialog] { start(entry->text(), dialog); });
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch(1);

    place(dialog, requested);
    dialog->raise();
    return dialog;
}

}  // namespace pelivo::desktop
