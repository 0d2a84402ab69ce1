/*
 * Opens modal Qt boxes with Chinese button texts, or answers them without showing anything once a
 * test has taken over. The public box calls all end in `_ask`, which tries a queued answer first,
 * then a fixed one, and opens a real box through `run_box` only when neither applies. The queue,
 * the record and the flag are shared by the whole process and have no lock.
 */
#include "desktop/message_box.h"

#include <deque>
#include <utility>

#include <QMessageBox>
#include <QPushButton>

namespace pelivo::desktop {
namespace {

// UI thread only, like the boxes themselves.
std::deque<MessageBox::Answer> g_next_answers;
std::vector<MessageBox::Shown> g_shown;
// Nothing here sets it back, so after one test call no real box opens for the rest of the process.
bool g_keep_shown = false;  // set once a test looks at the boxes; off in the program

// Qt's own button texts are English without a translator; the program
// speaks Chinese throughout.
MessageBox::Answer run_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                           const QString& text, bool yes_no) {
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    if (!yes_no) {
        box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        box.exec();
        return MessageBox::Answer::ok;
    }
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.exec();
    // Buttons are compared by pointer because `exec` returns an opaque value for custom buttons;
    // any outcome other than pressing yes counts as no.
    return box.clickedButton() == yes ? MessageBox::Answer::yes : MessageBox::Answer::no;
}

}  // namespace

void MessageBox::information(QWidget* parent, const QString& title, const QString& text) {
    _ask(Kind::information, parent, title, text, false);
}

void MessageBox::warning(QWidget* parent, const QString& title, const QString& text) {
    _ask(Kind::warning, parent, title, text, false);
}

void MessageBox::critical(QWidget* parent, const QString& title, const QString& text) {
    _ask(Kind::critical, parent, title, text, false);
}

bool MessageBox::question(QWidget* parent, const QString& title, const QString& text,
                          bool warning_icon) {
    // A queued `ok` is not `yes`, so it makes a question return false.
    return _ask(Kind::question, parent, title, text, warning_icon) == Answer::yes;
}

void MessageBox::set_next_answer(Answer answer) {
    g_keep_shown = true;
    g_next_answers.push_back(answer);
}

std::vector<MessageBox::Shown> MessageBox::take_shown() {
    g_keep_shown = true;
    // Hands over the record and empties it in one step, so no box is reported twice.
    return std::exchange(g_shown, {});
}

MessageBox::Answer MessageBox::_ask(Kind kind, QWidget* parent, const QString& title,
                                    const QString& text, bool warning_icon) {
    if (g_keep_shown) {
        g_shown.push_back({kind, title, text, warning_icon});
    }
    // Answers are taken in call order whatever the kind: with yes, no queued, a warning uses up
    // the yes and the question after it gets no.
    if (!g_next_answers.empty()) {
        const Answer answer = g_next_answers.front();
        g_next_answers.pop_front();
        return answer;
    }
    if (g_keep_shown) {
        // A test that forgot to answer must fail on what it checks, not
        // hang on a box nobody will press.
        return kind == Kind::question ? Answer::no : Answer::ok;
    }
    switch (kind) {
        case Kind::information:
            return run_box(QMessageBox::Information, parent, title, text, false);
        case Kind::warning:
            return run_box(QMessageBox::Warning, parent, title, text, false);
        case Kind::critical:
            return run_box(QMessageBox::Critical, parent, title, text, false);
        case Kind::question:
            return run_box(warning_icon ? QMessageBox::Warning : QMessageBox::Question, parent,
                           title, text, true);
    }
    return Answer::no;
}

}  // namespace pelivo::desktop
