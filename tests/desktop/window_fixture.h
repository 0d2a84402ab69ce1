/*
 * Drives a MainWindow directly, with its clock and thread spawning replaced so that a test
 * controls both. SetUp fills a Config, a test calls open() and reads the screen back through
 * rows() and task_text(), and TearDown takes it all down. open() must come before either reader,
 * since both follow the window pointer, which is null until then.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/temp_home.h"
#include "desktop/main_window.h"
#include "desktop/message_box.h"
#include "desktop/qt_support.h"
#include "state/config.h"

namespace pelivo::test {

// A fresh application directory, settings in it, and a main window made
// (shown offscreen) but without its loop: tests drive it directly.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop::MessageBox::take_shown();
        cfg = std::make_unique<state::Config>();
        cfg->server_url = "https://pelivo.example.cn";
        cfg->device_token = "tok-123";
        cfg->nickname = "运营小王";
    }
    void TearDown() override {
        // Joined before the window is destroyed, so no thread it spawned is still running when it
        // goes.
        threads.join();
        window.reset();
        deliver();
    }

    // On a second call the new window is built before the old one is destroyed.
    desktop::MainWindow& open(engine::Worker* worker = nullptr) {
        window = std::make_unique<desktop::MainWindow>(*cfg, worker, nullptr);
        window->set_spawn_for_testing(threads.spawn());
        // Reads the member at each call, so a test that changes `now` moves the window's clock.
        window->set_now_for_testing([this] { return now; });
        window->_present();
        return *window;
    }

    void write_accounts(const std::string& text) {
        common::write_file_atomic(home / "accounts.json", text);
    }

    // The account rows now shown, each as its labels' and buttons' texts.
    std::vector<QStringList> rows() const {
        // Only direct children of a row count: a label "A" followed by a button "B" gives {"A",
        // "[B]"}.
        std::vector<QStringList> shown;
        for (QObject* child : window->widgets().account_list->children()) {
            auto* row = qobject_cast<QWidget*>(child);
            if (!row || row->objectName() != "accountRow" || row->isHidden()) {
                continue;
            }
            QStringList texts;
            for (QObject* part : row->children()) {
                if (auto* label = qobject_cast<QLabel*>(part)) {
                    texts << label->text();
                } else if (auto* button = qobject_cast<QPushButton*>(part)) {
                    texts << "[" + button->text() + "]";
                }
            }
            shown.push_back(texts);
        }
        return shown;
    }

    QString task_text() const { return window->widgets().task_text->toPlainText(); }

    pelivo::testing::TempHome home;
    std::unique_ptr<state::Config> cfg;
    JoiningSpawn threads;
    QDateTime now{QDate(2024, 5, 6), QTime(9, 15, 2)};
    std::unique_ptr<desktop::MainWindow> window;
};

}  // namespace pelivo::test
