/*
 * Collects the status and text pairs that one login sends, in order and under a lock, so that a
 * test can read them from another thread.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/login_flow.h"

namespace pelivo::test {

using Message = std::pair<std::string, std::string>;

// What one login's message callback received. Any thread.
class Messages {
  public:
    // The function holds a bare `this`, so the object must outlive the login that calls it.
    engine::MessageFn callback() {
        return [this](const std::string& status, const std::string& text) {
            std::lock_guard lock(mutex_);
            list_.emplace_back(status, text);
        };
    }
    std::vector<Message> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Message> list_;
};

}  // namespace pelivo::test
