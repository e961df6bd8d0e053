// One fold for registry and object names (the configuration manager's), and
// the ASCII-only comparison for words that are not names.
#include <gtest/gtest.h>

#include "base/CaseFold.h"

namespace quorvel::base {
namespace {

TEST(CaseFold, FoldsEachScriptToUpperCase) {
    struct Case {
        const char* Name;
        char16_t Unit;
        char16_t Folded;
    };
    const Case cases[] = {
        {"ASCII lower", u'a', u'A'},
        {"ASCII z", u'z', u'Z'},
        {"ASCII upper stays", u'Q', u'Q'},
        {"ASCII backslash stays", u'\\', u'\\'},
        {"Latin-1 e acute", u'\u00e9', u'\u00c9'},
        {"Latin-1 thorn", u'\u00fe', u'\u00de'},
        {"Latin-1 division sign stays", u'\u00f7', u'\u00f7'},
        {"Latin-1 sharp s stays", u'\u00df', u'\u00df'},
        {"y diaeresis leaves Latin-1", u'\u00ff', u'\u0178'},
        {"Greek alpha", u'\u03b1', u'\u0391'},
        {"Greek omega", u'\u03c9', u'\u03a9'},
        {"Greek final sigma stays", u'\u03c2', u'\u03c2'},
        {"Greek capital stays", u'\u0394', u'\u0394'},
        {"Cyrillic a", u'\u0430', u'\u0410'},
        {"Cyrillic ya", u'\u044f', u'\u042f'},
        {"Cyrillic io", u'\u0451', u'\u0401'},
        {"Cyrillic dzhe", u'\u045f', u'\u040f'},
        {"CJK stays", u'\u4e2d', u'\u4e2d'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FoldCase(c.Unit), c.Folded);
        EXPECT_EQ(FoldCase(c.Folded), c.Folded) << "folding twice changes nothing";
    }
}

// A string folds as its units fold one by one, whatever mix of scripts
// and wherever a unit stands in it.
TEST(CaseFold, AStringFoldsUnitByUnit) {
    std::u16string every;
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) every.push_back(static_cast<char16_t>(unit));
    for (size_t offset = 0; offset < 5; ++offset) {
        const std::u16string text = u"abc" + every.substr(offset) + u"xyz" + every.substr(0, 300);
        const std::u16string folded = FoldCase(text);
        ASSERT_EQ(folded.size(), text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            ASSERT_EQ(folded[i], FoldCase(text[i])) << "offset " << offset << " unit " << i;
        }
    }
    EXPECT_EQ(FoldCase(u"\\registry\\machine\\Software\\`az{@AZ["),
              u"\\REGISTRY\\MACHINE\\SOFTWARE\\`AZ{@AZ[");
}

TEST(CaseFold, NamesCompareAcrossCases) {
    struct Case {
        std::u16string A;
        std::u16string B;
        bool Equal;
    };
    const Case cases[] = {
        {u"Software\\Run", u"SOFTWARE\\run", true},
        {u"Caf\u00e9", u"CAF\u00c9", true},
        {u"\u03a9\u03bc\u03ad\u03b3\u03b1", u"\u03c9\u039c\u03ad\u0393\u0391", true},
        {u"\u041a\u043b\u044e\u0447", u"\u043a\u041b\u042e\u0427", true},
        {u"Key", u"Keys", false},
        {u"e\u0301", u"\u00e9", false},  // no normalisation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EqualsIgnoreCase(c.A, c.B), c.Equal);
        EXPECT_EQ(FoldCase(c.A) == FoldCase(c.B), c.Equal);
    }
    EXPECT_TRUE(StartsWithIgnoreCase(u"\\registry\\machine\\x", u"\\REGISTRY\\MACHINE"));
    EXPECT_FALSE(StartsWithIgnoreCase(u"\\REG", u"\\REGISTRY"));
}

TEST(CaseFold, AsciiComparisonLeavesOtherBytesAlone) {
    EXPECT_TRUE(EqualsIgnoreAsciiCase("JsonL", "jsonl"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase("jsonl", "json"));
    // UTF-8 bytes of e acute and E acute differ, and stay different.
    EXPECT_FALSE(EqualsIgnoreAsciiCase("caf\xc3\xa9", "CAF\xc3\x89"));
    // '@' and '`' sit next to the letters but are not letters.
    EXPECT_FALSE(EqualsIgnoreAsciiCase("@", "`"));
    EXPECT_TRUE(StartsWithIgnoreAsciiCase("0X1F", "0x"));
    EXPECT_FALSE(StartsWithIgnoreAsciiCase("0", "0x"));
    EXPECT_TRUE(EndsWithIgnoreAsciiCase("log.EVTX", ".evtx"));
    EXPECT_FALSE(EndsWithIgnoreAsciiCase("evtx", ".evtx"));
}

}  // namespace
}  // namespace quorvel::base
