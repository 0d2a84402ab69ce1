// Reading the notes a profile page shows.
#include <exception>
#include <string>

#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "automation/js/page_scripts.h"
#include "automation/scraper/scraper.h"
#include "state/platforms.h"

namespace pelivo::automation::scraper {

namespace asio = boost::asio;

namespace {

// The profile's feed and its pictures keep loading after the document has.
constexpr driver::Timeout QUIET_NETWORK_LIMIT{15000};

asio::awaitable<void> wait_for_quiet_network(std::shared_ptr<driver::Page> page) {
    try {
        co_await page->wait_for_load_state(driver::LoadState::NetworkIdle, QUIET_NETWORK_LIMIT);
    } catch (const driver::TimeoutError&) {
        // A page that never goes quiet is read as it stands.
    }
}

// The page's own listing of the competitor's posts; nothing when it cannot be had.
asio::awaitable<std::vector<NoteEntry>> posted_notes(std::shared_ptr<driver::Page> page) {
    std::exception_ptr failure;
    std::vector<NoteEntry> notes;
    try {
        const Json value = co_await page->evaluate(std::string(js::page_script("posted_notes.js")),
                                                   Json(state::XHS_SITE_ORIGIN()));
        if (auto listed = notes_from_page_value(value)) {
            notes = std::move(*listed);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    driver::rethrow_if_cancelled(failure);
    co_return notes;
}

}  // namespace

asio::awaitable<std::vector<NoteEntry>> _grab_note_ids(std::shared_ptr<driver::Page> page) {
    co_await wait_for_quiet_network(page);

    // A failure of the link scan is the scrape's failure.
    const Json scanned = co_await page->evaluate(std::string(js::page_script("note_links.js")));
    std::vector<NoteEntry> notes =
        notes_from_page_value(scanned).value_or(std::vector<NoteEntry>{});

    if (notes.empty()) {
        notes = co_await posted_notes(page);
    }
    co_return notes;
}

}  // namespace pelivo::automation::scraper
