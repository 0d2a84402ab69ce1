// The capture script and its two switches against small pages of a local
// server, in a real (headless) Chromium with the recording's 1440 x 900
// viewport. Elements sit at fixed places so that click positions are known.
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/driver/errors.h"
#include "automation/driver/frame.h"
#include "automation/recorder/capture.h"
#include "common/json.h"
#include "support/shared_browser.h"

namespace fs = std::filesystem;

namespace pelivo::automation::recorder {
namespace {

using driver::Size;

// The parts of a page every case shares: no margins, one stacking order.
std::string page_html(const std::string& body) {
    // The zero body margin makes left:0;top:0 the viewport's own corner, and border-box keeps an
    // element's stated width and height as its outer size. A 100 x 40 button placed there
    // therefore has its middle at (50, 20), which the cases rely on for their expected positions.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{margin:0}"
           ".at{position:absolute;box-sizing:border-box;margin:0}</style></head><body>" +
           body + "</body></html>";
}

// A fingerprint with every key in its order; `px`/`py` only when given.
Json target(const std::string& tag, const std::string& text, const std::string& placeholder,
            const std::string& cls, const std::string& type, const std::string& role = "",
            const std::string& name = "", const std::string& aria = "") {
    // Keys without a value are still present as empty strings. Their order matters because the
    // lists are compared as text.
    return Json{{"tag", tag},   {"text", text}, {"placeholder", placeholder},
                {"cls", cls},   {"type", type}, {"role", role},
                {"name", name}, {"aria", aria}};
}

// The position is appended after the fingerprint's own keys, so it comes last in the target, as in
// the recorded text. Both values are strings, so "0.5000" and "0.5" would count as different.
Json clicked(Json fingerprint, const std::string& px, const std::string& py) {
    fingerprint["px"] = px;
    fingerprint["py"] = py;
    return Json{{"type", "click"}, {"target", std::move(fingerprint)}};
}

Json typed(Json fingerprint, const std::string& value) {
    return Json{{"type", "type"}, {"target", std::move(fingerprint)}, {"value", value}};
}

// Step lists are compared as their wire text, so that key order counts.
std::string wire(const Json& steps) {
    return common::to_wire_json(steps);
}

// Drives a page in the shared browser: a test serves a body, records on it, acts as the operator
// and compares what stop() returns with a list built by target(), clicked() and typed().
class Capture : public testing::BrowserTest {
  protected:
    // The base set-up has to come first, since page_ is used right after it. The viewport is the
    // divisor of every expected position here: x / 1440 and y / 900.
    void SetUp() override {
        BrowserTest::SetUp();
        run(page_->set_viewport_size(Size{1440, 900}));
    }

    // Serves `body` at a new address and opens it.
    std::string serve(const std::string& body) {
        // The counter gives /capture/1.html, /capture/2.html and so on, so a test that opens
        // several pages gets a new document, and with it a fresh list, for each one.
        const std::string path = "/capture/" + std::to_string(++pages_) + ".html";
        server().page(path, page_html(body));
        return server().url(path);
    }
    void open(const std::string& body) { run(page_->navigate(serve(body))); }
    void open_and_record(const std::string& body) {
        open(body);
        run(record_flow(page_));
    }
    // May be called repeatedly on one page; the cases below also count on it returning an empty
    // list, not throwing, when there is nothing to collect.
    Json stop() { return run(stop_recording(page_)); }
    Json in_page(const std::string& expression) { return run(page_->evaluate(expression)); }

    // Steps handed up by child frames arrive a moment after their event.
    void wait_for_steps(std::size_t count) {
        // Polls up to 100 times with 50 ms between, so it gives up after a little over 5 seconds.
        // It needs a page that is already recording, because reading the length of a list that
        // does not exist fails in the page.
        for (int i = 0; i < 100; ++i) {
            if (in_page("window.__xhsRecSteps.length").get<std::size_t>() >= count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        // FAIL() returns from this helper only. The calling test is marked failed but runs on to
        // its next statement.
        FAIL() << "the page holds fewer than " << count << " steps";
    }

    int pages_ = 0;
};

// A step holds the field's full value after the key, not the single character: typing "abc" gives
// "a", "ab" and "abc".
TEST_F(Capture, EachKeystrokeGivesATypeStepWithTheWholeValue) {
    struct Case {
        const char* name;
        const char* element;
        Json fingerprint;  // after "abc" (the editor's text grows with it)
    };
    const Case cases[] = {
        {"text field", R"(<input class="d-text" type="text" name="title" placeholder="填写标题">)",
         target("input", "", "填写标题", "d-text", "text", "", "title")},
        {"editor",
         R"(<div class="tiptap ProseMirror" contenteditable="true" role="textbox"></div>)",
         target("div", "abc", "", "tiptap ProseMirror", "", "textbox")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_and_record(c.element);
        // Focus is set by script because a mouse click would put a click step in front of the type
        // steps.
        in_page("document.body.firstElementChild.focus()");
        run(page_->keyboard_type("abc"));
        Json expected = Json::array();
        for (const std::string value : {"a", "ab", "abc"}) {
            Json fingerprint = c.fingerprint;
            // The editor is a div whose typed content is also its text, so fingerprint text and
            // value grow together. An input has no text content, so its text stays empty while the
            // value grows.
            if (fingerprint["tag"] == "div")
                fingerprint["text"] = value;
            expected.push_back(typed(fingerprint, value));
        }
        EXPECT_EQ(wire(stop()), wire(expected));
    }
}

// Select-all and Delete leave the value empty, which must add no step, and the seven password
// characters must add none either. What remains are the two steps for "a" and "ab".
TEST_F(Capture, EmptyingAFieldOrTypingAPasswordRecordsNothing) {
    open_and_record(R"(<input name="q" type="text"><input name="secret" type="password">)");
    in_page("document.querySelector('[name=q]').focus()");
    run(page_->keyboard_type("ab"));
    run(page_->keyboard_press("Control+A"));
    run(page_->keyboard_press("Delete"));
    in_page("document.querySelector('[name=secret]').focus()");
    run(page_->keyboard_type("hunter2"));

    const Json field = target("input", "", "", "", "text", "", "q");
    EXPECT_EQ(wire(stop()), wire(Json::array({typed(field, "a"), typed(field, "ab")})));
}

TEST_F(Capture, AClickIsPlacedAsAFractionOfTheViewportWithFourDecimals) {
    // One div fills the whole viewport, so every click hits the same element and the expected
    // steps differ only in px and py.
    open_and_record(R"(<div class="at" style="left:0;top:0;width:100vw;height:100vh"></div>)");
    const struct {
        int x, y;
        const char* px;
        const char* py;
    } cases[] = {{0, 0, "0.0000", "0.0000"},
                 {720, 450, "0.5000", "0.5000"},
                 {1439, 899, "0.9993", "0.9989"}};
    // The last pixel stays below one: 1439 / 1440 = 0.99931 gives "0.9993" and 899 / 900 = 0.99889
    // gives "0.9989". The corner keeps its zeros as "0.0000".
    Json expected = Json::array();
    for (const auto& c : cases) {
        run(page_->mouse_click(c.x, c.y));
        expected.push_back(clicked(target("div", "", "", "at", ""), c.px, c.py));
    }
    EXPECT_EQ(wire(stop()), wire(expected));
}

TEST_F(Capture, AClickOnAnIconInsideAButtonRecordsTheIcon) {
    // The icon's shape leaves its middle free, so the click lands on the svg itself.
    open_and_record(
        R"(<button class="upload-btn at" style="left:100px;top:100px;width:200px;height:60px">
        <svg class="icon" width="20" height="20" viewBox="0 0 20 20"><path d="M0 0h4v4H0z"/></svg>
        <span>上传图片</span></button>)");
    run(page_->locator("svg.icon").click());
    const Json steps = stop();
    ASSERT_EQ(steps.size(), 1u) << steps.dump();
    // The svg's place inside the button depends on fonts and layout, so px and py are checked for
    // their form only, a zero and four decimals, and then removed so that the rest can be compared
    // exactly.
    Json fingerprint = steps[0]["target"];
    EXPECT_TRUE(std::regex_match(fingerprint["px"].get<std::string>(), std::regex(R"(0\.\d{4})")));
    EXPECT_TRUE(std::regex_match(fingerprint["py"].get<std::string>(), std::regex(R"(0\.\d{4})")));
    fingerprint.erase("px");
    fingerprint.erase("py");
    // The class is expected to be empty although the markup says "icon": on an SVG element
    // className is an object, not a string. The button's class and its text must not appear
    // either.
    EXPECT_EQ(fingerprint.dump(), target("svg", "", "", "", "").dump());
}

TEST_F(Capture, ChoosingFilesGivesOneUploadStep) {
    // The random part keeps test runs that share the temporary directory from using the same file.
    const fs::path file = fs::temp_directory_path() /
                          ("pelivo-capture-" + std::to_string(std::random_device{}()) + ".jpg");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the chooser takes it.
    std::ofstream(file) << "jpeg";
    // The operator's way: a button that opens the hidden input's picker.
    open_and_record(R"html(<input class="upload-input" type="file" multiple style="display:none">
        <button class="at" style="left:0;top:0;width:100px;height:40px"
                onclick="document.querySelector('input').click()">选择文件</button>)html");
    // The waiter has to exist before the click, since the chooser event could otherwise pass
    // before anything listens for it.
    auto waiter = run(page_->expect_file_chooser());
    run(page_->locator("button").click());
    auto chooser = run(waiter->wait(driver::Timeout{5'000}));
    run(chooser.set_files({file}));
    waiter.reset();
    fs::remove(file);

    // The page's own input.click() is a click like any other (at 0, 0: it
    // has no pointer); the files come as one upload step and nothing else.
    const Json input = target("input", "", "", "upload-input", "file");
    // An upload step holds only its type and the input's fingerprint: no position and no file
    // names.
    const Json upload{{"type", "upload"}, {"target", input}};
    EXPECT_EQ(
        wire(stop()),
        wire(Json::array({clicked(target("button", "选择文件", "", "at", ""), "0.0347", "0.0222"),
                          clicked(input, "0.0000", "0.0000"), upload})));
}

// The limits are 50 units for the text and 80 for the class. The text is also trimmed of
// surrounding white space.
TEST_F(Capture, TextAndClassAreCutInUtf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    const std::string replacement = "\xEF\xBF\xBD";
    std::string chinese;
    // Each of these characters is one UTF-16 unit but three bytes in UTF-8, so the expected cut at
    // 50 units is written as 50 * 3 bytes.
    for (int i = 0; i < 60; ++i)
        chinese += "字";
    // "pair inside" ends exactly on the limits: 48 + 2 = 50 units of text and 78 + 2 = 80 of
    // class, so the emoji survives whole. "pair across" has one more unit in front, so the limit
    // falls between the emoji's halves.
    const struct {
        const char* name;
        std::string text;
        std::string cls;
        std::string recorded_text;
        std::string recorded_cls;
    } cases[] = {
        {"trimmed", "  发布笔记 \n", "ce-btn", "发布笔记", "ce-btn"},
        {"Chinese", chinese, std::string(100, 'c'), chinese.substr(0, 50 * 3),
         std::string(80, 'c')},
        {"pair inside", std::string(48, 'x') + emoji + "tail", std::string(78, 'c') + emoji + "d",
         std::string(48, 'x') + emoji, std::string(78, 'c') + emoji},
        // Cut between the two halves: the half left over names no character
        // and arrives as U+FFFD.
        {"pair across", std::string(49, 'x') + emoji + "tail", std::string(79, 'c') + emoji + "d",
         std::string(49, 'x') + replacement, std::string(79, 'c') + replacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_and_record(
            R"(<button class="at" style="left:0;top:0;width:400px;height:40px"></button>)");
        // Text and class go in as arguments, so they need no HTML escaping. The new class replaces
        // "at" and its absolute positioning, but with no body margin the button still lies under
        // the click at (10, 10).
        run(page_->locator("button").evaluate(
            "(b, [text, cls]) => { b.textContent = text; b.className = cls; }",
            Json::array({c.text, c.cls})));
        run(page_->mouse_click(10, 10));
        // The emoji is the pair D83D DE00. With 49 units before it in the text and 79 in the
        // class, the last kept unit, at index 49 and 79, is D83D.
        if (std::string(c.name) == "pair across") {
            // In the page the cut is String.prototype.slice's: the first half stays.
            EXPECT_EQ(in_page("(() => { const t = window.__xhsRecSteps[0].target;"
                              " return [t.text.length, t.text.charCodeAt(49), t.cls.length, "
                              "t.cls.charCodeAt(79)]; })()"),
                      Json::array({50, 0xD83D, 80, 0xD83D}));
        }
        const Json steps = stop();
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0]["target"]["text"], c.recorded_text);
        EXPECT_EQ(steps[0]["target"]["cls"], c.recorded_cls);
    }
}

// The other cases pass both sides through wire(), so a change in its formatting would go unnoticed
// there. This one spells the text out: a space after colons and commas, Chinese characters
// unescaped, and px and py last in the target.
TEST_F(Capture, TheWireTextOfStepsKeepsOrderAndChinese) {
    open_and_record(
        R"(<button class="ce-btn bg-red at" style="left:0;top:0;width:100px;height:40px">发布</button>)");
    run(page_->locator("button").click());
    EXPECT_EQ(
        wire(stop()),
        R"([{"type": "click", "target": {"tag": "button", "text": "发布", "placeholder": "", )"
        R"("cls": "ce-btn bg-red at", "type": "", "role": "", "name": "", "aria": "", )"
        R"("px": "0.0347", "py": "0.0222"}}])");
}

TEST_F(Capture, TheBadgeShowsInEveryDocumentAndIsRecordedLikeAnyElement) {
    // Reads computed styles, so colours come back as rgb() and bold as 700 however they were
    // written. The result is null when the badge is absent.
    const std::string look =
        "(() => { const b = document.getElementById('__xhsRecBadge'); if (!b) return null;"
        " const s = getComputedStyle(b); return {text: b.textContent, parent: "
        "b.parentElement.tagName,"
        " position: s.position, top: s.top, right: s.right, z: s.zIndex, background: "
        "s.backgroundColor,"
        " color: s.color, padding: s.padding, radius: s.borderRadius, size: s.fontSize, weight: "
        "s.fontWeight,"
        " shadow: s.boxShadow}; })()";
    const Json expected{{"text", "🔴 录制中"},
                        {"parent", "BODY"},
                        {"position", "fixed"},
                        {"top", "8px"},
                        {"right", "8px"},
                        {"z", "99999"},
                        {"background", "rgb(239, 68, 68)"},
                        {"color", "rgb(255, 255, 255)"},
                        {"padding", "6px 14px"},
                        {"radius", "20px"},
                        {"size", "13px"},
                        {"weight", "700"},
                        {"shadow", "rgba(0, 0, 0, 0.3) 0px 2px 10px 0px"}};

    open("<p>before</p>");
    EXPECT_EQ(in_page(look), nullptr);
    run(record_flow(page_));  // the document already loaded: the badge at once
    EXPECT_EQ(in_page(look), expected);

    // A new document runs the init script before it has a body; the badge
    // follows once the body is there.
    run(page_->navigate(serve("<p>after</p>")));
    EXPECT_EQ(in_page(look), expected);
    // One badge per document, even though record_flow was called on an earlier one.
    EXPECT_EQ(in_page("document.querySelectorAll('#__xhsRecBadge').length"), 1);

    // The badge gets no special treatment: a click on it is a step with its own text and tag.
    run(page_->locator("#__xhsRecBadge").click());
    const Json steps = stop();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]["target"]["text"], "🔴 录制中");
    EXPECT_EQ(steps[0]["target"]["tag"], "div");
    EXPECT_EQ(in_page(look), expected) << "the badge stays after stopping";
}

TEST_F(Capture, ANewDocumentStartsANewListAndStoppingEndsCapture) {
    open_and_record(
        R"(<a class="at" href="next.html" style="left:0;top:0;width:100px;height:40px">下一页</a>)");
    // The link's relative href resolves beside the served page, under /capture/. The target is
    // registered before the click so that the navigation finds it.
    server().page(
        "/capture/next.html",
        page_html(
            R"(<button class="at" style="left:0;top:0;width:100px;height:40px">确定</button>)"));
    run(page_->locator("a").click());
    run(page_->wait_for_load_state());
    // Both documents have their element in the same place, so this makes sure the next click is
    // made in the new one.
    ASSERT_EQ(page_->url(), server().url("/capture/next.html"));
    run(page_->locator("button").click());

    const Json only_new =
        Json::array({clicked(target("button", "确定", "", "at", ""), "0.0347", "0.0222")});
    // The click on the link was recorded in the document that is now gone, so it is missing here.
    // The second stop below returns this same list: stopping keeps the steps, and the extra click
    // adds none.
    EXPECT_EQ(wire(stop()), wire(only_new));
    run(page_->locator("button").click());
    EXPECT_EQ(wire(stop()), wire(only_new)) << "nothing is captured once stopped";
}

// The first click must vanish when recording restarts. The second must appear once; a second set
// of listeners would record it twice.
TEST_F(Capture, RecordingAgainEmptiesTheListWithoutDoublingTheListeners) {
    open_and_record(
        R"(<button class="at" style="left:0;top:0;width:100px;height:40px">一</button>)");
    run(page_->locator("button").click());
    run(record_flow(page_));
    run(page_->locator("button").click());
    EXPECT_EQ(
        wire(stop()),
        wire(Json::array({clicked(target("button", "一", "", "at", ""), "0.0347", "0.0222")})));
}

// Three ways to have nothing: the list was never created, its name holds something that is no
// array, and the page is closed. Each gives an empty array without an error.
TEST_F(Capture, StoppingWhereNothingWasCapturedGivesAnEmptyList) {
    open("<p>never recorded</p>");
    EXPECT_EQ(stop(), Json::array());
    in_page("window.__xhsRecSteps = 'not a list'");
    EXPECT_EQ(stop(), Json::array());
    run(page_->close());
    EXPECT_EQ(stop(), Json::array()) << "a closed page";
}

TEST_F(Capture, StartingReportsTwoLinesAndFailsOnlyWhenTheScriptCannotBeRegistered) {
    open("<p>page</p>");
    std::vector<std::string> lines;
    run(record_flow(page_, [&lines](const std::string& line) { lines.push_back(line); }));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "🔴 录制开始：请手动完成一次发布操作（选图文→传图→填标题正文→点发布）",
                         "   完成后点「停止录制」"}));

    // A failing output does not stop the recording.
    run(record_flow(page_, [](const std::string&) { throw std::runtime_error("window gone"); }));
    EXPECT_EQ(in_page("window.__xhsRecEnabled"), true);

    // On a closed page starting throws, whereas stopping there gives an empty list.
    run(page_->close());
    EXPECT_THROW(run(record_flow(page_)), driver::DriverError);
}

// A top document holding a cross-origin frame (localhost is another site
// than 127.0.0.1) that holds a same-origin-as-top frame: each hands its steps
// up, and they join the top's in the order of the events.
TEST_F(Capture, StepsInChildFramesJoinTheTopListWithTheirFrame) {
    // The text from the last colon on is the port with its colon, as in ":8080", so the same
    // server can be addressed under the other host name.
    const std::string port = server().origin().substr(server().origin().rfind(':'));
    const std::string child_origin = "http://localhost" + port;
    server().page(
        "/frames/child.html",
        page_html(R"(<button class="at" style="left:0;top:0;width:100px;height:40px">子页</button>
        <input class="at" placeholder="子输入" style="left:0;top:60px;width:200px;height:30px">
        <iframe src=")" +
                  server().origin() +
                  R"(/frames/grandchild.html" class="at"
                style="left:10px;top:120px;width:300px;height:200px;border:0"></iframe>)"));
    server().page(
        "/frames/grandchild.html",
        page_html(
            R"(<button class="gc at" style="left:0;top:0;width:100px;height:40px">孙页</button>)"));
    const std::string top =
        serve(R"(<button class="at" style="left:0;top:0;width:100px;height:40px">顶层</button>
        <iframe src=")" +
              child_origin + R"(/frames/child.html?scene=post#form" class="at"
                style="left:100px;top:50px;width:600px;height:400px;border:2px solid #000;padding:0"></iframe>)");

    // Matches by prefix because the child's real address goes on with a query and a fragment. A
    // frame that is not there ends the test by exception instead of handing back a null frame.
    const auto frame_at = [this](const std::string& address) {
        for (const auto& frame : page_->frames()) {
            if (frame->url().rfind(address, 0) == 0)
                return frame;
        }
        throw std::runtime_error("no frame at " + address);
    };
    // The child is loaded with "?scene=post#form", yet its steps are expected to name the address
    // without either part.
    const std::string child_address = child_origin + "/frames/child.html";
    const std::string grandchild_address = server().origin() + "/frames/grandchild.html";
    // The frame key goes last in the step, and the order counts in the comparison. Steps of the
    // top document carry no such key.
    const auto in_frame = [](Json step, const std::string& frame) {
        step["frame"] = frame;
        return step;
    };
    // The markup gives this input no type attribute, and the expected type is empty, not the
    // "text" a browser would assume.
    const Json child_input = target("input", "", "子输入", "at", "");
    const Json expected = Json::array({
        clicked(target("button", "顶层", "", "at", ""), "0.0347", "0.0222"),
        in_frame(clicked(target("button", "子页", "", "at", ""), "0.1056", "0.0800"),
                 child_address),
        in_frame(clicked(child_input, "0.1403", "0.1411"), child_address),
        in_frame(typed(child_input, "o"), child_address),
        in_frame(typed(child_input, "ok"), child_address),
        in_frame(clicked(target("button", "孙页", "", "gc at", ""), "0.1125", "0.2133"),
                 grandchild_address),
        clicked(target("button", "顶层", "", "at", ""), "0.0347", "0.0222"),
    });

    // Once with the frames already loaded when capturing starts, once in new
    // documents, where the init script runs in every frame.
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "new documents" : "loaded documents");
        // The second round does not call record_flow again: the script registered in the first
        // round also runs in the new documents and captures there, although stop() was called in
        // between.
        if (!reload) {
            run(page_->navigate(top));
            run(record_flow(page_));
        } else {
            run(page_->navigate(top));
        }
        auto child = frame_at(child_address);
        // The grandchild is waited for explicitly, so that its capture script is in place before
        // the clicks begin.
        run(frame_at(grandchild_address)->wait_for_load_state());

        run(page_->locator("button").click());
        // Neither the page itself nor a frame's bad message adds a step.
        in_page(
            "window.postMessage({__xhsRecFrameStep: {type: 'click', frame: 'x', x: 1, y: 1, "
            "target: {tag: 'a',"
            " text: '', placeholder: '', cls: '', type: '', role: '', name: '', aria: ''}}}, '*')");
        run(child->evaluate(
            "window.parent.postMessage({__xhsRecFrameStep: {type: 'click'}}, '*')"));
        // The operator's pointer, in the page's viewport: the child's view
        // starts inside its frame's 2 px border, at (102, 52).
        run(page_->mouse_click(152, 72));
        // Child steps arrive by message, so each group is awaited before the next action to keep
        // the list in event order. Two means the top click and this one.
        wait_for_steps(2);
        // In the child's own view this is (100, 75), inside the input that spans 60 to 90 from the
        // top. The click also gives it the focus for the typing. Recorded is the top viewport's
        // fraction: 202 / 1440 = 0.1403 and 127 / 900 = 0.1411.
        run(page_->mouse_click(202, 127));
        run(page_->keyboard_type("ok"));
        // Five: the two before, the click into the input, and one type step each for "o" and "ok".
        wait_for_steps(5);
        // The grandchild starts at (102 + 10, 52 + 120) = (112, 172), so this hits the middle of
        // its button, two frames down. The position is still that of the top viewport: 162 / 1440
        // = 0.1125 and 192 / 900 = 0.2133.
        run(page_->mouse_click(162, 192));
        wait_for_steps(6);
        // A last click in the top document shows that its own steps still line up behind those
        // handed up by the frames.
        run(page_->locator("button").click());
        EXPECT_EQ(wire(stop()), wire(expected));
    }
}

}  // namespace
}  // namespace pelivo::automation::recorder
