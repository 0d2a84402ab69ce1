/*
 * Makes, classifies, formats and counts the entries of the recent-task list. The functions share
 * no state: the caller owns the deque and passes it in. push_record keeps it newest first, the
 * order newest_evidence relies on to stop at the first match. The icon and both counters go
 * through record_status to tell the status words apart.
 */
#include "desktop/task_records.h"

#include "common/text.h"

namespace pelivo::desktop {

TaskRecord make_task_record(const QDateTime& now, const std::string& title,
                            const std::string& status, const std::string& msg) {
    TaskRecord record;
    // Both strings come from the same `now`, so time and date agree even around midnight.
    record.time = now.toString(QStringLiteral("HH:mm:ss")).toStdString();
    record.date = now.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    // A title of exactly 20 stays whole; one of 21 becomes its first 20 plus the dots.
    record.title = common::utf8_length(title) > TITLE_MAX_CHARS
                       ? common::utf8_cut(title, TITLE_MAX_CHARS) + "..."
                       : title;
    record.status = status;
    record.msg = msg;
    // `evidence` is still empty here, so newest_evidence passes over the record unless a path is
    // set later.
    return record;
}

RecordStatus record_status(std::string_view word) noexcept {
    if (word == "成功") {
        return RecordStatus::success;
    }
    if (word == "失败") {
        return RecordStatus::failure;
    }
    if (word == "待发布") {
        return RecordStatus::waiting;
    }
    if (word == "发布中") {
        return RecordStatus::running;
    }
    return RecordStatus::other;
}

std::string status_icon(const std::string& status) {
    switch (record_status(status)) {
        case RecordStatus::success:
            return "✅";
        case RecordStatus::failure:
            return "❌";
        case RecordStatus::waiting:
            return "⏳";
        case RecordStatus::running:
            return "🔄";
        case RecordStatus::other:
            break;
    }
    return "📝";
}

std::string record_line(const TaskRecord& record) {
    std::string line = "[" + record.time + "] " + status_icon(record.status) + " " + record.title +
                       " - " + record.status;
    if (!record.msg.empty()) {
        line += " (" + record.msg + ")";
    }
    return line;
}

// The pointer refers to an element of the caller's deque: it survives push_record's insertion at
// the front, but dangles once that record is dropped from the back.
const TaskRecord* newest_evidence(const std::deque<TaskRecord>& records) {
    for (const auto& record : records) {
        if (record.status == "失败" && !record.evidence.empty()) {
            return &record;
        }
    }
    return nullptr;
}

void push_record(std::deque<TaskRecord>& records, TaskRecord record) {
    records.push_front(std::move(record));
    while (records.size() > MAX_RECORDS) {
        records.pop_back();
    }
}

int count_published_on(const std::deque<TaskRecord>& records, const std::string& today) {
    int count = 0;
    for (const auto& record : records) {
        // Dates are compared as text, so `today` must have the same yyyy-MM-dd form.
        if (record.date == today && record_status(record.status) == RecordStatus::success &&
            common::contains(record.title, "发布")) {
            ++count;
        }
    }
    return count;
}

int count_pending(const std::deque<TaskRecord>& records) {
    int count = 0;
    for (const auto& record : records) {
        if (record_status(record.status) == RecordStatus::waiting &&
            common::contains(record.title, "发布")) {
            ++count;
        }
    }
    return count;
}

}  // namespace pelivo::desktop
