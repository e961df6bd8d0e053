// --raw-out and decode: the capture holds exactly what the polls
// delivered, so decoding it gives the events of the live run; a damaged
// capture gives its events up to the damage and an error naming the offset.
#include <gtest/gtest.h>

#include "QuorvelProcess.h"

namespace quorvel::tools::test {
namespace {

#if defined(QUORVEL_HAVE_RUN)

TEST(RoundTrip, DecodeGivesTheEventsOfTheLiveRun) {
    ScratchDir dir;
    const std::string capture = dir.File("run.raw");
    for (const char* format : {"jsonl", "csv"}) {
        SCOPED_TRACE(format);
        const Outcome live = RunQuorvel({"run", "--format", format, "--raw-out", capture});
        ASSERT_EQ(live.Exit, 0) << live.Err;
        const Outcome decoded = RunQuorvel({"decode", capture, "--format", format});
        EXPECT_EQ(decoded.Exit, 0) << decoded.Err;
        EXPECT_EQ(decoded.Out, live.Out);
        EXPECT_NE(decoded.Err.find("0 errors"), std::string::npos) << decoded.Err;
    }
    // Filters work the same on both sides.
    const Outcome live = RunQuorvel({"run", "--format", "jsonl", "--op", "QueryValue"});
    const Outcome decoded =
        RunQuorvel({"decode", capture, "--format", "jsonl", "--op", "QueryValue"});
    EXPECT_FALSE(live.Out.empty());
    EXPECT_EQ(decoded.Out, live.Out);
}

TEST(RoundTrip, DamagedCaptureNamesFileAndOffset) {
    ScratchDir dir;
    const std::string capture = dir.File("run.raw");
    ASSERT_EQ(RunQuorvel({"run", "--format", "jsonl", "--raw-out", capture}).Exit, 0);
    const std::string whole = ReadFile(capture);
    const std::string all = RunQuorvel({"decode", capture, "--format", "jsonl"}).Out;

    // Cut short inside the last frame: every earlier frame still decodes.
    const std::string cut = dir.Write("cut.raw", whole.substr(0, whole.size() - 3));
    const Outcome o = RunQuorvel({"decode", cut, "--format", "jsonl"});
    EXPECT_EQ(o.Exit, 1);
    EXPECT_NE(o.Err.find(cut + ": offset "), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("runs past the end of the file"), std::string::npos) << o.Err;
    EXPECT_FALSE(o.Out.empty());
    EXPECT_EQ(all.rfind(o.Out, 0), 0u);  // a prefix of the whole decode

    // The first record of the first registry poll made malformed (its
    // NameSize odd): the error names its offset in the file.
    size_t frame = 16;
    while (frame + 24 <= whole.size() && whole[frame] != 1) {
        uint32_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = length << 8 | static_cast<uint8_t>(whole[frame + 4 + i]);
        frame += 24 + length;
    }
    ASSERT_LT(frame + 24, whole.size());
    std::string bad = whole;
    const size_t firstRecord = frame + 24;
    bad[firstRecord + 32] |= 1;
    const std::string damaged = dir.Write("bad.raw", bad);
    const Outcome d = RunQuorvel({"decode", damaged});
    EXPECT_EQ(d.Exit, 1);
    EXPECT_NE(d.Err.find(damaged + ": offset " + std::to_string(firstRecord) +
                         ": registry record at offset 0: NameSize"),
              std::string::npos)
        << d.Err;

    const std::string text = dir.Write("text.raw", "not a capture at all");
    const Outcome t = RunQuorvel({"decode", text});
    EXPECT_EQ(t.Exit, 1);
    EXPECT_NE(t.Err.find(text + ": offset 0: not a raw capture"), std::string::npos) << t.Err;
}

#endif  // QUORVEL_HAVE_RUN

}  // namespace
}  // namespace quorvel::tools::test
