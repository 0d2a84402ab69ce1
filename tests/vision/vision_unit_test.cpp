// The pure parts of image recognition: the prompt in a model's answer, the
// model's address, what a page fetch hands back and what the back-end sends.

#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/operator_texts.h"
#include "vision/image_fetch.h"
#include "vision/model_call.h"
#include "vision/prompt.h"
#include "vision/vision_task.h"

namespace pelivo::vision {
namespace {

// Checks text and JSON handling with tables of literal inputs and expected results, or with direct
// assertions where a parsed value is examined field by field. A table row carries its name or its
// own input into the failure message, because a bare mismatch inside a loop would not tell which
// row broke. The tests share no mutable state, so they can run alone or in any order.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Two rules apply in order. A label followed by enough text that starts with an English letter
// wins; otherwise the longest line with enough runs of English letters is taken. An empty result
// means that neither matched.
TEST(ExtractPrompt, LabelledFormThenLongestEnglishLine) {
    const std::string scene =
        "Soft light, wooden chair, green plants, cozy reading corner, warm afternoon sunlight";
    // Several rows sit at the limits. A with 700 times 光 keeps 600 of them, 1801 bytes in UTF-8,
    // so a limit counted in bytes would cut far too early. Abc with 20 spaces has 22 characters
    // after its first letter and passes as a label, but trims to 3 and falls through. The
    // 63-character line with eight letter runs loses to a 43-character line with eleven.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"labelled line",
         "1. 画面风格：温馨\nPrompt: A cozy reading corner with warm sunlight and plants\n5. "
         "金句：无",
         "A cozy reading corner with warm sunlight and plants"},
        {"label followed by Chinese, then the line rule",
         "4. 反向英文绘画提示词：温馨的阅读角落，阳光洒落\n" + scene +
             "\nA short English line with several words here okay\n5. 金句：慢下来",
         scene},
        {"neither a label nor an English line", "只有中文的分析，没有英文。\n第二行也是中文", ""},
        {"any letter case, full-width colon",
         "PROMPT：watercolor painting of a small harbor town at dusk",
         "watercolor painting of a small harbor town at dusk"},
        {"white space with line breaks after the label",
         "提示词\n\n  A minimalist flat illustration of a girl reading\n",
         "A minimalist flat illustration of a girl reading"},
        {"white space around the capture is trimmed",
         "Prompt: A cat sitting on a windowsill at night   \r\nnext",
         "A cat sitting on a windowsill at night"},
        {"at most 600 characters after the letter, counted as code points",
         "prompt: A" + repeat("光", 700), "A" + repeat("光", 600)},
        {"fewer than 20 characters after the letter is no label", "prompt: short one\n" + scene,
         scene},
        {"a capture that trims below 5 characters falls to the line rule",
         "prompt: Abc" + std::string(20, ' ') + "\n中文", ""},
        {"of equal lines the earliest; eight runs are not enough",
         "abcdefghijklmnop abcdefghijklmnop abc abc abc abc abc abc 12345\n"
         "aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk\n"
         "lll mmm nnn ooo ppp qqq rrr sss ttt uuu vvv",
         "aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk"},
        {"a run of letters counts once; digits split runs",
         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz and and\n"
         "abc1abc2abc3abc4abc5abc6abc7abc8abc9 and more text here",
         "abc1abc2abc3abc4abc5abc6abc7abc8abc9 and more text here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_extract_en_prompt(c.text), c.expected) << c.name;
    }
}

// Trailing slashes are dropped, however many there are. Each /api/v1 turns into
// /compatible-mode/v1, even in the middle of the path, and an address with neither part gets
// /compatible-mode/v1 added. An existing v2 stays, and an empty base yields just the path.
TEST(VisionEndpoint, BaseAddressToChatCompletions) {
    const struct {
        const char* base;
        const char* expected;
    } cases[] = {
        {"https://dashscope.aliyuncs.com/api/v1/",
         "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions"},
        {"https://dashscope.aliyuncs.com/compatible-mode/v1",
         "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions"},
        {"https://models.example", "https://models.example/compatible-mode/v1/chat/completions"},
        {"https://models.example///", "https://models.example/compatible-mode/v1/chat/completions"},
        {"https://models.example/compatible-mode/v2",
         "https://models.example/compatible-mode/v2/chat/completions"},
        {"https://models.example/api/v1/x/api/v1",
         "https://models.example/compatible-mode/v1/x/compatible-mode/v1/chat/completions"},
        {"", "/compatible-mode/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_vision_endpoint(c.base), c.expected) << c.base;
    }
}

// The header must be marked base64 and name an image or generic bytes, and the data must be strict
// Base64. Failing one of these gives an empty optional.
TEST(DataUrl, OnlyBase64ImageDataIsKept) {
    const std::string png64 = "iVBORw0KGgoAAAAA";  // the PNG signature, then four zeros
    // iV==Rw0K has eight characters, a multiple of four, so its length is fine and the misplaced
    // padding must reject it. The octet-stream row holds PNG bytes yet expects jpg: the extension
    // does not come from the content.
    const struct {
        const char* name;
        std::string header;
        std::string data;
        bool kept;
        std::string ext;
    } cases[] = {
        {"png", "data:image/png;base64", png64, true, "png"},
        {"jpeg is written jpg", "data:image/jpeg;base64", "/9j/4AAQ", true, "jpg"},
        {"webp", "data:image/webp;base64", "UklGRg==", true, "webp"},
        {"unlabelled bytes of a picture", "data:application/octet-stream;base64", png64, true,
         "jpg"},
        {"an error page", "data:text/html;base64", "PGh0bWw+PC9odG1sPg==", false, ""},
        {"not marked Base64", "data:image/png", "hello, world", false, ""},
        {"not strict Base64", "data:image/png;base64", "iVBO Rw0K", false, ""},
        {"padding inside", "data:image/png;base64", "iV==Rw0K", false, ""},
        {"length not a multiple of four", "data:image/png;base64", "iVBORw0", false, ""},
    };
    for (const auto& c : cases) {
        auto image = decode_data_url(c.header, c.data);
        // A wrong decision to keep or drop ends the test here, so later rows and the decoding
        // check below do not run.
        ASSERT_EQ(image.has_value(), c.kept) << c.name;
        if (image) {
            EXPECT_EQ(image->ext, c.ext) << c.name;
        }
    }
    // Twelve characters, one of them padding, stand for exactly eight bytes.
    auto decoded = decode_data_url("data:image/png;base64", "iVBORw0KGgo=");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytes, std::string("\x89PNG\r\n\x1A\n", 8));
}

// Letter case matters: IMAGE/PNG gets the jpg fallback, just like an empty or unknown type.
TEST(ContentTypeExtension, PngWebpGifElseJpg) {
    const struct {
        const char* type;
        const char* ext;
    } cases[] = {{"image/png", "png"}, {"image/webp", "webp"},
                 {"image/gif", "gif"}, {"image/jpeg", "jpg"},
                 {"", "jpg"},          {"application/octet-stream", "jpg"},
                 {"IMAGE/PNG", "jpg"}};
    for (const auto& c : cases) {
        EXPECT_EQ(extension_for_content_type(c.type), c.ext) << c.type;
    }
}

TEST(VisionPending, TypedTasksWithTheRoundsSettings) {
    const Json data = Json::parse(R"({
        "tasks": [
            {"task_id": 7, "images": ["//img/a.jpg", "https://img/b.png"], "instruction": "描述"},
            {"task_id": "8"},
            {"images": ["x"], "instruction": ""},
            {"task_id": 9, "images": ["a", 5]},
            {"task_id": 10, "images": "a.jpg"},
            {"task_id": 11, "instruction": 3},
            {"task_id": "x"},
            "not a task"
        ],
        "vision_config": {"api_base": "https://m.example/api/v1", "api_key": "sk-1234", "model": ""}
    })");
    // Of the eight entries six become tasks. Two are skipped: the one whose id x is no number, and
    // the bare string.
    const VisionPending pending = parse_vision_pending(data);
    ASSERT_EQ(pending.tasks.size(), 6u);
    EXPECT_EQ(pending.skipped.size(), 2u);

    const VisionTask& first = pending.tasks[0];
    EXPECT_EQ(first.task_id, 7);
    EXPECT_EQ(first.images, (std::vector<std::string>{"//img/a.jpg", "https://img/b.png"}));
    EXPECT_EQ(first.instruction, "描述");
    EXPECT_EQ(first.vision_config.api_base, "https://m.example/api/v1");
    EXPECT_EQ(first.vision_config.api_key, "sk-1234");
    // An empty model name counts as unset and gives the default, as does a missing vision_config
    // further down.
    EXPECT_EQ(first.vision_config.model, "qwen-vl-plus");
    EXPECT_TRUE(first.problem.empty());

    EXPECT_EQ(pending.tasks[1].task_id, 8);
    EXPECT_TRUE(pending.tasks[1].images.empty());
    EXPECT_EQ(pending.tasks[1].instruction, test::texts::VISION_DEFAULT_INSTRUCTION);
    // A missing id reads as 0 and keeps the task, unlike an id that cannot be read as a number. An
    // empty instruction gets the same default as a missing one.
    EXPECT_EQ(pending.tasks[2].task_id, 0);
    EXPECT_EQ(pending.tasks[2].instruction, test::texts::VISION_DEFAULT_INSTRUCTION);
    // Ids 9, 10 and 11 have a number among the images, a string for the image list and a numeric
    // instruction. They stay in the list with a problem text instead of being skipped.
    for (std::size_t i : {3u, 4u, 5u}) {
        EXPECT_FALSE(pending.tasks[i].problem.empty()) << pending.tasks[i].task_id;
    }

    // Settings that cannot be read fail every task of the round, but only those.
    const VisionPending bad_settings = parse_vision_pending(Json::parse(
        R"({"tasks": [{"task_id": 1, "images": ["a"]}], "vision_config": {"api_key": 12345}})"));
    ASSERT_EQ(bad_settings.tasks.size(), 1u);
    EXPECT_FALSE(bad_settings.tasks[0].problem.empty());

    EXPECT_TRUE(parse_vision_pending(Json::object()).tasks.empty());
    EXPECT_EQ(parse_vision_pending(Json::parse(R"({"tasks": [{"task_id": 1}]})"))
                  .tasks[0]
                  .vision_config.model,
              "qwen-vl-plus");
    // A missing task list means no work, but a list of the wrong shape, here an object in place of
    // an array, throws for the whole round.
    EXPECT_THROW(parse_vision_pending(Json::parse(R"({"tasks": {"task_id": 1}})")), Error);
}

TEST(Redact, TheKeyNeverStands) {
    // Each occurrence of the key is masked, not just the first, since one error text can repeat
    // it.
    EXPECT_EQ(redact("HTTP 403: key sk-abcdef is disabled (sk-abcdef)", "sk-abcdef"),
              "HTTP 403: key *** is disabled (***)");
    EXPECT_EQ(redact("nothing here", "sk-abcdef"), "nothing here");
    EXPECT_EQ(redact("a b c", "b"), "a b c");  // too short to mask without garbling
}

}  // namespace
}  // namespace pelivo::vision
