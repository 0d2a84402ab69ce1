#pragma once

#include <exception>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/error.h"

// Failures of the browser driver. Every call that the driver refuses becomes a
// DriverError carrying the driver's own message; a time limit that ran out is
// a TimeoutError, a page, context or browser that went away under the call a
// TargetClosedError, and a driver that died or spoke garbage a
// DriverConnectionError (given to every call that was waiting at that moment).
//
// A cancelled wait is not one of these: it surfaces as Asio's
// operation_aborted system_error, as every cancelled Asio wait does.
namespace pelivo::automation::driver {

class DriverError : public pelivo::Error {
  public:
    // `name` is the driver's error class ("Error", "TimeoutError", ...); the
    // call log, when the driver sent one, is appended to what() for diagnosis.
    explicit DriverError(std::string message, std::string name = "Error",
                         std::vector<std::string> call_log = {});

    const std::string& message() const { return message_; }
    const std::string& name() const { return name_; }
    const std::vector<std::string>& call_log() const { return call_log_; }

  private:
    std::string message_;
    std::string name_;
    std::vector<std::string> call_log_;
};

class TimeoutError : public DriverError {
  public:
    using DriverError::DriverError;
};

class TargetClosedError : public DriverError {
  public:
    using DriverError::DriverError;
};

class DriverConnectionError : public DriverError {
  public:
    explicit DriverConnectionError(std::string message)
        : DriverError(std::move(message), "DriverConnectionError") {}
};

// The client's own time-out text, worded as the driver words its own.
TimeoutError timeout_error(long long milliseconds, const std::string& waiting_for = {});

// Cancellation as every layer tells it apart (common/async.h).
using common::is_cancellation;
using common::rethrow_if_cancelled;

// The text of a failure as the operator reads it: a driver error's own
// message without its call log, any other exception's text, `unknown` for
// anything else.
std::string failure_text(const std::exception_ptr& failure, const char* unknown = "未知错误");

}  // namespace pelivo::automation::driver
