/*
 * Routes each kind of output to its stored callback through _emit(), which is told by member
 * pointer which one to use, so that locking, the empty check and the catch stand in one place.
 */
#include "engine/outputs.h"

#include <utility>

namespace pelivo::engine {

template <typename Fn, typename... Args>
void Outputs::_emit(const Fn Outputs::*member, const Args&... args) const {
    // A local copy lets the call run without the mutex. std::mutex is not recursive, so a callback
    // that logs or calls set() itself would otherwise deadlock.
    Fn callback;
    {
        std::lock_guard lock(_mutex);
        callback = this->*member;
    }
    if (!callback) {
        return;
    }
    try {
        callback(args...);
    } catch (...) {
    }
}

void Outputs::set(NotifyFn notify, LogFn log, TaskRecordFn on_task) {
    std::lock_guard lock(_mutex);
    _notify = std::move(notify);
    _log = std::move(log);
    _on_task = std::move(on_task);
}

void Outputs::set_evidence_records(EvidenceRecordFn on_task) {
    std::lock_guard lock(_mutex);
    _on_evidence_task = std::move(on_task);
}

void Outputs::log(const std::string& text) const {
    _emit(&Outputs::_log, text);
}

void Outputs::notify(const std::string& title, const std::string& text) const {
    _emit(&Outputs::_notify, title, text);
}

void Outputs::task(const std::string& title, const std::string& status,
                   const std::string& text) const {
    _emit(&Outputs::_on_task, title, status, text);
}

void Outputs::task(const std::string& title, const std::string& status, const std::string& text,
                   const std::filesystem::path& evidence) const {
    // Only the flag leaves the locked block, because _emit() and the plain task() lock the same
    // mutex again.
    bool with_evidence = false;
    {
        std::lock_guard lock(_mutex);
        with_evidence = static_cast<bool>(_on_evidence_task);
    }
    if (with_evidence && !evidence.empty()) {
        _emit(&Outputs::_on_evidence_task, title, status, text, evidence);
    } else {
        task(title, status, text);
    }
}

}  // namespace pelivo::engine
