// The process list: what a client reads of the running processes when it
// starts, with the creation time the kernel stamped on each.
#include <map>

#include "sim/processes/ProcessTestSupport.h"

namespace quorvel::simtest {
namespace {

TEST_F(ProcessManagerTest, TheListHoldsTheRunningProcessesWithTheirCreationTimes) {
    sim::ClockUseVirtual(sim::kDefaultSystemTime);
    const LONGLONG boot = sim::ClockNow();
    sim::ClockAdvanceSeconds(5);
    const ULONG shell = sim::ps::CreateProcess(4, kExplorer, 800);
    sim::ClockAdvanceMs(250);
    const ULONG editor = sim::ps::CreateProcess(shell, kNotepad, 1000);
    const ULONG gone = sim::ps::CreateProcess(shell, kNotepad, 1004);
    ASSERT_EQ(sim::ps::ExitProcess(gone), STATUS_SUCCESS);

    std::map<ULONG, sim::ps::ProcessListEntry> byId;
    for (const auto& p : sim::ps::ListProcesses()) byId.emplace(p.ProcessId, p);
    ASSERT_EQ(byId.size(), 3u);  // System, explorer, notepad; not the ended one
    EXPECT_EQ(byId.at(4).ImageFileName, u"");
    EXPECT_LE(byId.at(4).CreateTime, byId.at(shell).CreateTime);  // the oldest
    EXPECT_EQ(byId.at(shell).ParentId, 4u);
    EXPECT_EQ(byId.at(shell).ImageFileName, kExplorer);
    EXPECT_EQ(byId.at(shell).CreateTime, boot + 5 * sim::kTicksPerSecond);
    EXPECT_EQ(byId.at(editor).ParentId, shell);
    EXPECT_EQ(byId.at(editor).CreateTime,
              boot + 5 * sim::kTicksPerSecond + 250 * sim::kTicksPerMillisecond);

    // A renamed process is listed by its name now; a reused id by its new
    // creation time.
    ASSERT_EQ(sim::ps::SetImageFileName(editor, u"\\Device\\x.exe"), STATUS_SUCCESS);
    sim::ClockAdvanceSeconds(1);
    ASSERT_EQ(sim::ps::CreateProcess(shell, kNotepad, 1004), 1004u);
    byId.clear();
    for (const auto& p : sim::ps::ListProcesses()) byId.emplace(p.ProcessId, p);
    EXPECT_EQ(byId.at(editor).ImageFileName, u"\\Device\\x.exe");
    EXPECT_EQ(byId.at(1004).CreateTime,
              boot + 6 * sim::kTicksPerSecond + 250 * sim::kTicksPerMillisecond);
}

}  // namespace
}  // namespace quorvel::simtest
