#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include <QDateTime>

// The main window's recent-task list: what happened to publish tasks and to
// the window's own actions, newest first, kept in memory only.
namespace pelivo::desktop {

inline constexpr std::size_t MAX_RECORDS = 50;
inline constexpr std::size_t TITLE_MAX_CHARS = 20;

struct TaskRecord {
    std::string time;  // "%H:%M:%S", local
    std::string date;  // "%Y-%m-%d", local
    std::string title;
    std::string status;
    std::string msg;
    // A failed publish whose page was kept: its folder under failures/.
    std::filesystem::path evidence;
};

// A record made at `now`; titles longer than 20 characters keep their first
// 20 followed by "...".
TaskRecord make_task_record(const QDateTime& now, const std::string& title,
                            const std::string& status, const std::string& msg);

// A record's status word as the code tells them apart: "成功", "失败",
// "待发布", "发布中", or any other word.
enum class RecordStatus { success, failure, waiting, running, other };
RecordStatus record_status(std::string_view word) noexcept;

// ✅ 成功, ❌ 失败, ⏳ 待发布, 🔄 发布中, 📝 for any other word.
std::string status_icon(const std::string& status);

// "[{time}] {icon} {title} - {status}", then " ({msg})" when there is a msg.
std::string record_line(const TaskRecord& record);

// The newest failed record that has evidence; null when there is none.
const TaskRecord* newest_evidence(const std::deque<TaskRecord>& records);

// Inserts at the front and drops the oldest beyond MAX_RECORDS.
void push_record(std::deque<TaskRecord>& records, TaskRecord record);

// Successful publications of `today` ("%Y-%m-%d"): status "成功", a title
// that speaks of publishing ("发布").
int count_published_on(const std::deque<TaskRecord>& records, const std::string& today);
// Publications waiting, of any day: status "待发布", title with "发布".
int count_pending(const std::deque<TaskRecord>& records);

}  // namespace pelivo::desktop
