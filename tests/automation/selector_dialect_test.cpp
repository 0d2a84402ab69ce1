// Every form of the selector dialect the program writes, against a real page.
#include <functional>

#include <gtest/gtest.h>

#include "automation/driver/errors.h"
#include "support/shared_browser.h"

namespace pelivo::automation::driver {
namespace {

// The elements are laid out to tell near misses apart. "Publish NOW" has mixed case and a line
// break, one button and one span are hidden, list-b stands before list-a, and the class
// "upload-button" sits on a div that is no button.
constexpr const char* DIALECT_PAGE = R"(<!doctype html><html><body>
<div id="outer" class="box"><div id="middle"><div id="inner">  Publish
      NOW  </div></div></div>
<p id="comma">Hello, World and more</p>
<p id="hello">Hello</p>
<button id="b1">发布</button>
<button id="b2"><span id="b2-label">发布笔记</span></button>
<button id="b3" style="display:none">发布并继续</button>
<span id="hidden-text" style="display:none">隐藏的发布</span>
<div class="toolbar upload-button" id="bar"><div id="plain"><span><i id="icon">+</i></span></div></div>
<div class="b" id="list-b">B</div>
<div class="a" id="list-a">A</div>
<span id="ok">确定</span><span id="ok-question">确定吗</span>
<label for="email">Email address</label><input id="email">
</body></html>)";

// Each case holds a function from page to locator, so the table can be written down without
// touching the page. The ids of the first and last match also pin the order, which the count alone
// would not.
struct DialectCase {
    const char* form;
    std::function<Locator(Page&)> locate;
    int count;
    const char* first;  // id of first(), when count > 0
    const char* last;   // id of last()
};

class SelectorDialect : public testing::BrowserTest {};

TEST_F(SelectorDialect, EachFormMatchesWhatTheProgramReliesOn) {
    const DialectCase cases[] = {
        {":has-text, every enclosing element, outermost first, case and whitespace ignored",
         [](Page& p) { return p.locator(R"(div:has-text("publish now"))"); }, 3, "outer", "inner"},
        {"text= with a comma inside is one text",
         [](Page& p) { return p.locator("text=hello, world"); }, 1, "comma", "comma"},
        {">> nth=0", [](Page& p) { return p.locator(R"(button:has-text("发布") >> nth=0)"); }, 1,
         "b1", "b1"},
        {"text= innermost, then >> visible=true",
         [](Page& p) { return p.locator("text=发布 >> visible=true"); }, 2, "b1", "b2-label"},
        {"xpath=ancestor::button[1] from a match",
         [](Page& p) { return p.locator("#b2-label").locator("xpath=ancestor::button[1]"); }, 1,
         "b2", "b2"},
        {"xpath=ancestor::div[contains(@class,'button')][1] from a match",
         [](Page& p) {
             // The nearest div around the icon has no class and is passed over; the next one
             // matches because contains looks for "button" anywhere in "toolbar upload-button".
             return p.locator("#icon").locator("xpath=ancestor::div[contains(@class,'button')][1]");
         },
         1, "bar", "bar"},
        {"a CSS list gives document order, not member order",
         [](Page& p) { return p.locator("div.a, div.b"); }, 2, "list-b", "list-a"},
        {"role query: name by containment, hidden buttons left out",
         [](Page& p) { return p.get_by_role("button", "发布"); }, 2, "b1", "b2"},
        {"text query, exact", [](Page& p) { return p.get_by_text("确定", true); }, 1, "ok", "ok"},
        {"text query, substring", [](Page& p) { return p.get_by_text("确定"); }, 2, "ok",
         "ok-question"},
        {"label query by containment", [](Page& p) { return p.get_by_label("email"); }, 1, "email",
         "email"},
        {"or: both queries' matches in document order, not in query order",
         [](Page& p) { return p.get_by_text("确定吗").or_(p.get_by_text("hello")); }, 3, "comma",
         "ok-question"},
        {"no match", [](Page& p) { return p.locator("text=不存在的文字"); }, 0, "", ""},
    };
    run(page_->set_content(DIALECT_PAGE));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        auto locator = c.locate(*page_);
        EXPECT_EQ(run(locator.count()), c.count) << locator.selector();
        // With no match, reading an attribute of first() would wait for an element until it timed
        // out, so an empty result is checked by its count alone.
        if (c.count > 0) {
            EXPECT_EQ(run(locator.first().get_attribute("id")), c.first);
            EXPECT_EQ(run(locator.last().get_attribute("id")), c.last);
        }
    }
}

TEST_F(SelectorDialect, AmbiguousSingleElementActionsAndBadSelectorsFailWithTheDriversWords) {
    run(page_->set_content(DIALECT_PAGE));
    try {
        // Reading text needs exactly one element. The hidden button counts as well, so the
        // selector matches three and the call fails instead of picking the first.
        run(page_->locator("button").text_content());
        FAIL() << "three buttons match";
    } catch (const DriverError& e) {
        EXPECT_NE(std::string(e.what()).find("strict mode violation"), std::string::npos)
            << e.what();
    }
    // An unknown engine name must be an error; a count of 0 would make a mistyped selector look
    // like an element that is missing.
    EXPECT_THROW(run(page_->locator("bogus=x").count()), DriverError);
}

}  // namespace
}  // namespace pelivo::automation::driver
