#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The application log, `agent.log`: one line per record,
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", INFO and above, appended across
// runs, UTF-8. Every logger of the program (the main one and `vision`) writes
// into the same file. Before `open_log` runs, records go to standard error.
//
// Thread safety: every function may be called from any thread.
namespace pelivo::log {

// Opens (creates or appends to) the log file. Throws when it cannot.
void open_log(const std::filesystem::path& path);

// Texts that must never reach the log (the device token, model keys): every
// occurrence is written as "***". Empty or very short texts are ignored, and
// a text already known is not added again (every ApiClient registers its
// token, and an update check makes one each time).
void add_secret(std::string_view secret);

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// An ERROR record with the failure on the following lines: "Traceback: " and
// its text, a "Caused by: " line for each exception nested in it
// (std::throw_with_nested), then the stack where it was thrown when the
// failure carries one (ThrowSite), else the stack where it is logged.
void error(std::string_view message, const std::exception& failure);
void error(std::string_view message, const std::exception_ptr& failure);

// The stack at the point of construction, kept for the log. An exception
// type that derives from it tells the log where it was thrown; `Traced`
// adds it to any exception type. Copying shares the captured frames.
class ThrowSite {
  public:
    ThrowSite();
    // The frames, one "  #N function at file:line" per line; empty where
    // this build cannot capture stacks.
    std::string stack_text() const;

  private:
    std::shared_ptr<const void> _frames;
};

// `E` with the stack of its throw point: still caught as `E`, same text.
template <class E>
class Traced final : public E, public ThrowSite {
  public:
    explicit Traced(E failure) : E(std::move(failure)) {}
};

// Throws `failure` with the stack of this point attached.
template <class E>
[[noreturn]] void throw_traced(E&& failure) {
    throw Traced<std::decay_t<E>>(std::forward<E>(failure));
}

// The named logger of image recognition, into the same file.
namespace vision {
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
}  // namespace vision

// Tests only: flush everything written so far.
void flush();

// Tests only: how many distinct secrets are masked.
std::size_t secret_count();

}  // namespace pelivo::log
