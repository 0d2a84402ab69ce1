// Competitor monitoring: the schedule's step in every round, the monitoring
// job that scrapes the due competitors one after another, and the scrapes the
// operator starts by hand.
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "automation/driver/errors.h"
#include "automation/scraper/scraper.h"
#include "common/async.h"
#include "common/pause.h"
#include "engine/texts.h"
#include "engine/worker.h"

namespace asio = boost::asio;

namespace pelivo::engine {
namespace {

// The parameters are taken by value so that the coroutine's frame owns them across the wait. Of
// the scraper's result only the number of notes and the error text are passed on.
asio::awaitable<ScrapeOutcome> scrape_with_report(std::shared_ptr<const net::ApiClient> api,
                                                  asio::any_io_executor helpers, std::string url,
                                                  std::int64_t competitor_id,
                                                  MessageFn on_message) {
    auto result = co_await automation::scraper::scrape_and_report(
        std::move(api), std::move(url), competitor_id, std::move(on_message), std::move(helpers));
    co_return ScrapeOutcome{result.notes.size(), std::move(result.error)};
}

// Clears the schedule's running mark however the job ends, also when the
// loop drops it.
class RunningMark {
  public:
    // Keeps a reference, so the flag must outlive this object. It does not set the flag:
    // _monitor_next_due() has done that before the job starts.
    explicit RunningMark(bool& running) : _running(running) {}
    ~RunningMark() { _running = false; }
    // A copy would clear the flag at its own end while the run is still going.
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

  private:
    bool& _running;
};

}  // namespace

ScrapeFn builtin_scraper(std::shared_ptr<const net::ApiClient> api, asio::any_io_executor helpers) {
    return [api = std::move(api), helpers = std::move(helpers)](
               std::string url, std::int64_t competitor_id, MessageFn on_message) {
        // api and helpers are copied here, not moved, because the same callable serves every later
        // scrape.
        return scrape_with_report(api, helpers, std::move(url), competitor_id,
                                  std::move(on_message));
    };
}

// The schedule and the scrapes started by hand both go through _scrape, so the replacement serves
// both.
void Worker::set_scraper_for_testing(ScrapeFn scrape) {
    _scrape = std::move(scrape);
}

// Asks the back-end on the pool which competitors are due, drops those still cooling down and
// spawns _monitor_run() detached, so the round does not wait for the scrapes.
asio::awaitable<void> Worker::_monitor_next_due() {
    if (_monitoring_step) {
        co_await _monitoring_step();
        co_return;
    }
    auto ask = [api = api] { return api->monitor_pending(); };
    auto asked = co_await common::attempt(common::on_pool(_pool, ask));
    if (asked.failure) {
        co_return;  // the next round asks again
    }
    net::MonitorDue reply = std::move(*asked.value);
    // Read once, so that the whole list is measured against the same moment.
    const auto now = _options.clock->now();
    const auto cooldown = std::chrono::duration<double>(MONITOR_COOLDOWN);
    std::vector<net::Competitor> due;
    for (auto& competitor : reply.due) {
        const auto last = _monitor_cooldown.find(competitor.id);
        // A competitor without an entry has not been tried yet and is due at once. If the cooldown
        // were 600 s, an entry 599 s old would be skipped and one exactly 600 s old would pass.
        if (last == _monitor_cooldown.end() || now - last->second >= cooldown) {
            due.push_back(std::move(competitor));
        }
    }
    // Between this check and setting the mark there is no co_await, so no other job on the loop
    // can start a second run in the gap.
    if (due.empty() || _monitor_running) {
        co_return;
    }
    _monitor_running = true;
    try {
        asio::co_spawn(*_loop.load(), _monitor_run(std::move(due), std::move(reply.interval_hours)),
                       asio::detached);
    } catch (const std::exception& e) {
        // When the spawn throws, no RunningMark exists to clear the flag, and leaving it set would
        // block every later run.
        _monitor_running = false;
        _emit_log(std::string(texts::SCHEDULE_FAILED) + e.what());
    }
}

asio::awaitable<void> Worker::_monitor_run(std::vector<net::Competitor> due,
                                           std::string interval_hours) {
    RunningMark mark(_monitor_running);
    const MessageFn silent;  // the schedule's scrapes report to the log only
    for (const auto& competitor : due) {
        _emit_log(texts::monitor_start(competitor.name));
        // attempt() turns an exception into a value, so one competitor's failure does not end the
        // run for those after it.
        auto scraped = co_await common::attempt(_scrape(competitor.url, competitor.id, silent));
        if (scraped.failure) {
            _emit_log(texts::monitor_failed(competitor.name,
                                            automation::driver::failure_text(scraped.failure)));
        } else {
            const ScrapeOutcome& outcome = *scraped.value;
            // A scrape that returns normally can still have failed; only an empty error text
            // counts as success.
            _emit_log(outcome.error.empty()
                          ? texts::monitor_done(competitor.name)
                          : texts::monitor_failed(competitor.name, outcome.error));
        }
        // Tried is tried: a competitor that fails is not scraped again each round.
        _monitor_cooldown[competitor.id] = _options.clock->now();
        // The pause also follows the last competitor, so the running mark stays set for that long
        // after the final scrape.
        co_await common::pause(MONITOR_PAUSE);
    }
    // The count covers every competitor tried, failed ones included.
    _emit_log(texts::monitor_round_done(due.size(), interval_hours));
}

void Worker::scrape_competitor(std::string url, std::int64_t competitor_id, MessageFn on_message) {
    // Without a connection the request is dropped silently: on_message hears nothing.
    if (!cfg.connected()) {
        return;
    }
    // The lambda is not mutable, so its captures are const and _scrape_job() gets copies of its
    // own, which do not depend on how long the lambda lives.
    auto job = [this, url = std::move(url), competitor_id, on_message = std::move(on_message)] {
        return _scrape_job(url, competitor_id, on_message);
    };
    submit(job);
}

asio::awaitable<void> Worker::_scrape_job(std::string url, std::int64_t competitor_id,
                                          MessageFn on_message) {
    // on_message is copied, not moved, because the closing message below still needs it.
    auto scraped = co_await common::attempt(_scrape(std::move(url), competitor_id, on_message));
    if (scraped.failure) {
        send(on_message, "error", automation::driver::failure_text(scraped.failure));
        co_return;
    }
    const ScrapeOutcome& outcome = *scraped.value;
    if (!outcome.error.empty()) {
        send(on_message, "error", outcome.error);
        _emit_notify(texts::SCRAPE_FAILED_TITLE, outcome.error);
    } else {
        _emit_notify(texts::SCRAPE_DONE_TITLE, texts::scrape_done_text(outcome.notes));
        send(on_message, "done", texts::scrape_done_message(outcome.notes));
    }
}

}  // namespace pelivo::engine
