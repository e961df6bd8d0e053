// The join on a real kernel's order: a short-lived process's registry
// records can reach the client before its start record (a pulse missed while
// the client was busy; the wait's timeout picks the record up a poll later).
// Its events still name its image, in the order they came; a process whose
// start never comes gets its image unknown once the hold has run out.
#include <gtest/gtest.h>

#include <fstream>

#include "QuorvelProcess.h"
#include "base/CivilTime.h"
#include "client/RawCapture.h"
#include "client/RecordBytes.h"

namespace quorvel::tools::test {
namespace {

using client::test::Concat;
using client::test::ProcessBytes;
using client::test::RegistryBytes;

constexpr int64_t kSecond = 10'000'000;
// 2026-03-01 13:05:09 UTC: the records' local time, the offset 0.
const int64_t kPoll = base::TicksFromCivil(2026, 3, 1, 13, 5, 9, 0);

client::TimeStamp At(int second, int ms) {
    return client::TimeStamp{
        2026, 3, 1, 13, 5, static_cast<int16_t>(second), static_cast<int16_t>(ms), 0};
}

std::vector<uint8_t> Registry(uint32_t pid, int second, int ms) {
    RegistryBytes r;
    r.ProcessId = pid;
    r.NotifyClass = 14;  // a key-handle close: no data
    r.Time = At(second, ms);
    return r.Bytes();
}

std::vector<uint8_t> Process(uint32_t pid, uint8_t create, int second, int ms) {
    ProcessBytes p;
    p.ProcessId = pid;
    p.ParentId = 612;
    p.Create = create;
    p.ImagePath = u"\\Device\\HarddiskVolume1\\guest\\child.exe";
    p.Time = At(second, ms);
    return p.Bytes();
}

struct Frame {
    client::FrameKind Kind;
    int64_t Poll;
    std::vector<uint8_t> Bytes;
};

std::string Capture(const ScratchDir& dir, const std::vector<Frame>& frames) {
    const std::string path = dir.File("late.raw");
    std::ofstream out(path, std::ios::binary);
    client::RawCaptureWriter writer(out);
    for (const Frame& f : frames) {
        writer.Write(f.Kind, f.Poll, 0, static_cast<uint32_t>(f.Bytes.size()), f.Bytes);
    }
    return path;
}

TEST(LateStartJoin, EventsBeforeTheirStartRecordStillNameTheImage) {
    ScratchDir dir;
    const auto kRegistry = client::FrameKind::Registry;
    const auto kProcess = client::FrameKind::Process;
    // 2000 starts at :09.100, closes a key at :09.200 and ends at :09.300;
    // the registry poll at :10 brings the close, the process poll only at
    // :11 its start and exit. 3000 is never seen starting: its event is
    // held until the poll clock has moved one sort window on, then goes out
    // with its image unknown, and the events after it keep their order.
    const std::string capture =
        Capture(dir, {{kRegistry, kPoll + 1 * kSecond, Registry(2000, 9, 200)},
                      {kRegistry, kPoll + 1 * kSecond, Registry(3000, 9, 250)},
                      {kProcess, kPoll + 2 * kSecond,
                       Concat({Process(2000, 1, 9, 100), Process(2000, 0, 9, 300)})},
                      {kRegistry, kPoll + 3 * kSecond, Registry(2000, 9, 250)},
                      {kRegistry, kPoll + 9 * kSecond, Registry(4000, 17, 0)}});
    const Outcome decoded = RunQuorvel({"decode", capture, "--format", "jsonl"});
    ASSERT_EQ(decoded.Exit, 0) << decoded.Err;
    const auto events = JsonLines(decoded.Out);
    struct Want {
        const char* Operation;
        uint32_t Pid;
        bool Image;
    };
    const Want want[] = {
        {"RegNtPreKeyHandleClose", 2000, true}, {"RegNtPreKeyHandleClose", 3000, false},
        {"ProcessStart", 2000, true},           {"ProcessExit", 2000, true},
        {"RegNtPreKeyHandleClose", 2000, true}, {"RegNtPreKeyHandleClose", 4000, false},
    };
    ASSERT_EQ(events.size(), std::size(want)) << decoded.Out;
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].value("operation", ""), want[i].Operation);
        EXPECT_EQ(events[i].value("pid", 0u), want[i].Pid);
        if (want[i].Image) {
            EXPECT_EQ(events[i].value("image", ""), "\\Device\\HarddiskVolume1\\guest\\child.exe");
        } else {
            EXPECT_TRUE(events[i]["image"].is_null()) << events[i].dump();
        }
    }
    EXPECT_NE(decoded.Err.find("image unknown on 2 events"), std::string::npos) << decoded.Err;
}

}  // namespace
}  // namespace quorvel::tools::test
