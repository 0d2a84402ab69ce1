// The simulated sites' bookkeeping on its own, with time passed in: which
// host is which site, and where an admin's QR "scan" ends up.

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/site_state.h"

namespace pelivo::sim {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A host names a site when one known label stands directly before `sim.localhost`. Letter case, a
// port and a single trailing dot make no difference. A bare domain, an extra label in front, a
// further suffix, an IP address and an empty host all give `Site::None`.
TEST(SiteHostTest, HostHeadersNameTheSitesInAnySpelling) {
    const std::vector<std::pair<std::string, Site>> cases{
        {"creator.sim.localhost:8123", Site::Creator},
        {"CREATOR.Sim.LOCALHOST", Site::Creator},
        {"creator.sim.localhost.:8123", Site::Creator},
        {"www.sim.localhost:80", Site::Main},
        {"douyin.sim.localhost:1", Site::Douyin},
        {"channels.sim.localhost", Site::Channels},
        {"sim.localhost:8123", Site::None},
        {"x.creator.sim.localhost:8123", Site::None},
        {"creator.sim.localhost.evil:8123", Site::None},
        {"127.0.0.1:8123", Site::None},
        {"[::1]:8123", Site::None},
        {"localhost", Site::None},
        {"", Site::None},
        {":", Site::None},
    };
    for (const auto& [host, site] : cases)
        EXPECT_EQ(site_of_host(host), site) << host;
}

// googletest builds a new fixture for each test, so tickets and held scans do not carry over
// between tests. Times are offsets from `t0`, passed in by hand, so nothing here sleeps.
class LoginScanTest : public ::testing::Test {
  protected:
    // A page that keeps asking until `until`, every 300 ms from `from`.
    LoginPoll keep_polling(const std::string& ticket, Time from, Time until) {
        LoginPoll last = LoginPoll::Waiting;
        // Stops at the first answer other than `Waiting`. The site is fixed to `Creator`, so a
        // ticket made for another site needs its own loop, as the Channels ticket below has.
        for (Time t = from; t <= until && last == LoginPoll::Waiting; t += 300ms)
            last = sites.poll(ticket, Site::Creator, t);
        return last;
    }

    SiteState sites;
    // The fixed seed gives the same sequence of random numbers in every run.
    std::mt19937_64 random{7};
    const Time t0{};
};

TEST_F(LoginScanTest, AScanReachesThePagesWaitingThenAndOnlyThose) {
    const std::string first = sites.new_ticket(Site::Creator, t0, random);
    const std::string second = sites.new_ticket(Site::Douyin, t0, random);
    std::vector<Site> waiting = sites.waiting_logins(t0 + 1s);
    // Sorted because the test does not rely on the order in which waiting sites are listed.
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ(waiting, (std::vector<Site>{Site::Creator, Site::Douyin}));
    // Asking for the wrong site is refused but must not use up the ticket: the scan below still
    // counts both pages.
    EXPECT_EQ(sites.poll(first, Site::Douyin, t0 + 1s), LoginPoll::OtherSite);
    EXPECT_EQ(sites.scan(t0 + 1s), 2);
    EXPECT_TRUE(sites.waiting_logins(t0 + 1s).empty());
    EXPECT_EQ(sites.poll(first, Site::Creator, t0 + 1200ms), LoginPoll::Confirmed);
    EXPECT_EQ(sites.poll(second, Site::Douyin, t0 + 1300ms), LoginPoll::Confirmed);

    // A page that comes later, or keeps asking for long, is not scanned.
    const std::string third = sites.new_ticket(Site::Creator, t0 + 2s, random);
    // Polls run from 2 s in 300 ms steps, so the last falls at 59.9 s, 100 ms before the page is
    // checked as still waiting.
    EXPECT_EQ(keep_polling(third, t0 + 2s, t0 + 60s), LoginPoll::Waiting);
    EXPECT_EQ(sites.waiting_logins(t0 + 60s), std::vector<Site>{Site::Creator});
    // Both waiting pages took the scan, so nothing may be left over for a later one.
    EXPECT_FALSE(sites.scan_held);
}

TEST_F(LoginScanTest, AScanNoOpenPageTakesGoesToTheNextPage) {
    struct Case {
        const char* what;
        bool page_open_at_scan;  // a page that then closes without asking again
    };
    for (const Case c : {Case{"no page at all", false}, Case{"its page closed", true}}) {
        SiteState fresh;
        // Each case starts from an empty state, or a ticket or held scan from the first could
        // decide the second.
        sites = fresh;
        if (c.page_open_at_scan) {
            const std::string closing = sites.new_ticket(Site::Creator, t0, random);
            EXPECT_EQ(sites.poll(closing, Site::Creator, t0 + 300ms), LoginPoll::Waiting);
        }
        // The closed page still counts as reached, since it asked 200 ms before the scan. It never
        // collects the confirmation, which is why the scan must pass on.
        EXPECT_EQ(sites.scan(t0 + 500ms), c.page_open_at_scan ? 1 : 0) << c.what;
        const std::string next = sites.new_ticket(Site::Channels, t0 + 1s, random);
        LoginPoll result = LoginPoll::Waiting;
        for (Time t = t0 + 1s; t <= t0 + 10s && result == LoginPoll::Waiting; t += 300ms)
            result = sites.poll(next, Site::Channels, t);
        // The site differs from the closed page's, so a held scan is not bound to a site. The
        // confirmation may come at any poll up to 10 s.
        EXPECT_EQ(result, LoginPoll::Confirmed) << c.what;
        // Taken once, it is gone.
        const std::string after = sites.new_ticket(Site::Creator, t0 + 11s, random);
        EXPECT_EQ(keep_polling(after, t0 + 11s, t0 + 20s), LoginPoll::Waiting) << c.what;
    }
}

TEST_F(LoginScanTest, AScanOnePageTookStaysTakenWhenAnotherPageCloses) {
    const std::string taker = sites.new_ticket(Site::Creator, t0, random);
    const std::string closing = sites.new_ticket(Site::Creator, t0, random);
    // Both tickets count although neither page has polled yet: a new ticket is waiting from its
    // creation.
    EXPECT_EQ(sites.scan(t0 + 100ms), 2);
    EXPECT_EQ(sites.poll(taker, Site::Creator, t0 + 300ms), LoginPoll::Confirmed);
    const std::string later = sites.new_ticket(Site::Creator, t0 + 5s, random);
    // `closing` never collected its share, but `taker` did, and that is enough to keep the scan
    // from moving on to `later`.
    EXPECT_EQ(keep_polling(later, t0 + 5s, t0 + 15s), LoginPoll::Waiting);
    EXPECT_FALSE(sites.scan_held);

    // A page from before a reset asks with its old ticket and waits again.
    SiteState reset;
    // This state never issued the ticket, yet polling with it registers the page as waiting, so
    // the scan that follows counts 1.
    EXPECT_EQ(reset.poll(closing, Site::Creator, t0 + 20s), LoginPoll::Waiting);
    EXPECT_EQ(reset.scan(t0 + 20s), 1);
    EXPECT_EQ(reset.poll(closing, Site::Creator, t0 + 20300ms), LoginPoll::Confirmed);
}

}  // namespace
}  // namespace pelivo::sim
