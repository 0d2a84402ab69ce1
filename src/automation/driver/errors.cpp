/*
 * Builds the texts of driver failures and reads them back from a caught exception. The constructor
 * joins message and call log for what() but keeps the bare message beside it, which failure_text
 * returns.
 */
#include "automation/driver/errors.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace pelivo::automation::driver {
namespace {

std::string describe(const std::string& message, const std::vector<std::string>& call_log) {
    if (call_log.empty()) {
        return message;
    }
    std::string text = message + "\nCall log:";
    for (const auto& line : call_log) {
        text += "\n" + line;
    }
    return text;
}

}  // namespace

// The base is initialised before the members, so describe() reads both arguments before they are
// moved from.
DriverError::DriverError(std::string message, std::string name, std::vector<std::string> call_log)
    : pelivo::Error(describe(message, call_log)),
      message_(std::move(message)),
      name_(std::move(name)),
      call_log_(std::move(call_log)) {}

TimeoutError timeout_error(long long milliseconds, const std::string& waiting_for) {
    std::string message = "Timeout " + std::to_string(milliseconds) + "ms exceeded";
    message += waiting_for.empty() ? "." : " while waiting for " + waiting_for + ".";
    return TimeoutError(std::move(message), "TimeoutError");
}

std::string failure_text(const std::exception_ptr& failure, const char* unknown) {
    try {
        // `failure` must hold an exception. DriverError is caught first because its what() would
        // bring the call log along.
        std::rethrow_exception(failure);
    } catch (const DriverError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknown;
    }
}

}  // namespace pelivo::automation::driver
