/*
 * Replays a recorded publish on a live page, turning each step object into clicks, typing, uploads
 * or waits, with the caller's title, content, tags and images put in place of the recorded ones.
 * replay_flow walks the list and hands a step to its helper, which looks for the element frame by
 * frame, the step's own frame first. Helpers answer false when nothing usable is found, and
 * replay_flow turns that or an exception into a numbered error. A cancellation is the exception to
 * this: it is rethrown wherever failures are caught. The first publish step types the tags, clicks
 * the button and ends the replay.
 */
#include "automation/recorder/replay.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include "automation/driver/errors.h"
#include "automation/driver/frame.h"
#include "automation/driver/locator.h"
#include "automation/driver/page.h"
#include "automation/js/page_scripts.h"
#include "common/error.h"
#include "common/path_text.h"
#include "common/pause.h"
#include "common/random.h"
#include "common/text.h"

namespace asio = boost::asio;

namespace pelivo::automation::recorder {
namespace {

using driver::ClickOptions;
using driver::Frame;
using driver::Locator;
using driver::Page;
using driver::Timeout;

// Must match the slot in finder.js letter for letter; _build_finder_js leaves the script as it is
// when the slot is not found.
constexpr const char* FINGERPRINT_SLOT = "__FINGERPRINT__";
constexpr const char* MARKED_SELECTOR = "[data-xhs-rec-target=\"1\"]";
// Kept in lower case because has_editor_word searches them in a class text that has been lowered
// first. They match as parts of a word, so "tiptap-wrapper" counts as an editor too.
constexpr const char* EDITOR_CLASS_WORDS[] = {"prosemirror", "tiptap", "is-empty", "is-editor"};
// Shares of the viewport's width and height, not pixels. With DEFAULT_VIEWPORT they give the point
// 720,810, in the middle near the bottom edge.
constexpr double DEFAULT_PX = 0.5, DEFAULT_PY = 0.9;
constexpr driver::Size DEFAULT_VIEWPORT{1440, 900};
constexpr int PUBLISH_PASSES = 10;
constexpr int SCROLL_TIMES = 12;
// A wait step asking for more than this is cut to it; the task's own time
// limit ends the job long before.
constexpr double LONGEST_WAIT = 86'400;

// One hook for the whole process, shared by all replays. While it is empty, wait() makes real
// pauses.
ReplayPause& pause_hook() {
    static ReplayPause hook;
    return hook;
}

// Every pause of the replay goes through here, so a test hook can replace them all.
asio::awaitable<void> wait(double seconds) {
    seconds = std::min(seconds, LONGEST_WAIT);
    // The hook is copied out of the shared slot, so the copy being awaited stays alive even if the
    // slot is given another hook during the pause.
    if (auto hook = pause_hook()) {
        co_await hook(seconds);
    } else {
        co_await common::pause(seconds);
    }
}

asio::awaitable<void> jittered(double base, double spread) {
    co_await wait(base + common::random_uniform(0, spread));
}

// A text field of a fingerprint; "" when absent, null or not text.
std::string field(const Json& target, const char* key) {
    // Lenient on purpose, unlike step_text: a wrong type reads as an empty text here, while
    // step_text throws for it.
    if (!target.is_object()) {
        return {};
    }
    auto it = target.find(key);
    return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(const Json& target, const char* key) {
    return common::trim(field(target, key));
}

std::string lower(std::string_view text) {
    return common::to_lower_ascii(text);
}

bool has_editor_word(const std::string& lower_cls) {
    return std::any_of(std::begin(EDITOR_CLASS_WORDS), std::end(EDITOR_CLASS_WORDS),
                       [&](const char* word) { return common::contains(lower_cls, word); });
}

// `[name="value"]` with the value as a CSS string, so that any recorded text
// stays one attribute value.
std::string attribute_selector(std::string_view name, std::string_view value) {
    // The name is put in unescaped, so it has to be a plain attribute name; just the value may be
    // arbitrary text.
    std::string out = "[" + std::string(name) + "=\"";
    for (char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\a ";
                // The space ends the hex escape. Without it a line break followed by "b" would
                // become "\ab" and be read as one other character.
                break;
            case '\r':
                out += "\\d ";
                break;
            case '\f':
                out += "\\c ";
                break;
            default:
                out += c;
        }
    }
    return out + "\"]";
}

// The white space Python's split() and strip() know, in UTF-8.
std::size_t space_length(std::string_view text, std::size_t at) {
    // Through unsigned char, since bytes above 0x7F may be negative as char and would then compare
    // wrongly with the ranges.
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        return 1;
    }
    static constexpr std::string_view WIDE[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto space : WIDE) {
        // Near the end of the text substr gives a shorter piece, which equals no entry, so a
        // cut-off sequence is not taken for a space.
        if (text.substr(at, space.size()) == space) {
            return space.size();
        }
    }
    return 0;
}

// Splits at runs of white space and gives no empty words, which is why callers may use front() on
// a word unchecked. Copying byte by byte keeps UTF-8 characters whole, because in valid text a
// white space sequence can match only where a character starts.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = space_length(text, i)) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified content, so it is emptied before the next
                // word is collected.
                word.clear();
            }
            i += n;
        } else {
            word += text[i++];
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

// Keeps the white space in front and drops what follows the last visible character: "  hi  "
// becomes "  hi". The first match of the trimmed text is the right one, as nothing but white space
// stands before it.
std::string trim_right(const std::string& text) {
    const std::string inner = common::trim(text);
    if (inner.empty()) {
        return {};
    }
    return text.substr(0, text.find(inner) + inner.size());
}

std::string path_text(const std::filesystem::path& path) {
    return common::path_to_utf8(path);
}

// A number, or numeric text as Python's float() reads it; nullopt otherwise
// (and for infinities and NaN, which no wait or position can use).
std::optional<double> as_number(const Json& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional(number) : std::nullopt;
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string text = common::trim(value.get<std::string>());
    // strtod also reads hexadecimal such as "0x10", which Python's float() refuses, so texts with
    // these letters are turned down first.
    if (text.empty() || text.find_first_of("xXpP") != std::string::npos) {
        return std::nullopt;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so an old value would
    // make a good number look out of range.
    errno = 0;
    const double number = std::strtod(begin, &end);
    // The whole text must be used up: "1.5" passes, "1.5s" stops at the "s" and gives nullopt. The
    // last test catches "inf" and "nan", which strtod accepts.
    if (end != begin + text.size() || errno == ERANGE || !std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

// Shortest decimal form with at least one digit after the point: 0.5, 0.0, 0.9123.
std::string decimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // Fixed notation of a very large number, such as 1e300, does not fit the 64 characters;
    // to_string then supplies the text.
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
    // to_chars writes a whole number without a point, so 1.0 arrives as "1" and leaves as "1.0".
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string frame_address(const std::string& url) {
    // With neither mark in the address find_first_of gives npos and the whole text is kept. The
    // hint is compared with this form, so it must carry no query or fragment either.
    return url.substr(0, url.find_first_of("?#"));
}

// Where a step's element is looked for, in order: the frame a child-frame
// step names (any frame at that address), then every frame of the page, the
// main frame first.
std::vector<std::shared_ptr<Frame>> search_frames(const Page& page, const FrameHint& hint) {
    // The result is a snapshot: frames attached later are not in it, which is why callers that
    // retry ask for it again on each pass.
    std::vector<std::shared_ptr<Frame>> all;
    for (const auto& frame : page.frames()) {
        if (frame && !frame->is_detached()) {
            all.push_back(frame);
        }
    }
    if (!hint) {
        return all;
    }
    std::vector<std::shared_ptr<Frame>> ordered;
    for (const auto& frame : all) {
        if (frame_address(frame->url()) == *hint) {
            ordered.push_back(frame);
        }
    }
    // The other frames follow as a fallback for a hint that matches nothing any more; the lookup
    // in ordered keeps a frame from being searched twice.
    for (const auto& frame : all) {
        if (std::find(ordered.begin(), ordered.end(), frame) == ordered.end()) {
            ordered.push_back(frame);
        }
    }
    return ordered;
}

ClickOptions click_within(long long ms, bool force = false) {
    ClickOptions options;
    options.force = force;
    options.timeout = Timeout{ms};
    return options;
}

// Scrolls `element` into view if needed; a failure is ignored.
asio::awaitable<void> try_scroll(Locator element) {
    std::exception_ptr failure;
    try {
        co_await element.scroll_into_view(Timeout{3000});
    } catch (...) {
        // The failure is stored and judged after the handler, the pattern used throughout this
        // file: C++ allows no co_await inside a catch block, so anything awaited after a failure
        // has to stand outside it.
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
}

// Clicks, then force-clicks when that fails; false when both fail.
asio::awaitable<bool> click_or_force(Locator element, long long ms) {
    std::exception_ptr failure;
    try {
        co_await element.click(click_within(ms));
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    failure = nullptr;
    try {
        // The second attempt has a time limit of its own, so a call with 5000 can take about 10 s
        // before it gives false.
        co_await element.click(click_within(ms, true));
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    co_return false;
}

// The element a click step means, in the first frame where one is found.
asio::awaitable<std::optional<Locator>> clicked_element(std::shared_ptr<Page> page, Json target,
                                                        FrameHint hint, bool* force_clicked) {
    // nullopt has two meanings, told apart by force_clicked: when it is set, the editor has
    // already been clicked here and the caller must not click again; otherwise no frame had the
    // element.
    const std::string text = trimmed(target, "text");
    const std::string placeholder = field(target, "placeholder");
    const std::string aria = field(target, "aria");
    const bool editor = has_editor_word(lower(trimmed(target, "cls")));
    const std::string finder = _build_finder_js(target);
    const std::optional<Json> argument = target;
    for (const auto& frame : search_frames(*page, hint)) {
        const Json points = co_await frame->evaluate(finder, argument);
        // A result that is not a number, or is zero or less, means that the finder has no match in
        // this frame. For a recorded editor the frame's first editable area is then good enough;
        // other elements are looked for in the next frame.
        if (!points.is_number() || points.get<double>() <= 0) {
            if (editor) {
                Locator editable = frame->locator(EDITABLE_SELECTOR).first();
                if (co_await editable.count() > 0) {
                    co_await editable.click(click_within(5000, true));
                    *force_clicked = true;
                    co_return std::nullopt;
                }
            }
            continue;
        }
        Locator marked = frame->locator(MARKED_SELECTOR).first();
        if (co_await marked.count() > 0) {
            co_return marked;
        }
        // The page changed since the finder ran.
        std::optional<Locator> choice;
        // The recorded traits are tried from here in a fixed order, and just the first one present
        // is used: editor class, text, placeholder, then aria label. Text takes the last match,
        // the others the first. If the chosen one finds nothing, the search moves on to the next
        // frame.
        if (editor) {
            choice = frame->locator(EDITABLE_SELECTOR).first();
        } else if (!text.empty()) {
            choice = frame->get_by_text(text).last();
        } else if (!placeholder.empty()) {
            choice = frame->locator(attribute_selector("placeholder", placeholder)).first();
        } else if (!aria.empty()) {
            choice = frame->get_by_label(aria).first();
        }
        if (choice && co_await choice->count() > 0) {
            co_return choice;
        }
    }
    co_return std::nullopt;
}

// The element a type step types into, in the first frame where one is found.
asio::awaitable<std::optional<Locator>> typed_element(std::shared_ptr<Page> page, Json target,
                                                      FrameHint hint) {
    const std::string placeholder = field(target, "placeholder");
    const std::string text = trimmed(target, "text");
    for (const auto& frame : search_frames(*page, hint)) {
        // A recorded placeholder rules the text out: the text is looked at only when the
        // placeholder is empty.
        if (!placeholder.empty()) {
            Locator by_placeholder =
                frame->locator(attribute_selector("placeholder", placeholder)).first();
            if (co_await by_placeholder.count() > 0) {
                co_return by_placeholder;
            }
        } else if (!text.empty()) {
            Locator by_text = frame->get_by_text(text).last();
            if (co_await by_text.count() > 0) {
                co_return by_text;
            }
        }
        // The fallback is tried before the next frame, so an editable area in an earlier frame
        // wins over a matching placeholder in a later one. The step's own frame coming first in
        // the order is what keeps this on target.
        Locator editable = frame->locator(EDITABLE_SELECTOR).first();
        if (co_await editable.count() > 0) {
            co_return editable;
        }
    }
    co_return std::nullopt;
}

// The publish step: tags, the publish click, a confirmation when one shows.
asio::awaitable<ReplayResult> publish_step(std::shared_ptr<Page> page, Json target, FrameHint hint,
                                           std::string tags, std::size_t n) {
    // The tags go in before the publish click, while the editor is still on the page. The result
    // is not looked at, since _replay_tags gives true even when no editor is found.
    co_await _replay_tags(page, std::move(tags), hint);
    co_await jittered(0.5, 0.5);
    auto [clicked, info] = co_await _click_publish(page, target);
    if (!clicked) {
        co_return ReplayResult{false,
                               "步骤" + std::to_string(n) + " 找不到发布按钮。诊断：" + info};
    }
    co_await wait(1.0);
    co_await wait(1.5);
    std::exception_ptr failure;
    try {
        // Searched without the step's frame hint, because the dialog need not be in the frame of
        // the button. Only the first frame with a match is answered.
        for (const auto& frame : search_frames(*page, std::nullopt)) {
            Locator confirm = frame->get_by_text("确定", true);
            if (co_await confirm.count() > 0) {
                co_await confirm.last().click(click_within(3000, true));
                co_await wait(1);
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    // Once the button has been clicked the step counts as done: a confirmation that is absent or
    // cannot be clicked does not change the result.
    co_return ReplayResult{true, {}};
}

// A step's text field for the step rules: trimmed; "" when absent or null;
// anything else is a malformed step.
std::string step_text(const Json& object, const char* key, std::size_t n) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        // replay_flow calls this outside its try block, so the error leaves the replay as an
        // exception and does not become a ReplayResult.
        throw Error("步骤" + std::to_string(n) + " 格式无效：" + key + " 不是文本");
    }
    return common::trim(it->get<std::string>());
}

}  // namespace

// An empty pause takes the hook away and brings the real pauses back.
void set_replay_pause_for_testing(ReplayPause pause) {
    pause_hook() = std::move(pause);
}

std::string _build_finder_js(const Json& fingerprint) {
    std::string script(js::page_script("finder.js"));
    // A fingerprint that is not an object becomes {}, so the script still gets a valid literal.
    // The replace handler turns broken UTF-8 into U+FFFD, where dump would otherwise throw.
    const std::string literal = (fingerprint.is_object() ? fingerprint : Json::object())
                                    .dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto at = script.find(FINGERPRINT_SLOT);
    if (at != std::string::npos) {
        script.replace(at, std::string_view(FINGERPRINT_SLOT).size(), literal);
    }
    return script;
}

std::string _fill_placeholders(std::string_view value, const Placeholders& values) {
    // The image paths become one text with a space between them; with no images IMAGES_HERE is
    // replaced by nothing.
    std::string images;
    for (const auto& image : values.images) {
        if (!images.empty()) {
            images += ' ';
        }
        images += path_text(image);
    }
    const std::pair<std::string_view, const std::string*> replacements[] = {
        {"TITLE_HERE", &values.title},
        {"CONTENT_HERE", &values.content},
        {"TAGS_HERE", &values.tags},
        {"IMAGES_HERE", &images}};
    std::string text(value);
    // The keys are replaced one after another in this order. Within one pass the inserted text is
    // not searched again, but a later pass does see it: a title that contains TAGS_HERE gets the
    // tags filled in as well.
    for (const auto& [key, replacement] : replacements) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(key, from)) != std::string::npos;
             from = at + key.size()) {
            out.append(text, from, at - from);
            out += *replacement;
        }
        out.append(text, from);
        text = std::move(out);
    }
    // Everything from the first "#" on is dropped, also when it came in with a replacement.
    // "CONTENT_HERE TAGS_HERE" with "hello" and "#a #b" becomes "hello #a #b" and then "hello";
    // the tags are typed later by _replay_tags.
    if (const auto hash = text.find('#'); hash != std::string::npos) {
        text = trim_right(text.substr(0, hash));
    }
    return text;
}

// True means that the step is settled, which includes clicks skipped on purpose. Upload and topic
// clicks are skipped because _replay_upload and _replay_tags do that work. Failures in finding or
// clicking the element give false, and only a cancellation is thrown.
asio::awaitable<bool> _replay_click(std::shared_ptr<Page> page, Json target, FrameHint frame) {
    const std::string text = trimmed(target, "text");
    const std::string lower_text = lower(text);
    const std::string lower_cls = lower(trimmed(target, "cls"));
    if (common::contains(text, "上传") || common::contains(lower_text, "upload") ||
        common::contains(lower_cls, "upload") || common::contains(lower_cls, "topic") ||
        text == "话题") {
        co_return true;
    }
    // A file input gets its files from the upload step; clicking it would
    // only open the system's file picker.
    if (lower(trimmed(target, "tag")) == "input" && lower(trimmed(target, "type")) == "file") {
        co_return true;
    }
    std::exception_ptr failure;
    try {
        bool force_clicked = false;
        auto element = co_await clicked_element(page, target, frame, &force_clicked);
        // Must be tested before the element, which is empty in this case too and would be reported
        // as not found.
        if (force_clicked) {
            co_return true;
        }
        if (!element) {
            co_return false;
        }
        co_await try_scroll(*element);
        co_return co_await click_or_force(*element, 5000);
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    co_return false;
}

// Replaces the content of the recorded field by the filled-in value. False means that no field was
// found; errors of the page escape to replay_flow, which reports them with the step's number.
asio::awaitable<bool> _replay_type(std::shared_ptr<Page> page, Json target, std::string value,
                                   Placeholders values, FrameHint frame) {
    if (common::contains(lower(trimmed(target, "cls")), "upload")) {
        co_return true;
    }
    const std::string text = _fill_placeholders(value, values);
    auto element = co_await typed_element(page, target, frame);
    if (!element) {
        co_return false;
    }
    co_await try_scroll(*element);
    std::exception_ptr failure;
    try {
        co_await element->click(click_within(3000));
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    if (failure) {
        co_await element->click(click_within(3000, true));  // its failure ends the step
    }
    co_await wait(0.3);
    // The keys go to whatever has the focus, hence the click above. Selecting and deleting first
    // removes text already in the field, so the new text does not end up beside it; an empty value
    // leaves the field cleared.
    co_await page->keyboard_press("Control+A");
    co_await page->keyboard_press("Delete");
    co_await wait(0.2);
    if (!text.empty()) {
        co_await page->keyboard_insert_text(text);
    }
    co_return true;
}

// Types the tags at the end of the first editor found. Tags are an extra: with no editor, or when
// one of them fails, the result is still true and the publish goes on.
asio::awaitable<bool> _replay_tags(std::shared_ptr<Page> page, std::string tags, FrameHint frame) {
    std::vector<std::string> words;
    for (auto& word : split_words(tags)) {
        // Words without a leading "#" are left out: "##cat dog #sun" keeps "##cat" and "#sun".
        if (word.front() == '#') {
            words.push_back(std::move(word));
        }
    }
    if (words.empty()) {
        co_return true;
    }
    std::shared_ptr<Frame> editor_frame;
    std::exception_ptr failure;
    try {
        for (const auto& candidate : search_frames(*page, frame)) {
            if (co_await candidate->locator(EDITABLE_SELECTOR).count() > 0) {
                editor_frame = candidate;
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    if (!editor_frame) {
        co_return true;
    }
    failure = nullptr;
    try {
        // The click gives the editor the focus and Control+End puts the cursor behind the text, so
        // the tags follow the content. A failure of either is passed over and the typing is still
        // tried.
        co_await editor_frame->locator(EDITABLE_SELECTOR).first().click(click_within(3000, true));
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    failure = nullptr;
    try {
        co_await page->keyboard_press("Control+End");
        co_await wait(0.3);
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);

    // Each tag has its own failure handling, so one that goes wrong does not keep the rest from
    // being typed.
    for (const auto& word : words) {
        failure = nullptr;
        try {
            // Strips every leading "#" so that exactly one can be put back: "##cat" gives "cat"
            // and is typed as "#cat". A word made of "#" alone gives an empty keyword.
            const std::string keyword = word.substr(word.find_first_not_of('#') == std::string::npos
                                                        ? word.size()
                                                        : word.find_first_not_of('#'));
            // Typed key by key, 15 ms apart, and not inserted at once as in _replay_type; the
            // pause then gives the page time to show its suggestions.
            co_await page->keyboard_type("#" + keyword, std::chrono::milliseconds(15));
            co_await wait(1.2);
            Locator exact = editor_frame->get_by_text("#" + keyword, true);
            Locator named = editor_frame->locator(TAG_CANDIDATE_SELECTOR);
            // Preference falls from the exact tag text to the first listed candidate, and then to
            // Enter when the page offers neither.
            if (co_await exact.count() > 0) {
                co_await exact.last().click(click_within(2000, true));
            } else if (co_await named.count() > 0) {
                co_await named.first().click(click_within(2000, true));
            } else {
                co_await page->keyboard_press("Enter");
            }
            co_await wait(0.8);
            // Choosing a suggestion may move the cursor, so it is sent back to the line's end; the
            // space separates this tag from the next.
            co_await page->keyboard_press("End");
            co_await page->keyboard_type(" ");
        } catch (...) {
            failure = std::current_exception();
        }
        driver::rethrow_if_cancelled(failure);
    }
    co_return true;
}

// Gives whether a click was made, and a text saying how or why not. Known button selectors are
// tried for up to ten passes; the recorded position is used only if none of them matched in that
// time.
asio::awaitable<std::pair<bool, std::string>> _click_publish(std::shared_ptr<Page> page,
                                                             Json target) {
    std::exception_ptr failure;
    try {
        // Twelve turns of the wheel with 0.25 s between them take at least 3 s, which lets a page
        // that grows while scrolling load its lower part. Failing to scroll does not stop the
        // search.
        for (int i = 0; i < SCROLL_TIMES; ++i) {
            co_await page->mouse_wheel(0, 3000);
            co_await wait(0.25);
        }
        co_await page->keyboard_press("End");
        co_await wait(0.5);
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);

    for (int pass = 0; pass < PUBLISH_PASSES; ++pass) {
        // The frames are read anew on each pass, so a frame or button that appears late is still
        // found. With a second after each pass, at least 10 s go by before the position is used.
        for (const auto& frame : search_frames(*page, std::nullopt)) {
            for (const char* selector : PUBLISH_BUTTON_SELECTORS) {
                Locator button = frame->locator(selector).first();
                failure = nullptr;
                int matches = 0;
                try {
                    matches = co_await frame->locator(selector).count();
                } catch (...) {
                    failure = std::current_exception();
                }
                driver::rethrow_if_cancelled(failure);
                // A selector that cannot be counted is treated like one without matches, so a
                // frame that goes away in between costs one try and not the step.
                if (failure || matches == 0) {
                    continue;
                }
                co_await try_scroll(button);
                failure = nullptr;
                try {
                    co_await button.click(click_within(5000));
                    co_return std::pair{true, "clicked " + std::string(selector)};
                } catch (...) {
                    failure = std::current_exception();
                }
                driver::rethrow_if_cancelled(failure);
                failure = nullptr;
                try {
                    co_await button.click(click_within(5000, true));
                    co_return std::pair{true, "clicked-force " + std::string(selector)};
                } catch (...) {
                    failure = std::current_exception();
                }
                driver::rethrow_if_cancelled(failure);
                // A button that was found but took neither click ends the search at once; neither
                // the other selectors nor the recorded position are tried after it.
                co_return std::pair{false, automation::driver::failure_text(failure)};
            }
        }
        co_await wait(1);
    }

    failure = nullptr;
    try {
        const auto position = [&target](const char* key, double fallback) {
            const Json value = target.is_object() && target.contains(key) ? target[key] : Json();
            // Absent, null and empty text mean that no position was recorded and give the default.
            // A recorded 0 is a real position and stays 0.
            if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
                return fallback;
            }
            auto number = as_number(value);
            if (!number) {
                // Caught by the handler below, so a bad position ends as a "coord-fail" result and
                // not as an exception.
                throw Error("位置不是数字：" +
                            value.dump(-1, ' ', false, Json::error_handler_t::replace));
            }
            return *number;
        };
        const double px = position("px", DEFAULT_PX);
        const double py = position("py", DEFAULT_PY);
        const driver::Size size = page->viewport_size().value_or(DEFAULT_VIEWPORT);
        // The shares are scaled to the present viewport, so a recording made in another window
        // size still lands in the same relative place. Fractions of a pixel are cut off: 0.3335 of
        // 1440 is 480.24 and becomes 480.
        const auto x = static_cast<long long>(std::trunc(px * size.width));
        const auto y = static_cast<long long>(std::trunc(py * size.height));
        co_await page->mouse_click(static_cast<double>(x), static_cast<double>(y));
        co_await wait(0.5);
        co_return std::pair{true, "coord-click (" + std::to_string(x) + "," + std::to_string(y) +
                                      ") px=" + decimal(px) + " py=" + decimal(py)};
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    co_return std::pair{false, "coord-fail " + automation::driver::failure_text(failure)};
}

// Tries three ways in turn, and a failure in one leads on to the next: an existing file input, a
// picker already on its way, then a click on the recorded element. No images counts as done.
asio::awaitable<bool> _replay_upload(std::shared_ptr<Page> page, Json target,
                                     std::vector<std::filesystem::path> images, FrameHint frame) {
    if (images.empty()) {
        co_return true;
    }
    // Taken once and used for both the input search and the element search, so the two look at the
    // same frames in the same order.
    const auto frames = search_frames(*page, frame);
    std::exception_ptr failure;
    // 1. A file input anywhere: its files set directly.
    try {
        for (const auto& candidate : frames) {
            Locator input = candidate->locator(FILE_INPUT_SELECTOR);
            if (co_await input.count() > 0) {
                co_await input.first().set_input_files(images, Timeout{10000});
                co_return true;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);

    // 2. A file picker the page opens by itself.
    failure = nullptr;
    try {
        // Nothing is clicked here, so on a page that opens no picker this way costs its full 6 s
        // before the next one starts.
        auto waiter = co_await page->expect_file_chooser();
        auto chooser = co_await waiter->wait(Timeout{6000});
        co_await chooser.set_files(images);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);

    // 3. The recorded element clicked, and the picker it opens answered.
    // Errors in finding it (a selector the recorded class makes invalid) escape.
    const std::string text = trimmed(target, "text");
    const auto cls_words = split_words(trimmed(target, "cls"));
    std::optional<Locator> choice;
    for (const auto& candidate : frames) {
        std::optional<Locator> here;
        if (!text.empty()) {
            here = candidate->get_by_text(text).last();
        } else if (!cls_words.empty()) {
            // Just the first class is used: "upload-btn large" is looked up as ".upload-btn".
            here = candidate->locator("." + cls_words.front()).first();
        } else {
            // Without text or class there is nothing to search by in the other frames either.
            break;
        }
        if (co_await here->count() > 0) {
            choice = here;
            break;
        }
    }
    if (!choice) {
        co_return false;
    }
    failure = nullptr;
    try {
        // The waiter has to exist before the click; a picker that opened before anyone listened
        // for it would be missed.
        auto waiter = co_await page->expect_file_chooser();
        co_await choice->click(click_within(8000, true));
        auto chooser = co_await waiter->wait(Timeout{8000});
        co_await chooser.set_files(images);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    co_return false;
}

// Runs the steps in order and stops at the first that fails. A malformed list or step is thrown as
// Error, while a step that fails on the page comes back as a result with its number. A list
// without a publish step succeeds once its last step is done.
asio::awaitable<ReplayResult> replay_flow(std::shared_ptr<Page> page, Json steps,
                                          Placeholders values) {
    if (!steps.is_array()) {
        throw Error("录制流程的步骤不是列表");
    }
    std::size_t n = 0;
    for (const Json& step : steps) {
        // Counted from 1 and before any skipping, so the number in a message is the step's place
        // in the recorded list.
        ++n;
        const std::string number = std::to_string(n);
        // Read before the step's own failure handling: a malformed step fails the replay itself.
        if (!step.is_object()) {
            throw Error("步骤" + number + " 格式无效：不是对象");
        }
        const std::string type = step_text(step, "type", n);
        Json target = Json::object();
        if (auto it = step.find("target"); it != step.end() && !it->is_null()) {
            if (!it->is_object()) {
                throw Error("步骤" + number + " 格式无效：target 不是对象");
            }
            // A step without a target keeps the empty object, which the text lookups below read as
            // empty fields.
            target = *it;
        }
        const std::string cls = step_text(target, "cls", n);
        const std::string tag = step_text(target, "tag", n);
        const std::string text = step_text(target, "text", n);
        FrameHint frame;
        // A frame that is not text is ignored and does not make the step malformed; the search
        // then covers the frames in page order.
        if (auto it = step.find("frame"); it != step.end() && it->is_string()) {
            frame = it->get<std::string>();
        }

        std::exception_ptr failure;
        try {
            if (type == "click") {
                // Clicks on the menu or on note management lead away from the publish form, so
                // they are passed over, without the pause that follows a real click.
                if (common::contains(cls, "menu-title") || common::contains(text, "笔记管理")) {
                    continue;
                }
                if (tag == "svg" && cls.empty() && text.empty()) {
                    continue;
                }
                // Channels words its publish button "发表".
                if (common::contains(lower(cls), "publish") ||
                    common::contains(lower(tag), "publish") || text == "发布" || text == "发表") {
                    // The replay ends with this step whatever its outcome; steps recorded after
                    // the publish click are not run.
                    co_return co_await publish_step(page, target, frame, values.tags, n);
                }
                if (!co_await _replay_click(page, target, frame)) {
                    co_return ReplayResult{false, "步骤" + number + " 点击失败：找不到元素 " +
                                                      common::utf8_cut(text, 20)};
                }
                co_await jittered(0.8, 0.9);
            } else if (type == "type") {
                // Missing or null becomes an empty text and clears the field. Other values that
                // are not text are typed as their JSON form, so the number 12 is typed as "12".
                const Json value = step.contains("value") ? step["value"] : Json();
                const std::string typed =
                    value.is_string() ? value.get<std::string>()
                    : value.is_null() ? std::string()
                                      : value.dump(-1, ' ', false, Json::error_handler_t::replace);
                if (!co_await _replay_type(page, target, typed, values, frame)) {
                    co_return ReplayResult{false,
                                           "步骤" + number + " 输入失败：找不到输入框 " +
                                               common::utf8_cut(field(target, "placeholder"), 20)};
                }
                co_await jittered(0.5, 0.6);
            } else if (type == "upload") {
                if (values.images.empty()) {
                    continue;
                }
                if (!co_await _replay_upload(page, target, values.images, frame)) {
                    co_return ReplayResult{false, "步骤" + number + " 上传失败"};
                }
                co_await wait(3);
            } else if (type == "wait") {
                // A missing value waits 1 s, but an explicit null is not a number and fails the
                // step. A type that matches none of the branches does nothing and counts as done.
                const Json value = step.contains("value") ? step["value"] : Json(1);
                auto seconds = as_number(value);
                if (!seconds) {
                    throw Error("等待时间不是数字：" +
                                value.dump(-1, ' ', false, Json::error_handler_t::replace));
                }
                co_await wait(*seconds);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Has to come before the result is built, or a cancelled job would be reported as a
            // failed step.
            driver::rethrow_if_cancelled(failure);
            co_return ReplayResult{
                false, "步骤" + number + " 异常：" + automation::driver::failure_text(failure)};
        }
    }
    co_return ReplayResult{true, {}};
}

}  // namespace pelivo::automation::recorder
