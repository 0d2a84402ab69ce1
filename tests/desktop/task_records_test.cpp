/*
 * Checks the plain functions behind the task list: building a record, formatting its line, keeping
 * the list bounded and counting for the day's figures. Records go through make_task_record and
 * then push_record, which puts the newest at the front; the counters read the resulting deque. A
 * fixed date and time make the expected text exact.
 */
#include "desktop/task_records.h"

#include <gtest/gtest.h>

namespace pelivo::desktop {
namespace {

const QDateTime kMorning(QDate(2024, 5, 6), QTime(9, 15, 2));

// The limit counts characters, not bytes: twenty Chinese characters take 60 bytes in UTF-8 and
// stay whole, while a twenty-first is replaced by three dots.
TEST(TaskRecords, TitleCutAfterTwentyCharacters) {
    const struct {
        std::string title;
        std::string shown;
    } cases[] = {
        {"一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五六七八九十"},
        {"一二三四五六七八九十一二三四五六七八九十多",
         "一二三四五六七八九十一二三四五六七八九十..."},
        {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrst..."},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_task_record(kMorning, c.title, "成功", "").title, c.shown) << c.title;
    }
}

// Four statuses have an icon of their own and the last row shows the fallback for others. The
// brackets appear only when there is a message.
TEST(TaskRecords, LineShowsTimeIconTitleStatusAndMessage) {
    const struct {
        std::string status;
        std::string msg;
        std::string line;
    } cases[] = {
        {"成功", "", "[09:15:02] ✅ 任务发布 - 成功"},
        {"失败", "图片下载失败", "[09:15:02] ❌ 任务发布 - 失败 (图片下载失败)"},
        {"待发布", "", "[09:15:02] ⏳ 任务发布 - 待发布"},
        {"发布中", "x", "[09:15:02] 🔄 任务发布 - 发布中 (x)"},
        {"已取消", "", "[09:15:02] 📝 任务发布 - 已取消"},
    };
    for (const auto& c : cases) {
        const TaskRecord record = make_task_record(kMorning, "任务发布", c.status, c.msg);
        EXPECT_EQ(record.date, "2024-05-06");
        EXPECT_EQ(record_line(record), c.line);
    }
}

// After 51 pushes the list holds 任务51 down to 任务2, which makes 50 records; 任务1 has fallen off the
// back.
TEST(TaskRecords, FiftyFirstRecordDropsTheOldest) {
    std::deque<TaskRecord> records;
    for (int i = 1; i <= 51; ++i) {
        push_record(records, make_task_record(kMorning, "任务" + std::to_string(i), "成功", ""));
    }
    ASSERT_EQ(records.size(), MAX_RECORDS);
    EXPECT_EQ(records.front().title, "任务51");
    EXPECT_EQ(records.back().title, "任务2");
}

TEST(TaskRecords, CountersCountOnlyPublications) {
    const QDateTime yesterday = kMorning.addDays(-1);
    std::deque<TaskRecord> records;
    const struct {
        QDateTime when;
        const char* title;
        const char* status;
    } added[] = {
        {kMorning, "任务发布", "成功"},   // today: counts
        {kMorning, "任务发布", "成功"},   // today: counts
        {yesterday, "任务发布", "成功"},  // ran past midnight: does not
        {kMorning, "扫码登录", "成功"},   // not a publication
        {kMorning, "任务发布", "失败"},    {kMorning, "任务发布", "待发布"},  // pending
        {yesterday, "定时发布", "待发布"},                                    // pending, any day
        {kMorning, "任务发布", "发布中"},  // under way is not pending
        {kMorning, "录制流程", "待发布"},  // not a publication
    };
    for (const auto& a : added) {
        push_record(records, make_task_record(a.when, a.title, a.status, ""));
    }
    // Of the nine records, the two successes titled 任务发布 from the 6th count for that day and
    // yesterday's for the 5th. Pending ignores the date, so 任务发布 and yesterday's 定时发布 give 2.
    EXPECT_EQ(count_published_on(records, "2024-05-06"), 2);
    EXPECT_EQ(count_published_on(records, "2024-05-05"), 1);
    EXPECT_EQ(count_pending(records), 2);
}

}  // namespace
}  // namespace pelivo::desktop
