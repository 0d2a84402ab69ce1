// The page, locator, keyboard, mouse, file-chooser, frame and storage calls
// of the driver client, each against a real page.
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <map>

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/driver/element_handle.h"
#include "automation/driver/errors.h"
#include "automation/session_file.h"
#include "support/shared_browser.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pelivo::automation::driver {
namespace {

// The random number in the name keeps runs from sharing a folder. The caller removes the folder,
// so a test that stops at a failed assertion leaves it behind.
fs::path temp_dir(const std::string& what) {
    auto dir = fs::temp_directory_path() /
               ("pelivo-" + what + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    return dir;
}

// Waits on the executor of the calling coroutine instead of blocking the thread, so the loop goes
// on handling driver messages meanwhile. The timer lives in the coroutine frame and so outlasts
// the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

using PageApi = testing::BrowserTest;

// Covers both kinds of script: a function that is called with the argument, whose promise is
// awaited, and a plain expression such as document.title. JSON has neither undefined nor NaN, so
// both arrive as null.
TEST_F(PageApi, EvaluateTakesAndGivesJson) {
    run(page_->set_content("<title>标题</title>"));
    auto result = run(page_->evaluate(
        "async ({a, b}) => ({sum: a + b, list: [1, 'two', null, undefined], nan: NaN})",
        Json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(result, Json::parse(R"({"sum": 3, "list": [1, "two", null, null], "nan": null})"));
    EXPECT_EQ(run(page_->evaluate("document.title")), "标题");
    EXPECT_EQ(run(page_->title()), "标题");
    try {
        // An exception in the page must come out of run as a DriverError that carries the page's
        // own message. FAIL is reached only if nothing was thrown.
        run(page_->evaluate("() => { throw new TypeError('boom') }"));
        FAIL() << "the page threw";
    } catch (const DriverError& e) {
        EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos);
    }
}

TEST_F(PageApi, NavigationReportsAddressStatusAndLoadStates) {
    server().page("/plain.html", "<title>Plain</title><p>plain</p>");
    // Waiting for network idle here means the state is already reached when has_load_state asks
    // for it, and the later wait_for_load_state must return for a state that lies in the past.
    auto response = run(page_->navigate(server().url("/plain.html"),
                                        NavigateOptions{.wait_until = WaitUntil::NetworkIdle}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(page_->url(), server().url("/plain.html"));
    EXPECT_TRUE(page_->main_frame()->has_load_state(LoadState::NetworkIdle));
    run(page_->wait_for_load_state(LoadState::NetworkIdle, Timeout{5'000}));
    EXPECT_EQ(run(page_->title()), "Plain");
    // This holds only while the server takes longer than 300 ms to answer the address.
    EXPECT_THROW(
        run(page_->navigate(server().url("/slow"), NavigateOptions{.timeout = Timeout{300}})),
        TimeoutError);
}

TEST_F(PageApi, WaitsAndClicksDifferAsTheirNamesSay) {
    run(page_->set_content(R"html(
        <button id="covered" onclick="window.clicks = (window.clicks || 0) + 1">go</button>
        <div id="veil" onclick="window.veiled = true"
             style="position:fixed;left:0;top:0;width:100vw;height:100vh"></div>)html"));
    // is_visible does not wait: with no matching element it answers false instead of timing out.
    EXPECT_FALSE(run(page_->locator("#late").is_visible()));
    // The script returns as soon as its timer is set, and the paragraph comes 200 ms later, so
    // wait_attached has to wait for an element that is not there when it is called.
    run(
        page_->evaluate("setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p "
                        "id=late>late</p>'), 200)"));
    run(page_->locator("#late").wait_attached(Timeout{5'000}));
    EXPECT_TRUE(run(page_->locator("#late").is_visible()));
    EXPECT_THROW(run(page_->locator("#never").wait_attached(Timeout{300})), TimeoutError);

    // A click waits for the veil to go; a dispatched event goes straight to the button.
    EXPECT_THROW(run(page_->locator("#covered").click({.timeout = Timeout{500}})), TimeoutError);
    // The event is given to the button itself, whatever lies on top of it, so the counter goes
    // from unset to 1.
    run(page_->locator("#covered").dispatch_click());
    EXPECT_EQ(run(page_->evaluate("window.clicks")), 1);
    // A forced click does not wait: it clicks where the button is, and the veil takes it.
    run(page_->locator("#covered").click({.force = true}));
    // The counter still stands at 1, which shows that the forced click never reached the button,
    // and veiled shows where it landed instead.
    EXPECT_EQ(run(page_->evaluate("[window.clicks, window.veiled]")), Json::parse("[1, true]"));
}

TEST_F(PageApi, ElementReadsEvaluationAndScrolling) {
    // The spacer of 3000 pixels pushes the last paragraph far below the visible area, so bringing
    // it into view must move the page by well over 1000 pixels.
    run(page_->set_content(R"html(<p id="p" data-x="7"> Hello <b>you</b> </p>
        <div style="height: 3000px"></div><p id="far">far</p>)html"));
    auto p = page_->locator("#p");
    // The text comes back with its outer spaces and without the inner tags.
    EXPECT_EQ(run(p.text_content()), " Hello you ");
    EXPECT_EQ(run(p.get_attribute("data-x")), "7");
    // A missing attribute is nullopt, which a caller can tell from an attribute that is present
    // but empty.
    EXPECT_EQ(run(p.get_attribute("data-missing")), std::nullopt);
    // The element is passed to the function first and the JSON argument second: "P" and "!" give
    // "P!".
    EXPECT_EQ(run(p.evaluate("(el, suffix) => el.tagName + suffix", Json("!"))), "P!");
    EXPECT_EQ(run(page_->evaluate("scrollY")), 0);
    run(page_->locator("#far").scroll_into_view());
    EXPECT_GT(run(page_->evaluate("scrollY")).get<int>(), 1000);
}

TEST_F(PageApi, InsertTextSendsNoKeysTypingDoesAndChordsWork) {
    run(page_->set_content(R"html(<input id="in">
        <script>window.keys = 0; document.getElementById('in').addEventListener('keydown', () => window.keys++)</script>)html"));
    // Keyboard calls name no element and go to whatever has the focus, so the click must come
    // first.
    run(page_->locator("#in").click());
    // Inserted text changes the value without a keydown, so the counter stays at 0. Typing "ab"
    // afterwards raises it to 2, one for each letter.
    run(page_->keyboard_insert_text("插入"));
    EXPECT_EQ(run(page_->evaluate("[document.getElementById('in').value, window.keys]")),
              Json::parse(R"(["插入", 0])"));
    run(page_->keyboard_type("ab", std::chrono::milliseconds{10}));
    EXPECT_EQ(run(page_->evaluate("[document.getElementById('in').value, window.keys]")),
              Json::parse(R"(["插入ab", 2])"));
    // The chord selects the whole content, so the next letter replaces it and leaves "z". Had it
    // not worked, the letter would have been added to the old text.
    run(page_->keyboard_press("ControlOrMeta+A"));
    run(page_->keyboard_type("z"));
    EXPECT_EQ(run(page_->evaluate("document.getElementById('in').value")), "z");
    EXPECT_THROW(run(page_->keyboard_press("NotAKey")), DriverError);
}

TEST_F(PageApi, MouseWheelScrollsWhatIsUnderThePointerAndClicksLandWhereTold) {
    run(page_->set_content(R"html(<body style="margin:0">
        <div id="box" style="width:300px;height:200px;overflow:auto"><div style="height:2000px"></div></div>
        <script>document.addEventListener('click', e => window.at = [e.clientX, e.clientY])</script></body>)html"));
    // The wheel call takes distances, not a position, so the pointer must be over the box first.
    // With no body margin, the point (100, 100) lies inside its 300 by 200 pixels.
    run(page_->mouse_move(100, 100));
    run(page_->mouse_wheel(0, 300));
    // The wheel scrolls smoothly; wait for it to get somewhere.
    for (int i = 0;
         i < 50 &&
         run(page_->evaluate("document.getElementById('box').scrollTop")).get<double>() == 0;
         ++i) {
        // Sleeping through run keeps the driver connection served between reads. The loop gives up
        // after 50 rounds, about 2.5 seconds of sleep, and leaves the verdict to the check below.
        run(sleep_for(std::chrono::milliseconds{50}));
    }
    // Any progress is enough, because the scroll may still be under way when it is read.
    EXPECT_GT(run(page_->evaluate("document.getElementById('box').scrollTop")).get<double>(), 0);
    run(page_->mouse_click(40, 50));
    EXPECT_EQ(run(page_->evaluate("window.at")), Json::parse("[40, 50]"));
}

TEST_F(PageApi, FileChooserOpenedByAClickOrByThePageItself) {
    auto dir = temp_dir("upload");
    std::ofstream(dir / "photo.jpg") << "jpeg";
    run(page_->set_content(R"html(<input type="file" id="direct" multiple>
        <input type="file" id="hidden" style="display:none">
        <button id="later" onclick="setTimeout(() => document.getElementById('hidden').click(), 300)">upload</button>)html"));

    // The waiter is set up before the click; made afterwards, it could miss a chooser that had
    // already opened.
    auto waiter = run(page_->expect_file_chooser());
    run(page_->locator("#direct").click());
    auto chooser = run(waiter->wait(Timeout{5'000}));
    EXPECT_TRUE(chooser.multiple);
    run(chooser.set_files({dir / "photo.jpg"}));
    EXPECT_EQ(run(page_->evaluate("document.getElementById('direct').files[0].name")), "photo.jpg");
    // Lets go of this waiter before the next is made, so that each of the steps below starts with
    // its own.
    waiter.reset();

    // The publish page may open the picker by itself, a while after a click of ours.
    waiter = run(page_->expect_file_chooser());
    run(page_->locator("#later").click());
    chooser = run(waiter->wait(Timeout{5'000}));
    EXPECT_FALSE(chooser.multiple);
    // The chooser names the input it belongs to, here the hidden one and not the button that was
    // clicked. Files can be set on that input although it is never shown.
    EXPECT_EQ(run(chooser.element->evaluate("el => el.id")), "hidden");
    run(chooser.set_files({dir / "photo.jpg"}));
    EXPECT_EQ(run(page_->evaluate("document.getElementById('hidden').files.length")), 1);
    waiter.reset();

    // Nothing opens a picker this time, so the wait has to end by its own limit.
    waiter = run(page_->expect_file_chooser());
    EXPECT_THROW(run(waiter->wait(Timeout{300})), TimeoutError);
    waiter.reset();

    // Sets the files on the input directly, with no picker involved. The same path given twice
    // counts as two files, so the list is not freed of duplicates.
    run(page_->locator("#direct").set_input_files({dir / "photo.jpg", dir / "photo.jpg"}));
    EXPECT_EQ(run(page_->evaluate("document.getElementById('direct').files.length")), 2);
    fs::remove_all(dir);
}

TEST_F(PageApi, InitScriptsRunBeforeThePagesOwnInEveryDocument) {
    // Left without its call so that each script can add its own argument, as in push('context').
    // Whichever init script runs first creates the array. The documents' own scripts push without
    // creating it, so they would fail if no init script had run before them.
    const char* record = "(window.__order = window.__order || []).push";
    server().page("/child.html", "<script>window.__order.push('document')</script>");
    server().page(
        "/parent.html",
        "<script>window.__order.push('document')</script><iframe src=\"/child.html\"></iframe>");
    run(context_->add_init_script(std::string(record) + "('context')"));
    run(page_->add_init_script(std::string(record) + "('page')"));
    run(page_->navigate(server().url("/parent.html")));
    // The main frame comes first in the list, its child after it. Each has its own window and thus
    // its own array, so both must show the full order: context, page, document.
    auto frames = page_->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], page_->main_frame());
    EXPECT_EQ(frames[1]->parent_frame(), page_->main_frame());
    for (const auto& frame : frames) {
        EXPECT_EQ(run(frame->evaluate("window.__order")),
                  Json::parse(R"(["context", "page", "document"])"))
            << frame->url();
    }
}

TEST_F(PageApi, MainFrameAndIframeNavigationsAreToldApart) {
    server().page("/a.html", "a");
    server().page("/b.html", "b");
    server().page("/host.html", "<iframe src=\"/a.html\"></iframe>");
    // Declared before the subscription, and so destroyed after it: the callback writes here
    // through a reference.
    std::vector<std::pair<bool, std::string>> seen;  // (main frame?, address)
    auto subscription = page_->on_frame_navigated([&](const std::shared_ptr<Frame>& frame) {
        seen.emplace_back(frame == page_->main_frame(), frame->url());
    });
    run(page_->navigate(server().url("/host.html")));
    ASSERT_EQ(page_->frames().size(), 2u);
    // By the time navigate returns the iframe has loaded as well, so the child is in the list with
    // its address.
    auto child = page_->frames()[1];
    EXPECT_EQ(child->url(), server().url("/a.html"));

    // Drops what the first load reported, so that the next entry can only come from the change of
    // the iframe.
    seen.clear();
    run(page_->evaluate("document.querySelector('iframe').src = '/b.html'"));
    // Setting src only starts the navigation, and evaluate returns before it is done. The event is
    // awaited for at most 100 rounds of 50 ms, about 5 seconds.
    for (int i = 0; i < 100 && seen.empty(); ++i) {
        run(sleep_for(std::chrono::milliseconds{50}));
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(false, server().url("/b.html")));
    // A navigation inside the iframe must leave the address of the page as it was.
    EXPECT_EQ(page_->url(), server().url("/host.html"));

    seen.clear();
    run(page_->navigate(server().url("/a.html")));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(true, server().url("/a.html")));
    EXPECT_EQ(page_->frames().size(), 1u) << "the iframe went with its document";
}

TEST_F(PageApi, ViewportFollowsTheContextAndChanges) {
    // A context of its own, so that neither resizing nor closing it touches the page the fixture
    // holds.
    auto context =
        run(testing::SharedBrowser::get().browser()->new_context({.viewport = Size{800, 600}}));
    auto page = run(context->new_page());
    EXPECT_EQ(page->viewport_size(), (Size{800, 600}));
    run(page->set_viewport_size(Size{1024, 700}));
    EXPECT_EQ(page->viewport_size(), (Size{1024, 700}));
    // Asks the page itself, since viewport_size alone could be right in the client while the
    // browser kept the old width.
    EXPECT_EQ(run(page->evaluate("innerWidth")), 1024);
    run(context->close());
    // Closing the context closes its pages too, and a call on such a page must fail with
    // TargetClosedError instead of waiting.
    EXPECT_TRUE(page->is_closed());
    EXPECT_THROW(run(page->title()), TargetClosedError);
}

TEST_F(PageApi, SessionFileRoundTripCarriesCookiesAndLocalStorageOwnerOnly) {
    server().page("/store.html", "<p>store</p>");
    run(page_->navigate(server().url("/cookie/set")));
    run(page_->navigate(server().url("/store.html")));
    run(page_->evaluate("localStorage.setItem('k1', '值')"));
    auto dir = temp_dir("session");
    auto file = dir / "account.json";
    run(save_session(context_, file));

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask keeps the permission bits alone. 0600 lets the owner read and write and shuts out
    // everyone else, which matters because the file holds login cookies.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    auto saved = load_session_state(file);
    EXPECT_EQ(saved["cookies"][0]["name"], "sid");
    // Scripts in a page cannot see an httpOnly cookie, so it has to come from the browser's own
    // cookie store.
    EXPECT_EQ(saved["cookies"][0]["httpOnly"], true);

    // A new context shares no cookies or storage with the one that was saved, so whatever it shows
    // below came through the file.
    auto restored =
        run(testing::SharedBrowser::get().browser()->new_context({.storage_state = saved}));
    auto page = run(restored->new_page());
    run(page->navigate(server().url("/cookie/echo")));
    EXPECT_EQ(run(page->locator("body").text_content()), "sid=abc123");
    // localStorage belongs to an origin, so a page of the same server must be open before the
    // value can be read.
    run(page->navigate(server().url("/store.html")));
    EXPECT_EQ(run(page->evaluate("localStorage.getItem('k1')")), "值");
    run(restored->close());
    fs::remove_all(dir);
}

TEST(PersistentProfile, AddedCookiesReplaceTheirNamesakesAndKeepTheRest) {
    auto& shared = testing::SharedBrowser::get();
    shared.browser();  // the driver is up
    auto dir = temp_dir("profile");
    // A cookie without an expiry lasts only for the browser session. An expiry a day ahead, 86400
    // seconds, lets these be kept in the profile and found by the second launch.
    const double tomorrow = std::time(nullptr) + 86400.0;
    auto cookie = [&](const char* name, const char* value) {
        return Json{{"name", name},
                    {"value", value},
                    {"domain", "127.0.0.1"},
                    {"path", "/"},
                    {"expires", tomorrow}};
    };
    // Reads the cookies back as name and value pairs, so the order in which the browser lists them
    // does not matter.
    auto values = [&](const std::shared_ptr<BrowserContext>& context) {
        std::map<std::string, std::string> out;
        for (const auto& c : shared.run(context->cookies())) {
            out[c["name"].get<std::string>()] = c["value"].get<std::string>();
        }
        return out;
    };
    auto chromium = shared.driver().chromium();
    auto first =
        shared.run(chromium->launch_persistent_context(dir, testing::test_launch_options()));
    EXPECT_EQ(first->pages().size(), 1u) << "a persistent profile opens with its page";
    shared.run(first->add_cookies(Json::array({cookie("a", "1"), cookie("b", "1")})));
    shared.run(first->add_cookies(Json::array({cookie("a", "2")})));
    EXPECT_EQ(values(first), (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
    // The folder must be free before the second launch, as a browser holds its profile while it
    // runs.
    shared.run(first->close());

    // The next run finds them in the folder and adds its own on top.
    auto second =
        shared.run(chromium->launch_persistent_context(dir, testing::test_launch_options()));
    // Covers all three outcomes at once: "a" is left alone and keeps the 2 from the first run, "b"
    // goes from 1 to 3, and "c" is new.
    shared.run(second->add_cookies(Json::array({cookie("b", "3"), cookie("c", "1")})));
    EXPECT_EQ(values(second),
              (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}, {"c", "1"}}));
    shared.run(second->close());
    fs::remove_all(dir);
}

TEST(DriverLoss, KillingTheDriverMidCallFailsTheCallAndTakesTheBrowserAlong) {
    // Uses its own loop, driver and browser, because killing the shared driver would break the
    // tests that run after this one.
    asio::io_context io;
    auto driver = testing::run_on(io, Driver::start());
    auto browser = testing::run_on(io, driver.chromium()->launch(testing::test_launch_options()));
    auto page = testing::run_on(io, testing::run_on(io, browser->new_context())->new_page());
    // Listed while everything is alive: once the driver is dead, its children can no longer be
    // found through it.
    auto processes = driver.connection()->processes();
    ASSERT_GT(processes.size(), 1u) << "the driver and its browser";

    auto killer = [](int pid) -> asio::awaitable<void> {
        // The delay lets the evaluate call below get under way, so that the driver dies in the
        // middle of it. The pid is a parameter and is therefore copied into the coroutine frame.
        co_await sleep_for(std::chrono::milliseconds{300});
        ::kill(pid, SIGKILL);
    };
    asio::co_spawn(io, killer(driver.connection()->driver_pid()), asio::detached);
    try {
        // This promise never settles, so the call can end only through the loss of the driver or
        // the limit of 30 seconds.
        testing::run_on(io, page->evaluate("new Promise(() => {})"), std::chrono::seconds{30});
        FAIL() << "the call cannot succeed without a driver";
    } catch (const DriverConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("浏览器驱动已退出"), std::string::npos) << e.what();
    }
    // A call made after the loss must fail in the same way, not wait for an answer that cannot
    // come.
    EXPECT_THROW(testing::run_on(io, page->title()), DriverConnectionError);
    testing::expect_all_ended(processes);
}

}  // namespace
}  // namespace pelivo::automation::driver
