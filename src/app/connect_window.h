#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QWidget>

#include "desktop/background.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelivo::state {
class Config;
}

// The pairing window: the operator types the back-end's address and a
// connection code from its account page, and the device gets its token.
namespace pelivo::app {

// How this device introduces itself to the back-end.
inline constexpr const char* DEVICE_NAME = "Windows电脑";

// The typed address without white space around it or trailing "/", with
// "https://" in front unless it already begins with "http".
std::string normalize_server_address(std::string_view typed);
// The typed code without white space around it, in upper case.
std::string normalize_code(std::string_view typed);

class ConnectWindow : public QWidget {
  public:
    // `cfg` must outlive the window; the pairing request runs through `spawn`.
    explicit ConnectWindow(state::Config& cfg, desktop::Spawn spawn = desktop::detached_spawn());

    // The connect button: checks the code, then asks the back-end on another
    // thread, which reports back by posting to this window. UI thread.
    void do_connect();

    // True once a pairing succeeded and the settings were saved.
    bool result() const { return _result; }

    // Runs when the window has been closed, by the operator or by success.
    std::function<void()> on_closed;

    QLineEdit* address_entry = nullptr;
    QLineEdit* code_entry = nullptr;
    QLabel* status_line = nullptr;
    QPushButton* connect_button = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void _build();
    void _paired(const std::string& server_url, const std::string& token,
                 const std::string& nickname);
    void _failed(const std::string& error);

    state::Config& _cfg;
    desktop::Spawn _spawn;
    bool _result = false;
};

// Shows the pairing window and runs its loop on the calling (UI) thread
// until it is closed; true only when pairing succeeded and was saved.
bool show_connect_window(state::Config& cfg);

}  // namespace pelivo::app
