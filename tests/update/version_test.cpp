#include "update/version.h"

#include <gtest/gtest.h>

namespace pelivo::update {
namespace {

TEST(VersionGt, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"1.2.10", "1.2.9", true},  // numbers, not text
        {"1.2.9", "1.2.10", false},
        {"2", "1.9.9", true},         // missing pieces are 0
        {"1.2.0.5", "1.2.0", false},  // only three pieces count
        {"1.3.0-beta", "1.3.0", false},
        {"1.3.0", "1.3.0-beta", false},
        {"1.3.0-beta", "1.2.9", true},
        {"v1.3.0", "1.2.0", false},  // "v1" is not a number: 0.3.0
        {"v1.3.0", "0.2.9", true},
        {"1.2.0", "1.2.0", false},
        {"01.02.00", "1.2.0", false},
        {"1..2", "1.0.1", true},                     // an empty piece is 0
        {"1.99999999999999999999999", "1.9", true},  // longer than any machine number
        {"", "0", false},
        {"0.0.1", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_version_gt(c.a, c.b), c.newer) << c.a << " > " << c.b;
    }
}

}  // namespace
}  // namespace pelivo::update
