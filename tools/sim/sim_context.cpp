/*
 * Fills the code and token tables and builds the admin snapshot, working on plain data whose lock
 * the caller must hold, and runs the stop signal that waiting handlers sleep on. That signal has a
 * mutex of its own, so sleeping does not itself need the state lock. begin_stop() wakes the
 * sleepers, and end_stop() must run before a later start, or pauses would end at once.
 */
#include "sim/sim_context.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace pelivo::sim {
namespace {

std::string ascii_upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

std::string SimState::add_code(std::string code, std::string nickname,
                               Clock::time_point expires_at) {
    if (code.empty()) {
        // Letters and digits that cannot be mistaken for each other when read aloud.
        static constexpr std::string_view ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        do {
            code.clear();
            std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
            for (int i = 0; i < 6; ++i)
                code.push_back(ALPHABET[pick(random)]);
        } while (codes.count(code) != 0);
    }
    // A code given by the caller is folded too: "ab12cd" is stored as "AB12CD". An entry already
    // under that key is replaced and counts as unused again.
    code = ascii_upper(std::move(code));
    codes[code] = ConnectionCode{std::move(nickname), expires_at, false};
    return code;
}

std::string SimState::add_token(std::string token, std::string nickname) {
    if (token.empty())
        token = random_hex(32);
    tokens[token] = DeviceToken{std::move(nickname), std::string()};
    return token;
}

std::string SimState::random_hex(std::size_t length) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::uniform_int_distribution<std::size_t> pick(0, 15);
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(DIGITS[pick(random)]);
    return out;
}

Json SimState::snapshot() const {
    return Json{{"accounts", accounts}, {"flows", flows},
                {"results", results},   {"vision_results", vision_results},
                {"reports", reports},   {"tasks", tasks}};
}

bool SimContext::pause_for(double seconds) {
    std::unique_lock guard(stop_mutex_);
    // The wait gives true once stopping_ is set, even if that was before the call, and the
    // negation turns it into false. Testing the flag on each wake-up keeps a spurious one from
    // cutting the pause short.
    return !stop_signal_.wait_for(guard, std::chrono::duration<double>(seconds),
                                  [this] { return stopping_; });
}

bool SimContext::stopping() const {
    std::lock_guard guard(stop_mutex_);
    return stopping_;
}

void SimContext::begin_stop() {
    {
        std::lock_guard guard(stop_mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
}

void SimContext::end_stop() {
    std::lock_guard guard(stop_mutex_);
    stopping_ = false;
}

}  // namespace pelivo::sim
