/*
 * Builds a non-modal dialog from a fixed table of platforms and reports a click through a callback
 * carrying the entry's key. The table drives the cards, while the name lookup keeps its own list
 * of the same keys, so a new platform touches both. The dialog builder measures the empty dialog,
 * fills it, then leaves positioning and showing to the `place` callback.
 */
#include "desktop/platform_chooser.h"

#include <algorithm>
#include <cmath>

#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "desktop/cards.h"
#include "desktop/palette.h"

namespace pelivo::desktop {

const std::vector<ChooserEntry>& chooser_entries() {
    static const std::vector<ChooserEntry> entries = {
        {"xhs", "📕 小红书", "扫码登录，自动发布"},
        {"douyin", "🎵 抖音", "扫码登录，自动发布"},
        {"wechat", "📺 视频号", "扫码登录，自动发布"},
    };
    return entries;
}

std::string login_platform_name(const std::string& key) {
    if (key == "xhs") {
        return "小红书";
    }
    if (key == "douyin") {
        return "抖音";
    }
    if (key == "wechat") {
        return "视频号";
    }
    return key;
}

QPoint centered_position(const QRect& owner, const QSize& dialog) {
    // Flooring rounds towards minus infinity: an owner 301 wide under a dialog 340 wide gives -39
    // / 2 = -19.5, so -20, where integer division would give -19.
    const auto half_down = [](int extra) { return static_cast<int>(std::floor(extra / 2.0)); };
    const int x = owner.x() + half_down(owner.width() - dialog.width());
    const int y = owner.y() + half_down(owner.height() - dialog.height());
    // An owner at x 10, 300 wide, puts a 340-wide dialog at 10 - 20 = -10, which becomes 0.
    return {std::max(x, 0), std::max(y, 0)};
}

QSize requested_size(const QWidget* widget) {
    // Qt's invalid hint is -1 by -1; taking the larger of each dimension turns it into 0 by 0.
    return widget->sizeHint().expandedTo(QSize(0, 0));
}

QDialog* make_platform_chooser(
    QWidget* owner, const QString& heading, const QString& subheading,
    const std::function<void(QWidget* dialog, QSize requested)>& place,
    const std::function<void(const std::string& key, QDialog* dialog)>& choose) {
    auto* dialog = new QDialog(owner, Qt::Dialog | Qt::WindowStaysOnTopHint);
    // Qt frees the dialog once it closes, so the returned pointer must not be used after that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(false);
    dialog->setWindowTitle(QStringLiteral("选择平台"));
    dialog->setObjectName(QStringLiteral("chooser"));
    dialog->setStyleSheet(
        QStringLiteral("QDialog#chooser { background: %1; }").arg(QLatin1String(CARD)));
    dialog->setFixedSize(340, 360);
    // Measured now, while the dialog is empty: the dialog is placed by it.
    const QSize requested = requested_size(dialog);

    // Everything is built before the dialog is first shown: a window shown
    // before its children and layout exist may never be painted (seen under
    // Xvfb: a black dialog whose cards still answer clicks).
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(30, 20, 30, 12);
    column->setSpacing(0);
    const auto add_text = [&](const QString& text, const QFont& font, const char* colour) {
        auto* label = new QLabel(text, dialog);
        label->setFont(font);
        label->setAlignment(Qt::AlignHCenter);
        label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
        column->addWidget(label);
    };
    add_text(heading, ui_font(12, true), TEXT);
    column->addSpacing(4);
    add_text(subheading, F_SMALL(), TEXT_MUTED);
    // The first card adds another 4 above itself, which makes the whole gap 12.
    column->addSpacing(12 - 4);

    for (const auto& entry : chooser_entries()) {
        const std::string key = entry.key;
        // The click comes after this function has returned, so the command holds copies of
        // `choose` and the key. Closing the dialog is left to `choose`.
        auto* card = new ClickableCard(dialog, [choose, key, dialog] { choose(key, dialog); });
        card->setObjectName(QStringLiteral("choice"));
        card->setStyleSheet(
            QStringLiteral("QFrame#choice { background: %1; border: 1px solid %2; }")
                .arg(QLatin1String(STRIP_BG), QLatin1String(BORDER)));
        auto* inside = new QVBoxLayout(card);
        inside->setContentsMargins(13, 9, 13, 9);
        inside->setSpacing(2);
        inside->addWidget(card->add_label(qs(entry.label), ui_font(11, true), QLatin1String(TEXT)));
        inside->addWidget(
            card->add_label(qs(entry.subtitle), F_SMALL(), QLatin1String(TEXT_MUTED)));
        column->addSpacing(4);
        column->addWidget(card);
        column->addSpacing(4);
    }
    column->addStretch(1);

    place(dialog, requested);
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

}  // namespace pelivo::desktop
