#pragma once

#include <stdexcept>
#include <string>

namespace pelivo {

// The program's generic failure: its text is meant for the operator and is
// shown or reported unchanged, so it is usually Chinese.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace pelivo
