// quorvel run --images DIR: the drivers loaded from their shipped image files
// play each kind of source exactly as the compiled-in drivers do: the same
// stdout byte for byte, the same record counts, and a clean unload; where the
// build cannot run image code the option is a usage error that says so.
#include <gtest/gtest.h>

#include "QuorvelProcess.h"

namespace quorvel::tools::test {
namespace {

#if defined(QUORVEL_HAVE_RUN) && defined(QUORVEL_IMAGE_DIR)

#if defined(__i386__)

constexpr const char* kClean =
    "after unload: QuorvelRegistryMonitor: clean; QuorvelProcessMonitor: clean";

// A silent spell: one record admitted before the gate closes, one refused,
// and the timer's purge of the queue before the client polls again.
constexpr const char* kGateScenario = R"(timezone UTC
at 0.5
pause
at 10.5
set 4 HKLM\SOFTWARE\G admitted REG_DWORD 1
at 11
set 4 HKLM\SOFTWARE\G refused REG_DWORD 2
at 31
resume
at 32
set 4 HKLM\SOFTWARE\G after REG_DWORD 3
)";

struct ImagesRunCase {
    const char* Name;
    std::vector<std::string> Args;  // after "run"; SCENARIO stands for the scenario file
    const char* Fixture;            // a recorded log replayed, or null
};
void PrintTo(const ImagesRunCase& c, std::ostream* os) { *os << c.Name; }

// The summary's lines that count records and say how the drivers unloaded.
std::vector<std::string> CountLines(const std::string& err) {
    std::vector<std::string> counts;
    for (const std::string& line : Lines(err)) {
        if (line.starts_with("  registry records:") || line.starts_with("  process records:") ||
            line.starts_with("  after unload:")) {
            counts.push_back(line);
        }
    }
    return counts;
}

class ImagesRunTest : public ::testing::TestWithParam<ImagesRunCase> {};

TEST_P(ImagesRunTest, PlaysAsTheCompiledInDrivers) {
    const ImagesRunCase& c = GetParam();
    ScratchDir dir;
    std::vector<std::string> args{"run"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    if (c.Fixture != nullptr) {
        const std::string log = FixturePath(c.Fixture);
        if (log.empty()) GTEST_SKIP() << "the recorded logs are not there (QUORVEL_FIXTURES)";
        args.insert(args.end(), {"--replay", log});
    }
    for (std::string& arg : args) {
        if (arg == "SCENARIO") arg = dir.Write("gate.scn", kGateScenario);
    }
    std::vector<std::string> withImages = args;
    withImages.insert(withImages.end(), {"--images", QUORVEL_IMAGE_DIR});

    const Outcome compiledIn = RunQuorvel(args);
    if (compiledIn.Err.find("EVTX is not supported in this build") != std::string::npos) {
        GTEST_SKIP() << "this build reads no .evtx";
    }
    const Outcome images = RunQuorvel(withImages);
    ASSERT_EQ(compiledIn.Exit, 0) << compiledIn.Err;
    ASSERT_EQ(images.Exit, 0) << images.Err;
    EXPECT_FALSE(images.Out.empty());
    EXPECT_TRUE(images.Out == compiledIn.Out) << "stdout differs from the compiled-in run";
    const std::vector<std::string> counts = CountLines(images.Err);
    EXPECT_EQ(counts, CountLines(compiledIn.Err));
    ASSERT_FALSE(counts.empty()) << images.Err;
    EXPECT_EQ(counts.back(), std::string("  ") + kClean);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ImagesRunTest,
    ::testing::Values(
        ImagesRunCase{"BuiltInWorkloadText", {}, nullptr},
        ImagesRunCase{
            "BuiltInWorkloadJsonWithDebugLines", {"--format", "jsonl", "--debug-output"}, nullptr},
        ImagesRunCase{"GateAndPurgeScenario",
                      {"--scenario", "SCENARIO", "--format", "csv", "--debug-output"},
                      nullptr},
        ImagesRunCase{"SysmonJsonLog",
                      {"--format", "jsonl"},
                      "sysmon-json/cmd_psexec_lsa_secrets_dump_2020-10-1903305471.json"},
        ImagesRunCase{
            "SysmonEvtxLog", {"--format", "jsonl"}, "sysmon-evtx/DE_sysmon-3-rdp-tun.evtx"},
        ImagesRunCase{"ProcessMonitorCsvLog",
                      {"--format", "jsonl"},
                      "procmon-csv/zingus_Crysis-Pseudo-Fullscreen-Nanny_Logfile.CSV"}),
    [](const ::testing::TestParamInfo<ImagesRunCase>& info) { return info.param.Name; });

#endif  // __i386__

TEST(ImagesRun, AFolderWithoutTheImagesOrABuildThatCannotRunThemIsAUsageError) {
    const Outcome missing = RunQuorvel({"run", "--images", "/nonexistent-image-folder"});
    EXPECT_EQ(missing.Exit, 2) << missing.Err;
    EXPECT_TRUE(missing.Out.empty());
#if !defined(__i386__)
    const Outcome images = RunQuorvel({"run", "--images", QUORVEL_IMAGE_DIR});
    EXPECT_EQ(images.Exit, 2) << images.Err;
    EXPECT_NE(images.Err.find("--images needs the 32-bit x86 build"), std::string::npos)
        << images.Err;
    EXPECT_TRUE(images.Out.empty());
#endif
}

#endif

}  // namespace
}  // namespace quorvel::tools::test
