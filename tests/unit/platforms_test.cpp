/*
 * Checks the catalogue of publishing platforms, the page addresses built on their origins, and the
 * functions that tell login, profile, note and publish pages apart by address. Development builds
 * can take the origins from environment variables, while packaged builds use the public sites. A
 * change to the variables or to the packaged flag is followed by reset_origins_for_testing(), and
 * the tests begin with such a reset, directly or through SimOrigins, so that none depends on the
 * one before it.
 */
#include "state/platforms.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/flavour.h"
#include "common/test_env.h"
#include "state/paths.h"

namespace pelivo::state {
namespace {

// Sets the origin overrides for one test and restores the defaults after.
class SimOrigins {
  public:
    SimOrigins() {
        // This origin alone ends in a slash. The test expects it without one, so that adding
        // "/new/note-manager" does not produce a double slash.
        testing::set_env("PELIVO_XHS_CREATOR_ORIGIN", "http://creator.sim.localhost:8123/");
        testing::set_env("PELIVO_XHS_SITE_ORIGIN", "http://www.sim.localhost:8123");
        testing::set_env("PELIVO_XHS_DOMAIN", "sim.localhost");
        testing::set_env("PELIVO_XHS_DOMAIN_LABEL", "sim");
        testing::set_env("PELIVO_DOUYIN_CREATOR_ORIGIN", "http://douyin.sim.localhost:8123");
        testing::set_env("PELIVO_CHANNELS_ORIGIN", "http://channels.sim.localhost:8123");
        // Comes after the last variable is set, so that the origins are worked out from the
        // complete set.
        reset_origins_for_testing();
    }
    // Also drops the packaged flag, which the test may have set, and resets last so that the next
    // test sees the defaults. As a destructor it runs even when a failed assertion leaves the test
    // early.
    ~SimOrigins() {
        for (const char* name : {"PELIVO_XHS_CREATOR_ORIGIN", "PELIVO_XHS_SITE_ORIGIN",
                                 "PELIVO_XHS_DOMAIN", "PELIVO_XHS_DOMAIN_LABEL",
                                 "PELIVO_DOUYIN_CREATOR_ORIGIN", "PELIVO_CHANNELS_ORIGIN"}) {
            testing::unset_env(name);
        }
        common::set_packaged_for_testing(std::nullopt);
        reset_origins_for_testing();
    }
};

TEST(Platforms, CatalogueOnThePublicSites) {
    reset_origins_for_testing();
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(PLATFORMS().size(), 3u);
    EXPECT_EQ(PLATFORMS()[0].key, "xhs");
    EXPECT_EQ(PLATFORMS()[0].login_url, "https://creator.xiaohongshu.com/login");
    EXPECT_EQ(PLATFORMS()[0].publish_url,
              "https://creator.xiaohongshu.com/publish/publish?from=menu&target=image");
    EXPECT_EQ(platform_or_xhs("douyin").login_url,
              "https://creator.douyin.com/creator-micro/content/upload");
    EXPECT_EQ(platform_or_xhs("douyin").publish_url, platform_or_xhs("douyin").login_url);
    EXPECT_EQ(platform_or_xhs("wechat").publish_url,
              "https://channels.weixin.qq.com/platform/post/create");
    // An unknown key falls back to the xhs entry, but its display name is the key itself, so the
    // user does not see it under another platform's name.
    EXPECT_EQ(platform_or_xhs("kuaishou").key, "xhs");
    EXPECT_EQ(platform_display_name("wechat"), "视频号");
    EXPECT_EQ(platform_display_name("kuaishou"), "kuaishou");
    EXPECT_EQ(normalize_platform_key(""), "xhs");
    // The origins must lie under the domain, and the domain begin with its label.
    EXPECT_NE(XHS_CREATOR_ORIGIN().find(XHS_DOMAIN()), std::string::npos);
    EXPECT_NE(XHS_SITE_ORIGIN().find(XHS_DOMAIN()), std::string::npos);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(XHS_DOMAIN().rfind(XHS_DOMAIN_LABEL(), 0), 0u);
}

TEST(Platforms, DevelopmentBuildsReadOverridesPackagedBuildsIgnoreThem) {
    SimOrigins sim;
    EXPECT_EQ(XHS_CREATOR_ORIGIN(), "http://creator.sim.localhost:8123");
    EXPECT_EQ(xhs_note_manager_url(), "http://creator.sim.localhost:8123/new/note-manager");
    EXPECT_EQ(xhs_site_referer(), "http://www.sim.localhost:8123/");
    EXPECT_EQ(xhs_note_url("abc1"), "http://www.sim.localhost:8123/explore/abc1");
    EXPECT_EQ(platform_or_xhs("wechat").login_url,
              "http://channels.sim.localhost:8123/platform/post/create");

    // The variables are still set at this point. The flag alone has to bring the public addresses
    // back.
    common::set_packaged_for_testing(true);
    reset_origins_for_testing();
    EXPECT_EQ(XHS_CREATOR_ORIGIN(), "https://creator.xiaohongshu.com");
    EXPECT_EQ(XHS_DOMAIN_LABEL(), "xiaohongshu");
}

TEST(Platforms, AddressTests) {
    reset_origins_for_testing();
    const std::string site = "https://www.xiaohongshu.com";
    const std::string publish =
        "https://creator.xiaohongshu.com/publish/publish?from=menu&target=image";

    // Both the site's domain and the profile path are needed; either one alone is refused below.
    EXPECT_TRUE(is_competitor_profile_url(site + "/user/profile/5f00"));
    EXPECT_FALSE(is_competitor_profile_url(site + "/explore/5f00"));
    EXPECT_FALSE(is_competitor_profile_url("https://www.example.com/user/profile/5f00"));
    EXPECT_FALSE(is_competitor_profile_url(""));

    EXPECT_TRUE(is_note_link(site + "/explore/66aa"));
    EXPECT_TRUE(is_note_link(site + "/discovery/item/66aa"));
    // "note" alone counts...
    EXPECT_TRUE(is_note_link("https://creator.xiaohongshu.com/publish/note/66aa"));
    // ...but the note manager lists notes and is none of them, whatever follows its path.
    EXPECT_FALSE(is_note_link("https://creator.xiaohongshu.com/new/note-manager"));
    EXPECT_FALSE(is_note_link("https://creator.xiaohongshu.com/new/note-manager?source=publish"));
    EXPECT_FALSE(is_note_link("https://example.com/explore/66aa"));
    // Unlike is_note_link, this one does not require the site's domain: the host "x" is enough if
    // the path fits.
    EXPECT_TRUE(is_replay_note_url("https://x/discovery/item/1"));
    EXPECT_FALSE(is_replay_note_url("https://x/publish/success"));
    EXPECT_TRUE(is_note_manager_candidate("/explore/1"));
    EXPECT_FALSE(is_note_manager_candidate("/notes"));

    // The id ends at the query and keeps its letter case. An empty id, or a note under
    // /discovery/item/, gives nothing.
    EXPECT_EQ(note_id_from_profile_link("/explore/66aBc9?xsec=1"), "66aBc9");
    EXPECT_EQ(note_id_from_profile_link(site + "/explore/"), std::nullopt);
    EXPECT_EQ(note_id_from_profile_link("/discovery/item/1"), std::nullopt);

    EXPECT_TRUE(is_xhs_cookie_domain(".xiaohongshu.com"));
    EXPECT_FALSE(is_xhs_cookie_domain(".douyin.com"));

    EXPECT_FALSE(login_finished("https://creator.xiaohongshu.com/Login?x=1"));  // lower-cased
    EXPECT_TRUE(login_finished("https://creator.xiaohongshu.com/new/home"));
    EXPECT_TRUE(publish_login_expired_on_open("https://creator.xiaohongshu.com/login?redirect=x"));
    // The word "login" further down the path does not count as the login page.
    EXPECT_FALSE(
        publish_login_expired_on_open("https://creator.xiaohongshu.com/publish/login-hint"));
    // This address is the publish page but lacks target=image, so the image form still has to be
    // opened.
    EXPECT_TRUE(
        needs_image_publish_page("https://creator.xiaohongshu.com/publish/publish?from=menu"));
    EXPECT_FALSE(needs_image_publish_page(publish));
    EXPECT_TRUE(login_expired("https://creator.xiaohongshu.com/login"));
    EXPECT_FALSE(login_expired("https://creator.xiaohongshu.com/LOGIN"));  // case-sensitive
    EXPECT_TRUE(left_publish_page("https://creator.xiaohongshu.com/new/note-manager", publish));
    // An added parameter does not count as leaving; the address still begins with the publish
    // page's own.
    EXPECT_FALSE(left_publish_page(publish + "&x=1", publish));
    EXPECT_TRUE(competitor_login_expired(site + "/login"));
    // Here "login" stands only in the query, which does not make a profile page a login page.
    EXPECT_FALSE(competitor_login_expired(site + "/user/profile/1?login=1"));

    // Only a leading double slash gets "https:" put before it; a path with a single slash is
    // returned unchanged.
    EXPECT_EQ(complete_protocol_relative("//ci.xiaohongshu.com/a.jpg"),
              "https://ci.xiaohongshu.com/a.jpg");
    EXPECT_EQ(complete_protocol_relative("/a.jpg"), "/a.jpg");
}

}  // namespace
}  // namespace pelivo::state
