#pragma once

#include <functional>

#include <QFrame>
#include <QString>

class QLabel;

// The building blocks of the main window: plain cards, counter cards and the
// quick-action cards of the grid.
namespace pelivo::desktop {

// A label of plain text (never rich text) in `font` and `colour`, on a
// transparent background without border.
QLabel* plain_label(QWidget* parent, const QString& text, const QFont& font, const char* colour);

// A white frame with a 1-pixel border and no other relief.
QFrame* make_card(QWidget* parent);

struct StatCard {
    QFrame* card;
    QLabel* number;  // "0" at first
};
// A card with a 4-pixel bar in `colour` on its left edge and, beside it, the
// number over the label.
StatCard make_stat_card(QWidget* parent, const QString& colour, const QString& label);

// A frame that runs a command on a left click anywhere on it: the labels
// put into it let every click through to the frame (`add_label`).
class ClickableCard : public QFrame {
  public:
    ClickableCard(QWidget* parent, std::function<void()> command);

    // Replaces the command (later parts of the window bind theirs).
    void set_command(std::function<void()> command) { _command = std::move(command); }
    // A label that is part of the card: clicks on it are the card's.
    QLabel* add_label(const QString& text, const QFont& font, const QString& colour);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    std::function<void()> _command;
    bool _pressed = false;
};

// A card of the quick-action grid: icon and title on one line, the subtitle
// under them. The border turns ACCENT while the pointer is anywhere over it,
// and a left click anywhere on it runs the command once.
class QuickActionCard : public ClickableCard {
  public:
    QuickActionCard(QWidget* parent, const QString& icon, const QString& title,
                    const QString& subtitle, std::function<void()> command);

    bool hovered() const { return _hovered; }

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void _set_hovered(bool hovered);

    bool _hovered = false;
};

}  // namespace pelivo::desktop
