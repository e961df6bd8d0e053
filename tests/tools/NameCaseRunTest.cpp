// The player and the user-mode kernel fold key names alike: a key made under
// one spelling and used under another, in any script the configuration
// manager folds, is one key to both, so the player needs no handle of its
// own to reach it.
#include <gtest/gtest.h>

#include "QuorvelProcess.h"

namespace quorvel::tools::test {
namespace {

#if defined(QUORVEL_HAVE_RUN)

TEST(NameCaseRun, PlayerAndKernelAgreeOnNonLatinNames) {
    struct Case {
        const char* Script;
        const char* Created;  // UTF-8
        const char* Other;    // the same name in the other case
    };
    const Case cases[] = {
        {"Greek", "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1",  // Ωμέγα
         "\xcf\x89\xce\x9c\xce\xad\xce\x93\xce\x91"},          // ωΜέΓΑ
        {"Cyrillic", "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87",       // Ключ
         "\xd0\xba\xd0\x9b\xd0\xae\xd0\xa7"},                  // кЛЮЧ
        {"y diaeresis", "Caf\xc3\xbf", "CAF\xc5\xb8"},         // Cafÿ, CAFŸ
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Script);
        ScratchDir dir;
        const std::string created = std::string("HKLM\\SOFTWARE\\") + c.Created;
        const std::string other = std::string("HKLM\\SOFTWARE\\") + c.Other;
        // The deletion and the set name the key in the other case: the
        // process's own handles serve both, the second through the key
        // made again after the deletion.
        const std::string scenario = dir.Write(
            "case.scn", "process 1000 4 \\Device\\HarddiskVolume2\\t.exe\nat 1\ncreate 1000 " +
                            created + "\ndelete-key 1000 " + other + "\ncreate 1000 " + created +
                            "\nset 1000 " + other + " v REG_SZ x\n");
        const Outcome run = RunQuorvel({"run", "--scenario", scenario, "--format", "jsonl"});
        ASSERT_EQ(run.Exit, 0) << run.Err;
        std::vector<std::string> operations;
        std::string setPath;
        for (const auto& e : JsonLines(run.Out)) {
            if (e["source"] != "registry") continue;
            operations.push_back(e["operation"]);
            if (e["operation"] == "RegNtPreSetValueKey") setPath = e["path"];
        }
        const std::vector<std::string> expected = {"RegNtPostCreateKey", "RegNtPreDeleteKey",
                                                   "RegNtPostCreateKey", "RegNtPreSetValueKey"};
        EXPECT_EQ(operations, expected) << run.Out;
        EXPECT_EQ(setPath, std::string("\\REGISTRY\\MACHINE\\SOFTWARE\\") + c.Created + "\\v");
        EXPECT_NE(run.Err.find("registry records: 4 expected, 4 received"), std::string::npos)
            << run.Err;
        EXPECT_EQ(run.Err.find("of the player's own"), std::string::npos) << run.Err;
    }
}

#endif  // QUORVEL_HAVE_RUN

}  // namespace
}  // namespace quorvel::tools::test
