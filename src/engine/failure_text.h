#pragma once

#include <exception>
#include <string>

namespace pelivo::engine {

// The text of a failure as the operator reads it: a driver error's own
// message without its call log, any other exception's text, "未知错误" for
// anything else.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace pelivo::engine
