#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

// The engine's three outputs to the program around it: log lines,
// notifications and task records.
//
// Thread safety: `set` may be called from any thread; the emitters copy the
// callback out under the lock and call it outside it, on the emitting
// thread. A callback that throws is ignored: it is the window's trouble,
// not the job's.
namespace pelivo::engine {

class Outputs {
  public:
    using NotifyFn = std::function<void(const std::string& title, const std::string& text)>;
    using LogFn = std::function<void(const std::string& text)>;
    using TaskRecordFn = std::function<void(const std::string& title, const std::string& status,
                                            const std::string& text)>;

    // A failed task's record with the folder of what its page showed.
    using EvidenceRecordFn =
        std::function<void(const std::string& title, const std::string& status,
                           const std::string& text, const std::filesystem::path& evidence)>;

    // Replaces all three; an empty one switches that output off.
    void set(NotifyFn notify, LogFn log, TaskRecordFn on_task);
    // Replaces the record output for records with evidence; while it is
    // empty they go to the plain record output without their folder.
    void set_evidence_records(EvidenceRecordFn on_task);

    void log(const std::string& text) const;
    void notify(const std::string& title, const std::string& text) const;
    void task(const std::string& title, const std::string& status, const std::string& text) const;
    void task(const std::string& title, const std::string& status, const std::string& text,
              const std::filesystem::path& evidence) const;

  private:
    template <typename Fn, typename... Args>
    void _emit(const Fn Outputs::*member, const Args&... args) const;

    mutable std::mutex _mutex;
    NotifyFn _notify;
    LogFn _log;
    TaskRecordFn _on_task;
    EvidenceRecordFn _on_evidence_task;
};

}  // namespace pelivo::engine
