#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "automation/scraper/note_entry.h"
#include "common/message.h"
#include "net/api.h"

namespace pelivo::automation::driver {
class Page;
}

// The competitor scraper: reads the latest notes (id, title, link) of a
// competitor's profile page on the main site, in a headless browser that
// carries the login of an account bound on this desktop, and reports them to
// the back-end, which works out which of them are new.
namespace pelivo::automation::scraper {

// Progress for the operator: (status word, text). A callback that throws is ignored.
using common::MessageFn;

inline constexpr const char* OPENING_TEXT = "正在打开对手主页…";
inline constexpr const char* NO_SESSION_TEXT =
    "本机未登录任何小红书账号，无法抓取对手笔记（请先在管家中扫码登录）";
inline constexpr const char* LOST_LOGIN_TEXT =
    "登录态失效，请在助手中重新扫码登录该账号（登录后会自动同步个人主页登录态）";
inline constexpr const char* NOTHING_FOUND_TEXT = "未抓取到笔记（页面结构可能已变化）";
inline constexpr const char* REPORT_FAILED_PREFIX = "上报失败：";

// "抓取到 {n} 篇笔记", the `done` message.
std::string found_text(std::size_t count);

// The session file to browse with: the first account of accounts.json, of
// any platform, whose `cookie` names a file that exists in cookies/; else
// the first ".json" file of cookies/ in listing order; else nothing.
std::optional<std::filesystem::path> _find_logged_in_cookie();

// The notes the page shows now: waits for the network to go quiet (at most
// 15 s, a time-out is no failure), scans the note links (the first
// NOTE_CAP), and only when there are none asks the page's own origin for the
// posted-notes listing (uncapped; its failures give nothing). Throws the
// driver's error when the link scan cannot run.
boost::asio::awaitable<std::vector<NoteEntry>> _grab_note_ids(std::shared_ptr<driver::Page> page);

// Visits the main site, then the profile at `url`, and reads its notes,
// clicking the note tab when the page shows none at first. `cookie_path`:
// the session file to use; nothing lets _find_logged_in_cookie choose.
//
// Every failure becomes the result's error, except that a driver that cannot
// start or a browser that cannot be launched is thrown (DriverError). The
// session is saved back after the notes are read, unless the profile led to
// a login page. A cancellation propagates after the browser has been closed.
//
// Messages: "waiting" once the browser is ready, "done" with the count once
// the notes are read (0 included).
//
// Runs on the caller's loop; parameters are copied into the coroutine.
boost::asio::awaitable<ScrapeResult> scrape_competitor(
    std::string url, MessageFn on_message = {},
    std::optional<std::filesystem::path> cookie_path = {});

// scrape_competitor with a session it chooses itself, then the notes sent to
// the back-end with the `report` action. `competitor_id` is the back-end's id
// (0 for a scrape the operator asked for). A scrape without notes ends with
// NOTHING_FOUND_TEXT and reports nothing. Only a report that does not get
// through (no connection, a reply that is not JSON) is an error, and then the
// notes are kept beside "上报失败：{error}"; a refusal by the back-end is not
// looked at.
//
// `helpers`: where the blocking report call runs, so that the loop stays free
// for other jobs meanwhile (the worker passes its helper pool).
//
// Throws only what scrape_competitor throws.
boost::asio::awaitable<ScrapeResult> scrape_and_report(std::shared_ptr<const net::ApiClient> api,
                                                       std::string url, std::int64_t competitor_id,
                                                       MessageFn on_message,
                                                       boost::asio::any_io_executor helpers);

}  // namespace pelivo::automation::scraper
