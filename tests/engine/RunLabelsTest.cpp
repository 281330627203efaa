// The labels a run is given on the command line: what is taken, in order, and what is refused.
#include "RunLabels.h"

#include <gtest/gtest.h>

namespace {

TEST(RunLabels, TakesKeyValueInOrderAndRefusesTheRest) {
    TRunLabels labels;
    std::string why;
    // The key ends at the first '=', so "note=a=b" has the value "a=b"; an empty value is taken
    // too.
    for (const char *good :
         {"firmware=2.3.1-rc2", "serial=PEL0042", "_rig=", "note=a=b", "site=Zürich lab 3"})
        EXPECT_TRUE(ParseRunLabel(good, labels, why)) << good << ": " << why;
    const TRunLabels want = {{"firmware", "2.3.1-rc2"},
                             {"serial", "PEL0042"},
                             {"_rig", ""},
                             {"note", "a=b"},
                             {"site", "Zürich lab 3"}};
    EXPECT_EQ(labels, want);

    const std::string longValue(MaxLabelValue + 1, 'x');
    // Both strings are one character over their limit.
    const std::string longKey(MaxLabelKey + 1, 'k');
    // "serial" is refused because the loop above already took that key, so these cases depend on
    // its labels. "\xC3(" is broken UTF-8, and "\xC2\x85" is valid UTF-8 for a control character.
    const std::string refused[] = {"firmware",       "=x",           "9lives=1",  "a-b=1",
                                   "__name=1",       "version=2",    "devices=1", "serial=again",
                                   "tab=a\tb",       "nl=a\nb",      "bad=\xC3(", "c1=\xC2\x85",
                                   "k=" + longValue, longKey + "=v", "key word=1"};
    for (const std::string &bad : refused) {
        // Cleared so that a reason left by the previous case cannot pass for this one's.
        why.clear();
        EXPECT_FALSE(ParseRunLabel(bad, labels, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    EXPECT_EQ(labels, want); // nothing refused was taken
}

} // namespace
