// The process tree from what the join knows: children under the instance
// that started them (never under a later holder of the parent's id), by
// start; an unknown parent is one node its children share.
#include <gtest/gtest.h>

#include <sstream>

#include "client/ProcessTree.h"

namespace quorvel::client {
namespace {

TimeStamp TreeTime(int second) {
    return TimeStamp{2026, 3, 1, 13, 0, static_cast<int16_t>(second), 0, 0};
}

Event Process(bool start, uint32_t pid, uint32_t parent, int second, const std::u16string& image) {
    Event e;
    e.Source = EventSource::Process;
    e.Create = start ? 1 : 0;
    e.ProcessId = pid;
    e.ParentId = parent;
    e.RecordTime = TreeTime(second);
    e.RawPath = image;
    for (char16_t c : image) e.Path.push_back(static_cast<char>(c));
    return e;
}

TEST(ProcessTree, ChildrenSitUnderTheInstanceThatStartedThem) {
    ProcessJoin join;
    join.AddListed({{500, 4, u"shell.exe", TreeTime(0)}, {4, 0, u"", TreeTime(0)}});
    for (Event e : {Process(true, 1000, 500, 2, u"b.exe"), Process(true, 900, 500, 1, u"a.exe"),
                    Process(false, 500, 4, 3, u"shell.exe"), Process(true, 500, 4, 4, u"other.exe"),
                    Process(true, 1100, 500, 5, u"c.exe"),
                    // Two children of a parent never seen: one node for it.
                    Process(true, 1200, 700, 6, u"d.exe"), Process(true, 1204, 700, 7, u"e.exe")}) {
        join.Annotate(e);
    }
    const ProcessTree tree = BuildProcessTree(join.Instances());
    const nlohmann::ordered_json j = TreeJson(tree);
    ASSERT_EQ(j["source"], "tree");
    // Roots by start: System (listed, the shell's parent), the unknown
    // parent (seen at 6).
    const auto& roots = j["processes"];
    ASSERT_EQ(roots.size(), 2u) << j.dump(1);
    EXPECT_EQ(roots[0]["image"], "System");
    const auto& shell = roots[0]["children"][0];
    EXPECT_EQ(shell["image"], "shell.exe");
    EXPECT_EQ(shell["exit"], "2026-03-01T13:00:03.000");
    ASSERT_EQ(shell["children"].size(), 2u);  // a and b, by start; not c
    EXPECT_EQ(shell["children"][0]["image"], "a.exe");
    EXPECT_EQ(shell["children"][1]["image"], "b.exe");
    // c's parent id 500 was "other.exe" by then, a child of System.
    const auto& other = roots[0]["children"][1];
    EXPECT_EQ(other["image"], "other.exe");
    ASSERT_EQ(other["children"].size(), 1u);
    EXPECT_EQ(other["children"][0]["image"], "c.exe");
    const auto& unknown = roots[1];
    EXPECT_EQ(unknown["pid"], 700);
    EXPECT_EQ(unknown["origin"], "unseen");
    EXPECT_TRUE(unknown["image"].is_null());
    EXPECT_TRUE(unknown["start"].is_null());
    EXPECT_EQ(unknown["children"].size(), 2u);

    std::ostringstream table;
    WriteTreeTable(table, tree);
    const std::string text = table.str();
    EXPECT_NE(text.find("2026-03-01T13:00:00.000 (running)"), std::string::npos) << text;
    EXPECT_NE(text.find("? (seen 2026-03-01T13:00:06.000)"), std::string::npos) << text;
    // The image indented two blanks a level: a.exe under System and the shell.
    const size_t image = text.find("IMAGE");
    const size_t line = text.rfind('\n', text.find("a.exe")) + 1;
    EXPECT_EQ(text.find("a.exe") - line, image + 4) << text;
    EXPECT_NE(text.find("  ?\n"), std::string::npos) << text;  // the unknown image
}

// A start of an id the client holds running: the earlier process ended
// by then, though its exit record never came.
TEST(ProcessTree, AnExitWithoutItsRecordIsInferredFromTheNextStart) {
    ProcessJoin join;
    for (Event e : {Process(true, 1300, 0, 1, u"a.exe"), Process(true, 1300, 0, 5, u"b.exe"),
                    Process(false, 1300, 0, 6, u"b.exe")}) {
        join.Annotate(e);
    }
    const auto j = TreeJson(BuildProcessTree(join.Instances()));
    ASSERT_EQ(j["processes"].size(), 2u) << j.dump(1);
    EXPECT_EQ(j["processes"][0]["image"], "a.exe");
    EXPECT_EQ(j["processes"][0]["exit"], "2026-03-01T13:00:05.000");
    EXPECT_EQ(j["processes"][0]["exit_inferred"], true);
    EXPECT_EQ(j["processes"][1]["exit"], "2026-03-01T13:00:06.000");
    EXPECT_EQ(j["processes"][1]["exit_inferred"], false);
    std::ostringstream table;
    WriteTreeTable(table, BuildProcessTree(join.Instances()));
    EXPECT_NE(table.str().find("by 2026-03-01T13:00:05.000"), std::string::npos) << table.str();
}

}  // namespace
}  // namespace quorvel::client
