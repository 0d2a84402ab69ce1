// Pelivo as an operator uses it, scripted: the real program (the same start-up
// and assembly as the `pelivo` executable) on a real display, with a timer
// that fills in the pairing window, waits for the main window, starts an
// account login from the tray menu, waits for a task record and quits
// through the tray menu's "退出".
//
// The server address and code come from PELIVO_SCRIPT_SERVER and
// PELIVO_SCRIPT_CODE. One line per milestone goes to stdout.
#include <iostream>
#include <memory>
#include <string>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/connect_window.h"
#include "app/program.h"

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

template <typename T>
T* visible_top_level(const char* object_name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->objectName() == QLatin1String(object_name)) {
            if (auto* wanted = dynamic_cast<T*>(widget)) return wanted;
        }
    }
    return nullptr;
}

QAction* tray_action(const QString& text) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (QAction* action : menu->actions()) {
                if (action->text() == text) return action;
            }
        }
    }
    return nullptr;
}

enum class Step { pairing, main_window, login, task_record, done };

// Called every 100 ms on the UI thread.
void advance(Step& step, const QString& server, const QString& code) {
    switch (step) {
        case Step::pairing: {
            auto* window = visible_top_level<pelivo::app::ConnectWindow>("connectWindow");
            if (!window) return;
            window->address_entry->clear();
            QTest::keyClicks(window->address_entry, server);
            QTest::keyClicks(window->code_entry, code);
            QTest::mouseClick(window->connect_button, Qt::LeftButton);
            say("pairing submitted");
            step = Step::main_window;
            return;
        }
        case Step::main_window:
            if (auto* pairing = visible_top_level<pelivo::app::ConnectWindow>("connectWindow")) {
                // What the pairing window says while it is still up, for the
                // test's failure output.
                static QString last;
                if (pairing->status_line->text() != last) {
                    last = pairing->status_line->text();
                    std::cerr << "pairing window: " << last.toStdString() << std::endl;
                }
            }
            if (!visible_top_level<QWidget>("mainWindow")) return;
            say("main window shown");
            step = Step::login;
            return;
        case Step::login: {
            // The tray menu exists once the tray has started.
            QAction* login = tray_action(QStringLiteral("登录小红书账号"));
            if (!login) return;
            say("login started");
            step = Step::task_record;
            login->trigger();
            return;
        }
        case Step::task_record: {
            auto* window = visible_top_level<QWidget>("mainWindow");
            if (!window) return;
            for (auto* text : window->findChildren<QPlainTextEdit*>()) {
                const QString records = text->toPlainText();
                const auto line = records.indexOf(QStringLiteral("✅ 任务发布 - 成功"));
                if (line < 0) continue;
                say("task record: " + records.mid(line).section('\n', 0, 0).toStdString());
                QAction* quit = tray_action(QStringLiteral("退出"));
                if (!quit) {
                    say("no 退出 in the tray menu");
                    return;
                }
                say("quitting");
                step = Step::done;
                quit->trigger();
                return;
            }
            return;
        }
        case Step::done:
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const QString server = qEnvironmentVariable("PELIVO_SCRIPT_SERVER");
    const QString code = qEnvironmentVariable("PELIVO_SCRIPT_CODE");
    pelivo::app::program_main(argc, argv, [server, code] {
        auto step = std::make_shared<Step>(Step::pairing);
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, qApp, [step, server, code] { advance(*step, server, code); });
        timer->start(100);
    });
}
