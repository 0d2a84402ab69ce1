#pragma once

#include <string>
#include <vector>

// The publish run's step log: every line is kept (it travels in the result
// and into the reports) and printed as "[publish] {msg}" on standard output.
namespace pelivo::automation::publisher {

class StepLog {
  public:
    void operator()(std::string message);
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::vector<std::string> lines_;
};

}  // namespace pelivo::automation::publisher
