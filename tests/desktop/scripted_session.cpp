// Pelivo as an operator uses it, scripted: the real program (the same start-up
// and assembly as the `pelivo` executable) on a real display, with a timer
// that fills in the pairing window, waits for the main window, starts an
// account login from the tray menu, waits for a task record and quits
// through the tray menu's "退出".
//
// With PELIVO_SCRIPT_DEMO=1 it follows the README's demo instead: the login
// starts from the main window's 「登录账号」 and the platform chooser (whose
// pixels are checked on the screen), and after the task record it waits for
// a line "quit" (or the end) on stdin before it quits.
//
// The server address and code come from PELIVO_SCRIPT_SERVER and
// PELIVO_SCRIPT_CODE. One line per milestone goes to stdout.
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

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
            if (auto* wanted = dynamic_cast<T*>(widget))
                return wanted;
        }
    }
    return nullptr;
}

QAction* tray_action(const QString& text) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (QAction* action : menu->actions()) {
                if (action->text() == text)
                    return action;
            }
        }
    }
    return nullptr;
}

void quit_through_the_tray() {
    QAction* quit = tray_action(QStringLiteral("退出"));
    if (!quit) {
        say("no 退出 in the tray menu");
        return;
    }
    say("quitting");
    quit->trigger();
}

// The chooser as the screen shows it: painted when the window holds more
// than a few colours and there is ink under every one of its texts.
bool chooser_painted(QDialog* dialog, QStringList& texts) {
    if (!dialog->windowHandle() || !dialog->windowHandle()->isExposed())
        return false;
    const QImage shot = dialog->screen()->grabWindow(dialog->winId()).toImage();
    if (shot.size() != dialog->size())
        return false;
    const auto colours_in = [&shot](const QRect& area) {
        std::set<QRgb> colours;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                colours.insert(shot.pixel(x, y));
        }
        return colours.size();
    };
    if (colours_in(shot.rect()) <= 10)
        return false;
    texts.clear();
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        const QRect where(label->mapTo(dialog, QPoint(0, 0)), label->size());
        if (!label->isVisible() || !shot.rect().contains(where) || colours_in(where) < 2) {
            return false;
        }
        texts << label->text();
    }
    return true;
}

enum class Step { pairing, main_window, login, chooser, task_record, waiting_to_quit, done };

// Called every 100 ms on the UI thread.
void advance(Step& step, const QString& server, const QString& code, bool demo) {
    switch (step) {
        case Step::pairing: {
            auto* window = visible_top_level<pelivo::app::ConnectWindow>("connectWindow");
            if (!window)
                return;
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
            if (!visible_top_level<QWidget>("mainWindow"))
                return;
            say("main window shown");
            step = Step::login;
            return;
        case Step::login: {
            if (demo) {
                // The README's way: 「登录账号」 in the main window.
                auto* window = visible_top_level<QWidget>("mainWindow");
                for (QLabel* label : window ? window->findChildren<QLabel*>() : QList<QLabel*>()) {
                    if (label->text() != QStringLiteral("登录账号"))
                        continue;
                    QTest::mouseClick(label->parentWidget(), Qt::LeftButton);
                    step = Step::chooser;
                    return;
                }
                return;
            }
            // The tray menu exists once the tray has started.
            QAction* login = tray_action(QStringLiteral("登录小红书账号"));
            if (!login)
                return;
            say("login started");
            step = Step::task_record;
            login->trigger();
            return;
        }
        case Step::chooser: {
            auto* dialog = visible_top_level<QDialog>("chooser");
            if (!dialog)
                return;
            // Painting may take a moment; five seconds is more than enough.
            static int looks = 0;
            QStringList texts;
            const bool painted = chooser_painted(dialog, texts);
            if (!painted && ++looks < 50)
                return;
            say(std::string("chooser: ") + (painted ? "painted" : "not painted") + ", " +
                dialog->windowTitle().toStdString() + ": " +
                texts.join(QStringLiteral(" | ")).toStdString());
            dialog->screen()->grabWindow(0).save(qEnvironmentVariable("PELIVO_HOME") +
                                                 QStringLiteral("/chooser.png"));
            for (QWidget* card : dialog->findChildren<QWidget*>(QStringLiteral("choice"))) {
                say("login started");
                step = Step::task_record;
                QTest::mouseClick(card, Qt::LeftButton);  // the first card: 小红书
                return;
            }
            return;
        }
        case Step::task_record: {
            auto* window = visible_top_level<QWidget>("mainWindow");
            if (!window)
                return;
            for (auto* text : window->findChildren<QPlainTextEdit*>()) {
                const QString records = text->toPlainText();
                const auto line = records.indexOf(QStringLiteral("✅ 任务发布 - 成功"));
                if (line < 0)
                    continue;
                say("task record: " + records.mid(line).section('\n', 0, 0).toStdString());
                if (demo) {
                    step = Step::waiting_to_quit;
                    return;
                }
                step = Step::done;
                quit_through_the_tray();
                return;
            }
            return;
        }
        case Step::waiting_to_quit:
        case Step::done:
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const QString server = qEnvironmentVariable("PELIVO_SCRIPT_SERVER");
    const QString code = qEnvironmentVariable("PELIVO_SCRIPT_CODE");
    const bool demo = qEnvironmentVariable("PELIVO_SCRIPT_DEMO") == QLatin1String("1");
    pelivo::app::program_main(argc, argv, [server, code, demo] {
        auto step = std::make_shared<Step>(Step::pairing);
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, qApp,
                         [step, server, code, demo] { advance(*step, server, code, demo); });
        timer->start(100);
        if (demo) {
            // Whoever runs the demo says when it is over.
            std::thread([] {
                std::string line;
                while (std::getline(std::cin, line) && line != "quit") {
                }
                QMetaObject::invokeMethod(
                    qApp, [] { quit_through_the_tray(); }, Qt::QueuedConnection);
            }).detach();
        }
    });
}
