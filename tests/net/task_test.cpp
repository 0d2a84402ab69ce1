/*
 * Checks how JSON from the back-end becomes task records. parse_task reads one element and yields
 * nothing when it is not an object, and parse_tasks applies the same rule to a list. Odd or absent
 * fields do not reject a task; they fall back to plain values.
 */
#include "net/task.h"

#include <gtest/gtest.h>

namespace pelivo::net {
namespace {

TEST(TaskRecord, TheIdKeepsItsFormBesideItsNumber) {
    // The key is the JSON text of the id, so 5 and "5" share the number 5 but have different keys.
    // Blanks around digits are ignored for the number, and 7.9 is cut to 7.
    const struct {
        const char* element;
        const char* key;
        std::optional<std::int64_t> number;
    } cases[] = {
        {R"({"task_id": 5})", "5", 5},
        {R"({"task_id": "5"})", R"("5")", 5},
        {R"({"task_id": " 12 "})", R"(" 12 ")", 12},
        {R"({"task_id": 7.9})", "7.9", 7},
        {R"({"task_id": "abc"})", R"("abc")", std::nullopt},
        {R"({"task_id": null})", "null", std::nullopt},
        {R"({"title": "no id"})", "null", std::nullopt},
        {R"({"task_id": [1]})", "[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto task = parse_task(Json::parse(c.element));
        ASSERT_TRUE(task) << c.element;
        EXPECT_EQ(task->key, c.key) << c.element;
        EXPECT_EQ(task->number, c.number) << c.element;
        // A missing id compares as null here, the same as one sent as null.
        EXPECT_EQ(task->id_as_sent.dump(), Json::parse(c.element).value("task_id", Json()).dump())
            << c.element;
    }
}

TEST(TaskRecord, FieldsAreReadOnceWithTheirFallbacks) {
    const auto task = parse_task(Json::parse(R"({
        "task_id": 9, "account": {"id": "31"}, "platform": "douyin", "title": "春日",
        "content": "正文", "topics": 3, "images": ["/files/a.png", 42, {"u": 1}, null]})"));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->account_id, 31);
    EXPECT_EQ(task->platform, "douyin");
    EXPECT_EQ(task->title, "春日");
    EXPECT_EQ(task->content, "正文");
    EXPECT_EQ(task->topics, "3");  // not text: its JSON text
    EXPECT_EQ(task->images, (std::vector<std::string>{"/files/a.png", "42", R"({"u":1})", "null"}));

    // An account that is not an object gives id 0, and images that are not a list give none.
    const auto bare = parse_task(Json::parse(R"({"task_id": 1, "account": 4, "images": "x"})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->account_id, 0);
    EXPECT_TRUE(bare->images.empty());
    EXPECT_EQ(bare->title, "");
    EXPECT_EQ(bare->platform, "");
}

TEST(TaskRecord, AListKeepsItsObjectsInOrder) {
    const auto tasks =
        parse_tasks(Json::parse(R"([{"task_id": 1}, 7, "x", null, {"task_id": "2"}])"));
    // Of the five elements only the two objects survive; the number, text and null are skipped
    // without failing the list.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].key, "1");
    EXPECT_EQ(tasks[1].key, R"("2")");
    EXPECT_TRUE(parse_tasks(Json::object()).empty());
    EXPECT_FALSE(parse_task(Json("task")));
}

}  // namespace
}  // namespace pelivo::net
