// The tag text a replay types from a task's topics.
#include <gtest/gtest.h>

#include "engine/replay_publish.h"

namespace pelivo::engine {
namespace {

TEST(TopicsToTags, TopicsBecomeHashTagsSplitAtCommas) {
    struct Case {
        const char* topics;
        const char* tags;
    };
    // Both the ASCII and the full-width comma split. Blanks around a topic go, also those after
    // its leading # signs; pieces with nothing left give no tag, and of twelve topics the first
    // ten are kept.
    const Case cases[] = {
        {"美食,#旅行， 穿搭", "#美食 #旅行 #穿搭"},
        {"##a", "#a"},
        {",,，,", ""},
        {"", ""},
        {"1,2,3,4,5,6,7,8,9,10,11,12", "#1 #2 #3 #4 #5 #6 #7 #8 #9 #10"},
        {"#a #b", "#a #b"},
        {"\u3000#美食\u3000,\t# 旅行 ", "#美食 #旅行"},
        {"#,##, ,a", "#a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_topics_to_tags(c.topics), c.tags) << c.topics;
    }
}

}  // namespace
}  // namespace pelivo::engine
