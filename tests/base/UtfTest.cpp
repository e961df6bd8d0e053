// The base's conversions under both policies: well-formed text the same
// either way, ill-formed input cut short (Strict) or patched with U+FFFD
// (Lossy), one replacement per offending unit or byte.
#include <gtest/gtest.h>

#include "base/Utf.h"

namespace quorvel::base {
namespace {

struct Utf8Case {
    const char* Name;
    std::string Input;
    bool WellFormed;
    std::u16string Strict;  // what comes before the fault
    std::u16string Lossy;
};

TEST(Utf, Utf8ToUtf16UnderBothPolicies) {
    const Utf8Case cases[] = {
        {"ASCII", "Run", true, u"Run", u"Run"},
        {"empty", "", true, u"", u""},
        {"NUL kept", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3),
         std::u16string(u"a\0b", 3)},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
         u"\u00e9\u20ac\U0001F600", u"\u00e9\u20ac\U0001F600"},
        {"largest code point", "\xf4\x8f\xbf\xbf", true, u"\U0010FFFF", u"\U0010FFFF"},
        {"overlong two bytes", "a\xc0\xaf", false, u"a", u"a\uFFFD\uFFFD"},
        {"overlong three bytes", "a\xe0\x80\xaf", false, u"a", u"a\uFFFD\uFFFD\uFFFD"},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false, u"", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "x\xed\xa0\x80y", false, u"x", u"x\uFFFD\uFFFD\uFFFDy"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false, u"", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead byte F5", "\xf5\x80", false, u"", u"\uFFFD\uFFFD"},
        {"stray continuation", "ab\x80", false, u"ab", u"ab\uFFFD"},
        {"cut sequence at the end", "ok\xe2\x82", false, u"ok", u"ok\uFFFD\uFFFD"},
        {"lead without its continuation", "\xc3z", false, u"", u"\uFFFDz"},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::u16string strict = u"stale";
        EXPECT_EQ(Utf8ToUtf16(c.Input, UtfPolicy::Strict, &strict), c.WellFormed);
        EXPECT_EQ(strict, c.Strict);
        std::u16string lossy = u"stale";
        EXPECT_EQ(Utf8ToUtf16(c.Input, UtfPolicy::Lossy, &lossy), c.WellFormed);
        EXPECT_EQ(lossy, c.Lossy);
        EXPECT_EQ(Utf8ToUtf16Lossy(c.Input), c.Lossy);
    }
}

struct Utf16Case {
    const char* Name;
    std::u16string Input;
    bool WellFormed;
    std::string Strict;
    std::string Lossy;
};

TEST(Utf, Utf16ToUtf8UnderBothPolicies) {
    const Utf16Case cases[] = {
        {"ASCII", u"Key", true, "Key", "Key"},
        {"NUL kept", std::u16string(u"a\0", 2), true, std::string("a\0", 2), std::string("a\0", 2)},
        {"BMP", u"\u00e9\u0416\u20ac", true, "\xc3\xa9\xd0\x96\xe2\x82\xac",
         "\xc3\xa9\xd0\x96\xe2\x82\xac"},
        {"surrogate pair", u"\U0001F600", true, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone high surrogate", u"a\xD800", false, "a", "a\xef\xbf\xbd"},
        {"lone low surrogate", u"\xDC00z", false, "", "\xef\xbf\xbdz"},
        {"high then high", u"\xD800\xD83D\xDE00", false, "", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"pair reversed", u"\xDE00\xD83D", false, "", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Utf16Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string strict = "stale";
        EXPECT_EQ(Utf16ToUtf8(c.Input, UtfPolicy::Strict, &strict), c.WellFormed);
        EXPECT_EQ(strict, c.Strict);
        std::string lossy = "stale";
        EXPECT_EQ(Utf16ToUtf8(c.Input, UtfPolicy::Lossy, &lossy), c.WellFormed);
        EXPECT_EQ(lossy, c.Lossy);
        EXPECT_EQ(Utf16ToUtf8Lossy(c.Input), c.Lossy);
        EXPECT_EQ(IsWellFormedUtf16(c.Input), c.WellFormed);
    }
}

TEST(Utf, WellFormedTextSurvivesTheRoundTrip) {
    const std::u16string text = u"\\REGISTRY\\USER\\\u0391\u03c9\u0436\U0001F600\u00ff";
    std::string utf8;
    ASSERT_TRUE(Utf16ToUtf8(text, UtfPolicy::Strict, &utf8));
    std::u16string back;
    ASSERT_TRUE(Utf8ToUtf16(utf8, UtfPolicy::Strict, &back));
    EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace quorvel::base
