// The record as the client receives it: fields at their wire offsets, the
// image path cut to 511 characters in the first half of its area, and every
// byte no field sets zero; the debug line cut to the 512 bytes DbgPrint sends.
#include "ProcessMonitorTest.h"

namespace quorvel::test {
namespace {

template <typename T>
T At(const unsigned char* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

class RecordTest : public ProcessMonitorTest {};

TEST_F(RecordTest, FieldsAtTheirWireOffsets) {
    // One hour east of UTC: the record carries local time.
    sim::SetTimeZoneBias(-3600 * sim::kTicksPerSecond);
    sim::ClockAdvanceMs(1234);
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad, 0x1234 * 4);
    ASSERT_EQ(child, 0x1234u * 4);

    ASSERT_EQ(Poll(buffer_, PROCESS_EVENT_SIZE).Information, PROCESS_EVENT_SIZE);
    const unsigned char* raw = buffer_;
    // 2026-03-01 12:00:01.234 UTC is 13:00:01.234 local, a Sunday.
    const SHORT time[8] = {2026, 3, 1, 13, 0, 1, 234, 0};
    for (int field = 0; field < 8; ++field) {
        EXPECT_EQ(At<SHORT>(raw, 2 * field), time[field]) << "time field " << field;
    }
    EXPECT_EQ(At<ULONG>(raw, 16), sim::ps::kSystemProcessId);
    EXPECT_EQ(At<ULONG>(raw, 20), 0x1234u * 4);
    EXPECT_EQ(raw[24], 1);
    for (size_t i = 25; i < 32; ++i) EXPECT_EQ(raw[i], 0) << "reserved byte " << i;
    for (size_t i = 0; i < kNotepad.size(); ++i) {
        EXPECT_EQ(At<WCHAR>(raw, 32 + 2 * i), kNotepad[i]) << "path unit " << i;
    }
    for (size_t i = 32 + 2 * kNotepad.size(); i < PROCESS_EVENT_SIZE; ++i) {
        ASSERT_EQ(raw[i], 0) << "byte " << i << " behind the path";
    }
}

TEST_F(RecordTest, CreateFlagIsOneForAStartAndZeroForAnExit) {
    const ULONG parent = sim::ps::CreateProcess(sim::ps::kSystemProcessId, u"\\Device\\P.exe");
    const ULONG child = sim::ps::CreateProcess(parent, kNotepad);
    ASSERT_EQ(sim::ps::ExitProcess(child), STATUS_SUCCESS);

    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 3u);
    const ProcessEvent& start = records[1];
    const ProcessEvent& exit = records[2];
    EXPECT_EQ(start.Create, 1);
    EXPECT_EQ(exit.Create, 0);
    for (const ProcessEvent* record : {&start, &exit}) {
        EXPECT_EQ(record->ParentId, parent);
        EXPECT_EQ(record->ProcessId, child);
        // The exit is looked up while the process still exists.
        EXPECT_EQ(ImagePathOf(*record), kNotepad);
        EXPECT_EQ(record->Reserved1[0] | record->Reserved1[1] | record->Reserved1[2], 0);
        EXPECT_EQ(record->Reserved2, 0u);
    }
}

struct PathCase {
    size_t Characters;  // of the process's image name
    size_t Delivered;   // characters the record carries
    size_t Printed;     // characters the debug line carries
    bool LineFeedCut;   // the line lost its line feed to the 512-byte cut
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.Characters << " characters"; }

class RecordPathTest : public RecordTest, public ::testing::WithParamInterface<PathCase> {};

// "QuorvelProcessMonitor: 1 4=>1000:" is 33 bytes: 479 characters of the path
// fill the 512 bytes one DbgPrint call sends.
constexpr ULONG kChild = 1000;
constexpr ULONG kNext = 1004;

TEST_P(RecordPathTest, PathIsCutToItsAreaAndZeroBehind) {
    const PathCase c = GetParam();
    const std::u16string path = ImagePathOfLength(c.Characters);
    ASSERT_EQ(path.size(), c.Characters);
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, path, kChild);
    ASSERT_EQ(child, kChild);

    ASSERT_EQ(Poll(buffer_, PROCESS_EVENT_SIZE).Information, PROCESS_EVENT_SIZE);
    const ProcessEvent record = RecordFromBytes(buffer_);
    EXPECT_EQ(ImagePathOf(record), path.substr(0, c.Delivered));
    const unsigned char* raw = buffer_;
    // The NUL right behind the characters, then zero to the end: the second
    // half of the area is never written.
    const size_t nul = 32 + 2 * c.Delivered;
    EXPECT_EQ(At<WCHAR>(raw, nul), 0) << "terminating NUL at byte " << nul;
    for (size_t i = nul; i < PROCESS_EVENT_SIZE; ++i) {
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
    if (c.Characters == 511) {
        EXPECT_EQ(At<WCHAR>(raw, 1052), path[510]);
        EXPECT_EQ(raw[1054], 0);
        EXPECT_EQ(raw[1055], 0);
    }

    // The debug line carries as much of the name as 512 bytes hold; none for
    // no name. A line cut before its line feed runs on into the next one, as
    // in the kernel's debug output.
    ASSERT_EQ(sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad, kNext), kNext);
    const std::string next =
        "QuorvelProcessMonitor: 1 4=>1004:" + std::string(kNotepad.begin(), kNotepad.end());
    const std::string printed =
        "QuorvelProcessMonitor: 1 4=>1000:" + std::string(path.begin(), path.begin() + c.Printed);
    std::vector<std::string> expected;
    if (c.Characters == 0) {
        expected = {next};
    } else if (c.LineFeedCut) {
        ASSERT_EQ(printed.size(), 512u);
        expected = {printed + next};
    } else {
        expected = {printed, next};
    }
    EXPECT_EQ(LinesContaining("=>"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RecordPathTest,
    ::testing::Values(PathCase{0, 0, 0, false}, PathCase{1, 1, 1, false},
                      PathCase{478, 478, 478, false}, PathCase{479, 479, 479, true},
                      PathCase{510, 510, 479, true}, PathCase{511, 511, 479, true},
                      PathCase{512, 511, 479, true}, PathCase{600, 511, 479, true},
                      PathCase{32766, 511, 479, true}),
    [](const auto& info) { return "Characters" + std::to_string(info.param.Characters); });

}  // namespace
}  // namespace quorvel::test
