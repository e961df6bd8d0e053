// The event XML reader of the EVTX replay and the compact form its fields
// cross the pipe in.
#include <gtest/gtest.h>

#include "tools/replay/EventXml.h"

namespace quorvel::replay::test {
namespace {

std::string Fields(const std::vector<EventField>& fields) {
    std::string text;
    for (const EventField& field : fields) text += field.Name + "=" + field.Value + "|";
    return text;
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct XmlCase {
    const char* Name;
    std::string Xml;
    bool Ok;
    std::string Expected;  // Fields() of what is read
};

void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.Name; }

class EventXml : public ::testing::TestWithParam<XmlCase> {};

TEST_P(EventXml, ReadsTheFieldsAsTheXmlTreeHoldsThem) {
    std::vector<EventField> fields;
    EXPECT_EQ(ReadEventXml(GetParam().Xml, &fields), GetParam().Ok);
    if (GetParam().Ok) EXPECT_EQ(Fields(fields), GetParam().Expected);
}

const std::string kHead =
    "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">\n"
    "  <System>\n    <Provider Name=\"Sysmon\"/>\n    <EventID Qualifiers=\"\">13</EventID>\n"
    "    <Channel>Microsoft-Windows-Sysmon/Operational</Channel>\n  </System>\n";
const std::string kSystem = "EventID=13|Channel=Microsoft-Windows-Sysmon/Operational|";

INSTANTIATE_TEST_SUITE_P(
    Cases, EventXml,
    ::testing::Values(
        XmlCase{"DataByName",
                "<?xml version=\"1.0\"?>\n" + kHead +
                    "  <EventData>\n    <Data Name=\"UtcTime\">2020-10-23 21:57:29.192</Data>\n"
                    "    <Data Name='Details'/>\n    <Data>unnamed</Data>\n"
                    "    <Data Name=\"Image\"></Data>\n  </EventData>\n</Event>\n",
                true, kSystem + "UtcTime=2020-10-23 21:57:29.192|Details=|Image=|"},
        // References, CDATA and comments as the tree reads them; literal
        // line ends read as LF, a referenced CR stays.
        XmlCase{"TextForms",
                kHead + "<EventData><Data Name=\"a&amp;b\">&lt;&#x41;&#66;&gt;&quot;&apos;&#x20AC;"
                        "</Data><Data Name=\"c\"><![CDATA[<x>&amp;]]><!-- no --></Data>"
                        "<Data Name=\"d\">one\r\ntwo\rthree&#13;</Data>"
                        "<Data Name=\"e\n\tf\">x</Data></EventData></Event>",
                true, kSystem + "a&b=<AB>\"'\xE2\x82\xAC|c=<x>&amp;|d=one\ntwo\nthree\r|e  f=x|"},
        // Deeper text belongs to its ancestors; prefixes are not names.
        XmlCase{"NestedAndPrefixed",
                "<e:Event xmlns:e=\"urn:x\"><e:System><e:Channel>C<b>h</b></e:Channel>"
                "</e:System><UserData><Data Name=\"x\">no</Data></UserData></e:Event>",
                true, "Channel=Ch|"},
        XmlCase{"NotAnEvent", "<Record><System/></Record>", false, ""},
        XmlCase{"Unclosed", kHead + "<EventData><Data Name=\"a\">x</Data>", false, ""},
        XmlCase{"Mismatched", "<Event><System></Event></System>", false, ""},
        XmlCase{"UnknownEntity", "<Event>&nbsp;</Event>", false, ""},
        XmlCase{"BadCharacter", "<Event>&#0;</Event>", false, ""},
        XmlCase{"TwoRoots", "<Event/><Event/>", false, ""},
        XmlCase{"TextAfter", "<Event/>tail", false, ""},
        XmlCase{"Doctype", "<!DOCTYPE Event><Event/>", false, ""},
        XmlCase{"AttributeWithoutQuotes", "<Event a=1/>", false, ""},
        XmlCase{"TooDeep", "<Event>" + Repeat("<a>", 300) + Repeat("</a>", 300) + "</Event>", false,
                ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(EventFields, CrossThePipeWholeAndRefuseDamage) {
    const std::vector<EventField> fields = {
        {"Channel", "x"}, {"", ""}, {"Data", std::string(3, '\0')}};
    std::string message;
    EncodeEventFields(true, fields, &message);
    bool ok = false;
    std::vector<EventField> back;
    ASSERT_TRUE(DecodeEventFields(message, &ok, &back));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Fields(back), Fields(fields));

    EncodeEventFields(false, fields, &message);
    ASSERT_TRUE(DecodeEventFields(message, &ok, &back));
    EXPECT_FALSE(ok);

    EncodeEventFields(true, fields, &message);
    for (size_t cut = 0; cut < message.size(); ++cut) {
        EXPECT_FALSE(DecodeEventFields(message.substr(0, cut), &ok, &back)) << cut;
    }
    EXPECT_FALSE(DecodeEventFields(message + "x", &ok, &back));
    std::string huge = message.substr(0, 1) + std::string("\xFF\xFF\xFF\xFF", 4);
    EXPECT_FALSE(DecodeEventFields(huge, &ok, &back));
}

}  // namespace
}  // namespace quorvel::replay::test
