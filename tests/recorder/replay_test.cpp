// The replay engine against small pages of a local server in a shared
// headless Chromium: each recorded step found again and acted on, the
// placeholders filled, the tags chosen, the publish click and what follows
// it, frames, and the failure texts. Pauses are recorded rather than waited,
// so that the waits the replay asks for can be checked without a clock.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/driver/browser_context.h"
#include "automation/driver/frame.h"
#include "automation/driver/playwright.h"
#include "automation/recorder/replay.h"
#include "common/json.h"
#include "common/random.h"
#include "support/shared_browser.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace pelivo::automation::recorder {
namespace {

using driver::Size;

// The body goes in unescaped, so a literal < or > in a text must be written as an entity by the
// caller.
std::string page_html(const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{margin:0}</style>"
           "</head><body>" +
           body + "</body></html>";
}

// A publish form like the creator portal's: title, editor with a topic list
// for "#word" at its end, an upload button and a file input, the publish
// button, and a button that must never be reached after publishing.
const char* FORM = R"(
<input class="d-text" type="text" placeholder="填写标题" id="title">
<div class="tiptap ProseMirror" contenteditable="true" id="editor" style="min-height:40px"></div>
<div id="suggest"></div>
<button class="upload-button" id="upload">上传图片</button>
<input type="file" id="file" multiple>
<button class="ce-btn bg-red" id="publish">发布</button>
<button class="other-btn" id="after">其他</button>
<script>
  window.counts = {upload: 0, after: 0, publish: 0};
  window.chosen = [];
  for (const id of ['upload', 'after', 'publish'])
    document.getElementById(id).addEventListener('click', () => window.counts[id]++);
  const editor = document.getElementById('editor');
  const suggest = document.getElementById('suggest');
  editor.addEventListener('input', () => {
    suggest.replaceChildren();
    const m = /#([^\s#]+)$/.exec(editor.innerText);
    if (!m) return;
    for (const name of [m[1] + '日常', m[1]]) {
      const item = document.createElement('div');
      item.className = 'item';
      item.textContent = '#' + name;
      item.addEventListener('mousedown', (e) => e.preventDefault());
      item.addEventListener('click', () => { window.chosen.push(name); suggest.replaceChildren(); });
      suggest.appendChild(item);
    }
  });
</script>)";

// Role, name and aria stay empty here, so a match rests on tag, text, placeholder, class and type.
// The keys keep this order when dumped; the finder script test looks for a literal that begins
// with tag and then text.
Json fingerprint(const std::string& tag, const std::string& text, const std::string& placeholder,
                 const std::string& cls, const std::string& type = "") {
    return Json{{"tag", tag}, {"text", text}, {"placeholder", placeholder},
                {"cls", cls}, {"type", type}, {"role", ""},
                {"name", ""}, {"aria", ""}};
}
Json click(Json target) {
    return Json{{"type", "click"}, {"target", std::move(target)}};
}
// The value is the field's whole text at that moment, not the one key pressed, so a later step on
// the same field supersedes the earlier ones.
Json type(Json target, const std::string& value) {
    return Json{{"type", "type"}, {"target", std::move(target)}, {"value", value}};
}
Json title_step(const std::string& value) {
    return type(fingerprint("input", "", "填写标题", "d-text", "text"), value);
}
// An editor has no placeholder, so its recorded text is its content. On replay the editor is still
// empty and that text matches nothing, which leaves tag and class to find it.
Json body_step(const std::string& value) {
    return type(fingerprint("div", value, "", "tiptap ProseMirror"), value);
}
Json publish_step() {
    return click(fingerprint("button", "发布", "", "ce-btn bg-red"));
}

class Replay : public testing::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        run(page_->set_viewport_size(Size{1440, 900}));
        pauses_ = std::make_shared<std::vector<double>>();
        // The hook captures this copy of the pointer rather than the fixture, so the list lives
        // for as long as the hook does.
        auto pauses = pauses_;
        set_replay_pause_for_testing([pauses](double seconds) -> asio::awaitable<void> {
            pauses->push_back(seconds);
            co_return;
        });
    }
    void TearDown() override {
        // The hook is set through a free function and would outlast this fixture, so an empty one
        // takes its place before the next test.
        set_replay_pause_for_testing({});
        BrowserTest::TearDown();
    }

    // A new path per call makes each open a full navigation, so counters such as window.counts
    // start at zero again. The path must be served before the page navigates to it.
    void open(const std::string& body) {
        const std::string path = "/replay/" + std::to_string(++pages_) + ".html";
        server().page(path, page_html(body));
        run(page_->navigate(server().url(path)));
    }
    ReplayResult replay(const Json& steps, Placeholders values = {}) {
        return run(replay_flow(page_, steps, std::move(values)));
    }
    Json in_page(const std::string& expression) { return run(page_->evaluate(expression)); }

    std::shared_ptr<std::vector<double>> pauses_;
    int pages_ = 0;
};

Placeholders task_values() {
    Placeholders values;
    values.title = "春日穿搭分享";
    values.content = "今天的穿搭";
    return values;
}

TEST_F(Replay, FlowsReplayTheirStepsAndStopAtThePublishStep) {
    const std::string body_typed = "CONTENT_HERE #测试";
    Json keystrokes = Json::array();
    const std::string title = "TITLE_HERE";
    // Ten steps, from T and TI up to TITLE_HERE, one per key. Only the last holds the placeholder;
    // each has to replace the field's content, or the title would keep leftovers of the earlier
    // ones.
    for (std::size_t i = 1; i <= title.size(); ++i)
        keystrokes.push_back(title_step(title.substr(0, i)));

    struct Case {
        const char* name;
        Json steps;
        std::string tags;
        bool ok;
        const char* title;   // the title field afterwards
        const char* editor;  // the editor's text afterwards
        int publishes;
        Json chosen;  // the topics picked from the list
    };
    // The two steps after publish would leave a trace if they ran: the click raises counts.after
    // and the type step changes the title.
    Json with_publish = keystrokes;
    with_publish.push_back(body_step(body_typed));
    with_publish.push_back(publish_step());
    with_publish.push_back(click(fingerprint("button", "其他", "", "other-btn")));
    with_publish.push_back(title_step("改掉的标题"));
    Json without_publish = Json::array({title_step("TITLE_HERE"), body_step(body_typed)});
    // For each #word the form offers the word with 日常 added first and the word itself second, so
    // the chosen names show that the exact one is picked, not the top entry. 旅行 stands twice in
    // the tags, once without its hash, and yields one topic. In the second case the tags go unused
    // for want of a publish step.
    const Case cases[] = {
        {"keystrokes, body with a topic, publish, then steps never replayed", with_publish,
         "#春天 旅行 #旅行", true, "春日穿搭分享", "今天的穿搭#春天 #旅行", 1,
         Json::array({"春天", "旅行"})},
        {"no publish step: every step, no tags", without_publish, "#春天", true, "春日穿搭分享",
         "今天的穿搭", 0, Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(FORM);
        Placeholders values = task_values();
        values.tags = c.tags;
        const ReplayResult result = replay(c.steps, values);
        EXPECT_EQ(result.ok, c.ok) << result.error;
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(in_page("document.getElementById('title').value"), c.title);
        EXPECT_EQ(
            in_page("document.getElementById('editor').innerText.replace(/\\s+/g, ' ').trim()"),
            c.editor);
        EXPECT_EQ(in_page("window.counts.publish"), c.publishes);
        EXPECT_EQ(in_page("window.counts.after"), 0);
        EXPECT_EQ(in_page("window.chosen"), c.chosen);
    }
}

// The cut at the hash also reaches text that came from a value: CONTENT_HERE #测试 becomes 正文 #内部话题
// #测试, is cut before the first hash and loses the space left at its end. TAGS_HERE turns into #a
// #b and so into nothing. A lone T is no placeholder and stays as it is.
TEST_F(Replay, TypedTextHasItsPlaceholdersFilledAndEndsBeforeTheFirstHash) {
    Placeholders values;
    values.title = "标题";
    values.content = "正文 #内部话题";
    values.tags = "#a #b";
    values.images = {"/tmp/a.jpg", "/tmp/b c.jpg"};
    struct Case {
        const char* recorded;
        const char* typed;
    };
    const Case cases[] = {
        {"TITLE_HERE", "标题"},
        {"T", "T"},
        {"CONTENT_HERE #测试", "正文"},
        {"【TITLE_HERE】CONTENT_HERE", "【标题】正文"},
        {"图片：IMAGES_HERE", "图片：/tmp/a.jpg /tmp/b c.jpg"},
        {"TAGS_HERE", ""},
        {"TITLE_HERE TITLE_HERE", "标题 标题"},
        {"no placeholder", "no placeholder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_fill_placeholders(c.recorded, values), c.typed) << c.recorded;
    }
}

TEST_F(Replay, UploadsGiveTheTaskImagesOrAreSkippedWithoutThem) {
    const fs::path dir =
        fs::temp_directory_path() / ("pelivo-replay-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "t1_0_a.jpg") << "a";
    std::ofstream(dir / "t1_1_b.jpg") << "b";
    // Only the second step may act: it hands the files straight to the input, so the recorded
    // click on the button is not needed.
    const Json steps = Json::array(
        {click(fingerprint("button", "上传图片", "", "upload-button")),
         Json{{"type", "upload"}, {"target", fingerprint("input", "", "", "", "file")}}});
    struct Case {
        std::vector<fs::path> images;
        Json names;
    };
    // Without images the upload step is passed over and the flow still succeeds. With them the
    // input holds the files in the given order, and the browser reports bare names without the
    // directory.
    const Case cases[] = {
        {{}, Json::array()},
        {{dir / "t1_0_a.jpg", dir / "t1_1_b.jpg"}, Json::array({"t1_0_a.jpg", "t1_1_b.jpg"})}};
    for (const auto& c : cases) {
        open(FORM);
        Placeholders values;
        values.images = c.images;
        const ReplayResult result = replay(steps, values);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(in_page("Array.from(document.getElementById('file').files, (f) => f.name)"),
                  c.names);
        EXPECT_EQ(in_page("window.counts.upload"), 0) << "上传图片 is never clicked";
    }
    fs::remove_all(dir);
}

TEST_F(Replay, TheFinderScoresAndTheEarliestElementWinsATie) {
    // Each clickable element writes its own name into window.hit. The two spans agree in tag, text
    // and class and so score the same.
    const char* page = R"(
<p>说明</p>
<span class="x" onclick="window.hit='first'">同名</span>
<span class="x" onclick="window.hit='second'">同名</span>
<button onclick="window.hit='button'">只是按钮</button>
<input placeholder="昵称" onclick="window.hit='input'">)";
    struct Case {
        const char* name;
        Json target;
        const char* hit;
    };
    const Case cases[] = {
        {"equal points: the earlier one", fingerprint("span", "同名", "", "x"), "first"},
        {"a tag alone is enough", fingerprint("button", "毫无关系", "", "nothing"), "button"},
        {"placeholder outweighs the tag", fingerprint("input", "", "昵称", ""), "input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(page);
        EXPECT_TRUE(replay(Json::array({click(c.target)})).ok);
        EXPECT_EQ(in_page("window.hit"), c.hit);
        // The finder marks the element it chose with this attribute. Exactly one may carry it, or
        // a lookup by that mark would be ambiguous.
        EXPECT_EQ(in_page("document.querySelectorAll('[data-xhs-rec-target=\"1\"]').length"), 1);
    }
}

TEST_F(Replay, TheFinderScriptCarriesTheFingerprintAsAJsonLiteral) {
    // The quote would end a string literal if it were pasted in unescaped. In the script it has to
    // appear with a backslash, while the Chinese and the slash stay as they are.
    const Json target = fingerprint("span", "同名\"</script>", "", "x");
    const std::string script = _build_finder_js(target);
    EXPECT_NE(script.find(R"({"tag":"span","text":"同名\"</script>")"), std::string::npos)
        << script;
    // The entities make the span's visible text equal to the fingerprint's. Tag, text and class
    // then add up to 55 points, while the second span shares only the tag and loses.
    open("<span class=\"x\">同名\"&lt;/script&gt;</span><span>b</span>");
    // Without an argument the embedded literal is the fingerprint.
    EXPECT_EQ(in_page("(" + script + ")()"), 10 + 30 + 15);
    EXPECT_EQ(in_page("document.querySelector('[data-xhs-rec-target]').className"), "x");
}

TEST_F(Replay, StepsInsideAFrameAreLookedForInThatFrameFirst) {
    const std::string frame_path = "/replay/frame.html";
    server().page(frame_path, page_html(R"(
<button onclick="parent.hit='inner'">确认</button>
<input placeholder="框内标题" id="t">)"));
    const std::string frame_url = server().url(frame_path);
    // The frame is loaded with a query that the recorded address lacks, so the comparison has to
    // leave the query out. Both documents have a button 确认, and hit in the top window tells which
    // one was clicked.
    open("<button onclick=\"window.hit='top'\">确认</button><iframe src=\"" + frame_path +
         "?x=1\"></iframe>");
    run(page_->main_frame()->wait_for_load_state());
    // The child frame may not be listed yet when the top document has loaded, so this polls for up
    // to two seconds, 100 times 20 ms.
    for (int i = 0; i < 100 && page_->frames().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Json in_frame = click(fingerprint("button", "确认", "", ""));
    in_frame["frame"] = frame_url;
    EXPECT_TRUE(replay(Json::array({in_frame})).ok);
    EXPECT_EQ(in_page("window.hit"), "inner");
    EXPECT_TRUE(replay(Json::array({click(fingerprint("button", "确认", "", ""))})).ok);
    EXPECT_EQ(in_page("window.hit"), "top") << "a top-document step stays in the top document";

    // The title field is only in the frame: a top-document step finds it there.
    EXPECT_TRUE(replay(Json::array({type(fingerprint("input", "", "框内标题", ""), "TITLE_HERE")}),
                       task_values())
                    .ok);
    EXPECT_EQ(run(page_->frames()[1]->evaluate("document.getElementById('t').value")),
              "春日穿搭分享");
}

TEST_F(Replay, APublishButtonNoSelectorFindsIsClickedWhereItWasRecorded) {
    // The button reads 提交 and has no class, so a search for 发布 misses it. It spans x 300 to 500
    // and y 400 to 500. With the viewport at 1440 by 900, px 0.25 and py 0.5 give (360, 450),
    // which lies inside.
    open(R"(<button style="position:absolute;left:300px;top:400px;width:200px;height:100px"
         onclick="window.at=[event.clientX, event.clientY]">提交</button>)");
    Json target = fingerprint("button", "发布", "", "");
    target["px"] = "0.2500";
    target["py"] = "0.5000";
    auto [clicked, info] = run(_click_publish(page_, target));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(info, "coord-click (360,450) px=0.25 py=0.5");
    EXPECT_EQ(in_page("window.at"), Json::array({360, 450}));

    // Without px/py, in a page that reports no viewport: (720, 810).
    driver::ContextOptions options;
    // Without a viewport size the click falls back on 1440 by 900 and on px 0.5 and py 0.9: half
    // of 1440 is 720, and 0.9 of 900 is 810.
    options.no_viewport = true;
    auto context = run(testing::SharedBrowser::get().browser()->new_context(options));
    auto page = run(context->new_page());
    ASSERT_FALSE(page->viewport_size().has_value());
    auto [clicked_default, info_default] =
        run(_click_publish(page, fingerprint("button", "发布", "", "")));
    // The new page is blank, so true means that the click was sent, not that it hit anything.
    EXPECT_TRUE(clicked_default);
    EXPECT_EQ(info_default, "coord-click (720,810) px=0.5 py=0.9");
    run(context->close());

    // With a selector that matches, the button itself.
    open(FORM);
    auto [clicked_button, info_button] =
        run(_click_publish(page_, fingerprint("button", "发布", "", "")));
    EXPECT_TRUE(clicked_button);
    EXPECT_EQ(info_button, "clicked button.ce-btn.bg-red");
    EXPECT_EQ(in_page("window.counts.publish"), 1);
}

TEST_F(Replay, WaitStepsAndJitteredWaits) {
    open(FORM);
    common::seed_random_for_testing(7);
    // A wait takes a number or a numeric string and lasts 1.0 without a value. The hover step
    // neither fails nor pauses, so five steps leave four pauses.
    EXPECT_TRUE(replay(Json::array({Json{{"type", "wait"}, {"value", 2.5}},
                                    Json{{"type", "wait"}, {"value", "1.5"}},
                                    Json{{"type", "wait"}}, Json{{"type", "hover"}},
                                    click(fingerprint("button", "其他", "", "other-btn"))}))
                    .ok);
    ASSERT_EQ(pauses_->size(), 4u);
    EXPECT_EQ((*pauses_)[0], 2.5);
    EXPECT_EQ((*pauses_)[1], 1.5);
    EXPECT_EQ((*pauses_)[2], 1.0);
    EXPECT_GE((*pauses_)[3], 0.8);
    EXPECT_LE((*pauses_)[3], 1.7);
    // The same seed gives the same jitter.
    const double first = (*pauses_)[3];
    pauses_->clear();
    // Reseeding gives the click the first number of the sequence. In the first run three waits
    // came before it, so equal pauses also show that wait steps draw no random number.
    common::seed_random_for_testing(7);
    EXPECT_TRUE(replay(Json::array({click(fingerprint("button", "其他", "", "other-btn"))})).ok);
    ASSERT_EQ(pauses_->size(), 1u);
    EXPECT_EQ((*pauses_)[0], first);
}

TEST_F(Replay, FailuresNameTheStep) {
    const char* plain = "<p>没有输入框的页面</p>";
    struct Case {
        const char* name;
        const char* page;
        Json steps;
        std::string error;  // the whole text, or its start when it ends in "："
    };
    // Clicks on an svg are passed over without an error but still count, so the failing step in
    // the first case is number 2.
    const Json skipped_svg = click(fingerprint("svg", "", "", ""));
    // The name in the error is cut to 20 characters, not bytes: 一二三四五六七八九十 twice makes 20, and 多余
    // is dropped. A target without text is named by its placeholder, here 请输入标题 four times.
    const Case cases[] = {
        {"no element for a click", plain,
         Json::array(
             {skipped_svg,
              click(fingerprint("video", "一二三四五六七八九十一二三四五六七八九十多余", "", ""))}),
         "步骤2 点击失败：找不到元素 一二三四五六七八九十一二三四五六七八九十"},
        {"no field to type into", plain,
         Json::array(
             {skipped_svg, skipped_svg,
              type(fingerprint("input", "", "请输入标题请输入标题请输入标题请输入标题再多一点", ""),
                   "TITLE_HERE")}),
         "步骤3 输入失败：找不到输入框 请输入标题请输入标题请输入标题请输入标题"},
        {"a wait that is no number", FORM, Json::array({Json{{"type", "wait"}, {"value", "abc"}}}),
         "步骤1 异常："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.page);
        const ReplayResult result = replay(c.steps, task_values());
        EXPECT_FALSE(result.ok);
        if (c.error.ends_with("："))
            EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
        else
            EXPECT_EQ(result.error, c.error);
    }
    open(FORM);
    // A target that is no object leaves the replay as an exception, unlike the bad wait value,
    // which is turned into a failed result.
    EXPECT_THROW(replay(Json::array({Json{{"type", "click"}, {"target", "not an object"}}})),
                 std::exception);
}

}  // namespace
}  // namespace pelivo::automation::recorder
