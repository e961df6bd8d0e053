// LoadReplay itself: choosing the format, file errors, and what it leaves in
// the workload.
#include <gtest/gtest.h>

#include "replay/ReplayTestSupport.h"

namespace quorvel::replay::test {
namespace {

const std::string kJsonExit =
    "{\"Channel\":\"Microsoft-Windows-Sysmon/Operational\",\"EventID\":5,\"ProcessId\":\"8\","
    "\"UtcTime\":\"2020-10-20 02:47:08.766\"}\n";
const std::string kCsvClose =
    "\xEF\xBB\xBF\"Time of Day\",\"Process Name\",\"PID\",\"Operation\",\"Path\",\"Result\","
    "\"Detail\"\n\"10:00:00,0\",\"a.exe\",\"8\",\"RegCloseKey\",\"HKLM\\A\",\"SUCCESS\",\"\"\n";

TEST(LoadReplay, ContentDecidesTheFormatBeforeTheName) {
    const TempLog json("events.log", kJsonExit);
    EXPECT_EQ(MustLoad(json.Path()).Description, "sysmon-json replay of " + json.Path());
    const TempLog csv("capture.txt", kCsvClose);
    EXPECT_EQ(MustLoad(csv.Path()).Description, "procmon-csv replay of " + csv.Path());
    const TempLog misnamed("really-json.csv", kJsonExit);
    EXPECT_EQ(MustLoad(misnamed.Path()).Steps.size(), 1u);
}

TEST(LoadReplay, NamedFormatIsObeyed) {
    const TempLog json("events.json", kJsonExit);
    ReplayOptions options;
    options.Format = "procmon-csv";
    const std::string error = LoadError(json.Path(), options);
    EXPECT_NE(error.find(json.Path() + ":1: the header has no \"Time of Day\" column"),
              std::string::npos)
        << error;

    options.Format = "sysmon-xml";
    EXPECT_NE(LoadError(json.Path(), options).find("unknown replay format \"sysmon-xml\""),
              std::string::npos);
}

TEST(LoadReplay, FileErrorsNameTheFile) {
    const std::string missing = "/nonexistent/quorvel/replay.json";
    EXPECT_EQ(LoadError(missing), missing + ": cannot open the file");

    const TempLog unknown("notes.txt", "hello\n");
    EXPECT_NE(LoadError(unknown.Path()).find(unknown.Path() + ": cannot tell the log format"),
              std::string::npos);
}

TEST(LoadReplay, FailureLeavesTheWorkloadAlone) {
    const TempLog bad("bad.json", kJsonExit + "{\"Channel\":");
    workload::Workload w;
    w.Steps.resize(2);
    w.Description = "before";
    std::string error;
    EXPECT_FALSE(LoadReplay(bad.Path(), {}, &w, &error));
    EXPECT_EQ(w.Steps.size(), 2u);
    EXPECT_EQ(w.Description, "before");
}

TEST(LoadReplay, TimeZoneBiasIsHandedOn) {
    const TempLog json("events.json", kJsonExit);
    ReplayOptions options;
    options.TimeZoneBias = 36'000'000'000;  // 1 h
    options.HasTimeZoneBias = true;
    const workload::Workload w = MustLoad(json.Path(), options);
    EXPECT_TRUE(w.HasTimeZoneBias);
    EXPECT_EQ(w.TimeZoneBias, options.TimeZoneBias);
    // Sysmon times are UTC already: the bias does not move them.
    ASSERT_EQ(w.Steps.size(), 1u);
    EXPECT_EQ(w.Steps[0].Time, 132476356287660000);
}

TEST(LoadReplay, EvtxNeedsLibevtx) {
    const TempLog notEvtx("fake.evtx", "this is no event log\n");
    const std::string error = LoadError(notEvtx.Path());
    EXPECT_TRUE(error.starts_with(notEvtx.Path() + ": ")) << error;
    if (EvtxSupported()) {
        EXPECT_NE(error.find("not a readable event log file"), std::string::npos) << error;
    } else {
        EXPECT_NE(error.find("EVTX is not supported in this build"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace quorvel::replay::test
