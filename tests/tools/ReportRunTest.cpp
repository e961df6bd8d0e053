// The report as the commands write it: a run's covers every event the
// client received whatever the filters let through to stdout, and the
// report of the run's capture shows the same events, seconds, processes and
// writes, with refusals and purges unknown instead of counted; the report
// of a run's database is the run's own, a decode's the capture's.
#include <gtest/gtest.h>

#include "QuorvelProcess.h"

namespace quorvel::tools::test {
namespace {

#if defined(QUORVEL_HAVE_RUN)

TEST(ReportRun, CoversEveryEventReceivedWhateverTheFiltersShow) {
    ScratchDir dir;
    const std::string page = dir.File("r.html");
    const Outcome run =
        RunQuorvel({"run", "--format", "jsonl", "--op", "SetValue", "--report", page});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const auto data = PageData(page);
    ASSERT_TRUE(data.is_object());
    EXPECT_NE(run.Err.find("  events: " + std::to_string(data["events"].get<uint64_t>()) +
                           " received, " + std::to_string(JsonLines(run.Out).size()) + " shown"),
              std::string::npos)
        << run.Err;
    EXPECT_GT(data["per_operation"].size(), 1u);
    EXPECT_NE(run.Err.find("report: " + page + ": "), std::string::npos) << run.Err;
}

TEST(ReportRun, TheCapturesReportShowsTheRunsEventsAndKnowsNoLedger) {
    ScratchDir dir;
    const std::string live = dir.File("run.html"), raw = dir.File("run.raw"),
                      fromCapture = dir.File("capture.html");
    const Outcome run = RunQuorvel({"run", "--report", live, "--raw-out", raw});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const Outcome report = RunQuorvel({"report", raw, "-o", fromCapture});
    ASSERT_EQ(report.Exit, 0) << report.Err;
    const auto a = PageData(live), b = PageData(fromCapture);
    ASSERT_TRUE(a.is_object() && b.is_object());
    for (const char* same :
         {"events", "per_operation", "seconds", "top_keys", "top_values", "start", "end"}) {
        EXPECT_EQ(a[same], b[same]) << same;
    }
    // A process older than the capture is known to the run from the
    // kernel's process list; the capture knows it only from when it was first
    // seen (its key says so) and not its image. Everything else agrees.
    ASSERT_EQ(a["processes"].size(), b["processes"].size());
    for (size_t i = 0; i < a["processes"].size(); ++i) {
        auto x = a["processes"][i], y = b["processes"][i];
        if (y.contains("key") && y["key"].get<std::string>().find(":?") != std::string::npos) {
            x.erase("key");
            y.erase("key");
        }
        for (const char* image : {"image", "parent_image"}) {
            if (y[image] == "") {
                x.erase(image);
                y.erase(image);
            }
        }
        EXPECT_EQ(x, y) << i;
    }
    EXPECT_TRUE(a["loss"]["has_ledger"].get<bool>());
    EXPECT_EQ(a["loss"]["registry_refused"], 3);
    EXPECT_EQ(a["loss"]["registry_purged"], 2);
    EXPECT_FALSE(b["loss"]["has_ledger"].get<bool>());
    EXPECT_FALSE(b["loss"].contains("registry_refused"));
    EXPECT_FALSE(a["marks"].empty());
    EXPECT_TRUE(b["marks"].empty());
}

// A run's database knows what the run knew: its report is the run's own,
// refusals and purges included, whatever the offset and whether the debug
// lines were kept; the marks sit on the timeline's clock.
TEST(ReportRun, TheReportOfARunsDatabaseIsTheRunsOwn) {
    const std::vector<std::string> cases[] = {{}, {"--tz", "+01:00", "--debug-output"}};
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.empty() ? "built-in" : extra[1]);
        ScratchDir dir;
        const std::string live = dir.File("run.html"), db = dir.File("run.db"),
                          fromDb = dir.File("db.html");
        std::vector<std::string> args = {"run", "--format", "jsonl", "--report", live, "--db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome run = RunQuorvel(args);
        ASSERT_EQ(run.Exit, 0) << run.Err;
        const Outcome report = RunQuorvel({"report", "--db", db, "-o", fromDb});
        ASSERT_EQ(report.Exit, 0) << report.Err;
        auto a = PageData(live), b = PageData(fromDb);
        ASSERT_TRUE(a.is_object() && b.is_object());
        EXPECT_NE(b["source"].get<std::string>().find("database " + db + " of quorvel run"),
                  std::string::npos)
            << b["source"];
        a.erase("source");
        b.erase("source");
        EXPECT_EQ(a, b);
        EXPECT_EQ(b["loss"]["registry_refused"], 3);
        EXPECT_EQ(b["loss"]["registry_purged"], 2);
        ASSERT_FALSE(b["marks"].empty());
        const int64_t first = b["seconds"].front()["epoch"], last = b["seconds"].back()["epoch"];
        for (const auto& mark : b["marks"]) {
            EXPECT_GE(mark["epoch"].get<int64_t>(), first) << mark;
            EXPECT_LE(mark["epoch"].get<int64_t>(), last) << mark;
        }
    }
}

// A decode's database knows what the capture did, no more.
TEST(ReportRun, TheReportOfADecodesDatabaseIsTheCapturesOwn) {
    ScratchDir dir;
    const std::string raw = dir.File("run.raw"), db = dir.File("decode.db"),
                      fromCapture = dir.File("capture.html"), fromDb = dir.File("db.html");
    ASSERT_EQ(RunQuorvel({"run", "--raw-out", raw}).Exit, 0);
    const Outcome decode = RunQuorvel({"decode", raw, "--format", "jsonl", "--db", db});
    ASSERT_EQ(decode.Exit, 0) << decode.Err;
    ASSERT_EQ(RunQuorvel({"report", raw, "-o", fromCapture}).Exit, 0);
    const Outcome report = RunQuorvel({"report", "--db", db, "-o", fromDb});
    ASSERT_EQ(report.Exit, 0) << report.Err;
    auto a = PageData(fromCapture), b = PageData(fromDb);
    ASSERT_TRUE(a.is_object() && b.is_object());
    a.erase("source");
    b.erase("source");
    EXPECT_EQ(a, b);
    EXPECT_FALSE(b["loss"]["has_ledger"].get<bool>());
}

TEST(ReportRun, NeverWritesOverAFileTheCommandReads) {
    ScratchDir dir;
    const std::string raw = dir.File("run.raw");
    ASSERT_EQ(RunQuorvel({"run", "--raw-out", raw}).Exit, 0);
    const std::string scenario =
        dir.Write("s.scenario", RunQuorvel({"run", "--print-scenario"}).Out);
    struct Case {
        std::vector<std::string> Args;
        std::string Kept;
        std::string Says;
    };
    const Case cases[] = {
        {{"report", raw, "-o", raw}, raw, "would overwrite the capture"},
        {{"run", "--scenario", scenario, "--report", scenario},
         scenario,
         "would overwrite the scenario"},
    };
    for (const Case& c : cases) {
        const std::string before = ReadFile(c.Kept);
        const Outcome o = RunQuorvel(c.Args);
        EXPECT_EQ(o.Exit, 2) << o.Err;
        EXPECT_NE(o.Err.find(c.Says), std::string::npos) << o.Err;
        EXPECT_EQ(ReadFile(c.Kept), before) << c.Kept;
    }
}

#endif

}  // namespace
}  // namespace quorvel::tools::test
