#pragma once

#include <QString>
#include <vector>

class QWidget;

// The program's modal boxes. Every box goes through here so that tests can
// answer them in advance instead of leaving a box waiting for a person
// (KeePassXC's MessageBox::setNextAnswer works the same way).
//
// UI thread only.
namespace pelivo::desktop {

class MessageBox {
  public:
    enum class Kind { information, warning, critical, question };
    enum class Answer { ok, yes, no };

    static void information(QWidget* parent, const QString& title, const QString& text);
    static void warning(QWidget* parent, const QString& title, const QString& text);
    static void critical(QWidget* parent, const QString& title, const QString& text);
    // A yes/no question; true when the answer is yes.
    static bool question(QWidget* parent, const QString& title, const QString& text,
                         bool warning_icon = false);

    // Tests: the next box is not shown but answered with `answer` at once.
    // Several calls queue answers for several boxes in turn. From the first
    // call on, a box without an answer is not shown either: it answers "no"
    // (a question) or "ok".
    static void set_next_answer(Answer answer);

    // Tests: the boxes asked for since the last call, oldest first.
    struct Shown {
        Kind kind;
        QString title;
        QString text;
        bool warning_icon = false;  // a question shown with the warning icon
    };
    static std::vector<Shown> take_shown();

  private:
    static Answer _ask(Kind kind, QWidget* parent, const QString& title, const QString& text,
                       bool warning_icon);
};

}  // namespace pelivo::desktop
