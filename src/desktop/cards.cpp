/*
 * Builds the framed cards and gives the clickable ones their mouse behaviour. Plain and
 * quick-action frames carry the object name "card", which the style sheet selects on, so the
 * border stays off the labels inside. A left press sets `_pressed`; the release clears it and runs
 * the command if the pointer is still over the card. Quick-action cards also follow the pointer
 * entering and leaving, and swap their whole style sheet to change the border colour.
 */
#include "desktop/cards.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "desktop/palette.h"

namespace pelivo::desktop {
namespace {

QString card_style(const char* border) {
    return QStringLiteral("QFrame#card { background: %1; border: 1px solid %2; }")
        .arg(QLatin1String(CARD), QLatin1String(border));
}

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const QString& colour) {
    auto* widget = new QLabel(text, parent);
    widget->setFont(font);
    widget->setTextFormat(Qt::PlainText);
    widget->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; border: none;").arg(colour));
    return widget;
}

}  // namespace

QLabel* plain_label(QWidget* parent, const QString& text, const QFont& font, const char* colour) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;")
                             .arg(QLatin1String(colour)));
    return label;
}

QFrame* make_card(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("card"));
    card->setStyleSheet(card_style(BORDER));
    return card;
}

StatCard make_stat_card(QWidget* parent, const QString& colour, const QString& caption) {
    QFrame* card = make_card(parent);
    auto* row = new QHBoxLayout(card);
    // Inside the 1-pixel border.
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);

    auto* bar = new QFrame(card);
    bar->setFixedWidth(4);
    bar->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(colour));
    row->addWidget(bar);

    auto* column = new QVBoxLayout;
    // The row adds no spacing, so the texts start 4 + 14 = 18 pixels to the right of the bar's
    // left edge.
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(0);
    QLabel* number = label(card, QStringLiteral("0"), F_NUM(), colour);
    column->addWidget(number);
    column->addWidget(label(card, caption, F_SMALL(), QLatin1String(TEXT_MUTED)));
    row->addLayout(column, 1);
    // Both pointers are borrowed: the card goes with `parent`, and the number label goes with the
    // card.
    return {card, number};
}

ClickableCard::ClickableCard(QWidget* parent, std::function<void()> command)
    : QFrame(parent), _command(std::move(command)) {
    setCursor(Qt::PointingHandCursor);
}

QLabel* ClickableCard::add_label(const QString& text, const QFont& font, const QString& colour) {
    QLabel* part = label(this, text, font, colour);
    // The card takes every click on it, whichever of its parts is under the
    // pointer, and the pointer never "leaves" the card for one of them.
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
    return part;
}

void ClickableCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Remembers that the press began on this card, so that a left release without such a press
        // runs nothing.
        _pressed = true;
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void ClickableCard::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _pressed) {
        // Cleared before the command runs, because the command may start a nested event loop or
        // delete the card; nothing after the call touches a member.
        _pressed = false;
        event->accept();
        // Qt sends the release to the widget that took the press, even when the pointer has been
        // dragged off it. The position is relative to the card, so on a card 200 pixels wide a
        // release at x = 210 runs nothing.
        if (rect().contains(event->position().toPoint()) && _command) {
            // The command may close the card's dialog or open a modal box;
            // it runs from a copy so nothing it does can pull it away mid-call.
            auto command = _command;
            command();
        }
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

QuickActionCard::QuickActionCard(QWidget* parent, const QString& icon, const QString& title,
                                 const QString& subtitle, std::function<void()> command)
    : ClickableCard(parent, std::move(command)) {
    setObjectName(QStringLiteral("card"));
    setStyleSheet(card_style(BORDER));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(14, 10, 14, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(0);
    QLabel* icon_label = add_label(icon, ui_font(15), QLatin1String(TEXT));
    QLabel* title_label = add_label(title, ui_font(11, true), QLatin1String(TEXT));
    QLabel* subtitle_label = add_label(subtitle, F_SMALL(), QLatin1String(TEXT_MUTED));
    // The icon shares the title's line rather than making it taller.
    icon_label->setFixedHeight(QFontMetrics(title_label->font()).height() + 2);
    icon_label->setAlignment(Qt::AlignCenter);
    // The subtitle starts 30 pixels in, under the title.
    subtitle_label->setContentsMargins(30, 0, 0, 0);
    grid->addWidget(icon_label, 0, 0);
    grid->addWidget(title_label, 0, 1);
    grid->addWidget(subtitle_label, 1, 0, 1, 3);
    // Column 2 holds no widget of its own and takes the spare width, which keeps icon and title
    // together at the left; the subtitle spans all three columns and can use that width.
    grid->setColumnStretch(2, 1);
}

void QuickActionCard::_set_hovered(bool hovered) {
    // Setting a style sheet makes Qt restyle the card, so a repeated event with the same state
    // stops here.
    if (hovered == _hovered) {
        return;
    }
    _hovered = hovered;
    // Both sheets draw a border of the same width, so the contents do not shift when the colour
    // changes.
    setStyleSheet(card_style(hovered ? ACCENT : BORDER));
}

void QuickActionCard::enterEvent(QEnterEvent* event) {
    _set_hovered(true);
    QFrame::enterEvent(event);
}

void QuickActionCard::leaveEvent(QEvent* event) {
    _set_hovered(false);
    QFrame::leaveEvent(event);
}

}  // namespace pelivo::desktop
