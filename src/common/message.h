#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelivo::common {

// How a long job (a login, a recording, a scrape) reports progress to the
// window that started it: a status word ("waiting", "success", "done",
// "error", "info") and a text. It may be empty.
using MessageFn = std::function<void(const std::string& status, const std::string& text)>;

// The status words, read once by the receiving side.
enum class MessageStatus { waiting, success, done, error, info, other };

inline MessageStatus message_status(std::string_view word) noexcept {
    if (word == "waiting") {
        return MessageStatus::waiting;
    }
    if (word == "success") {
        return MessageStatus::success;
    }
    if (word == "done") {
        return MessageStatus::done;
    }
    if (word == "error") {
        return MessageStatus::error;
    }
    if (word == "info") {
        return MessageStatus::info;
    }
    return MessageStatus::other;
}

// Passes a message on when there is a callback; a callback that throws is
// the window's trouble, not the job's, and is ignored.
inline void send(const MessageFn& on_message, const std::string& status, const std::string& text) {
    if (!on_message) {
        return;
    }
    try {
        on_message(status, text);
    } catch (...) {
    }
}

}  // namespace pelivo::common
