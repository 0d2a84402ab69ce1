#pragma once

#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>

#include "desktop/background.h"

namespace pelivo::test {

// Background work the test can wait for: each job runs on a real thread of
// its own, and `join` waits for all of them. Afterwards `deliver` hands the
// UI thread what they posted, so no event loop runs against a clock.
class JoiningSpawn {
  public:
    ~JoiningSpawn() { join(); }

    desktop::Spawn spawn() {
        return [this](desktop::Job job) {
            threads_.emplace_back([job = std::move(job)] { desktop::run_guarded(job); });
        };
    }
    void join() {
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }
    std::size_t started() const { return threads_.size(); }

  private:
    std::vector<std::thread> threads_;
};

// Runs the calls posted to the UI thread so far, and deferred deletions.
inline void deliver() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace pelivo::test
