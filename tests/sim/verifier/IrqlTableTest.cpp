// Every kernel routine checks the IRQL its documentation allows: one above it
// is a verifier stop, for each routine of the table; and every routine the
// drivers import has an entry.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/sim/testing.h"

namespace sim::test {
// Stands in the namespace of IrqlLimit because gtest finds it by argument-dependent lookup;
// failures then show the routine's name and not the bytes of the struct.
void PrintTo(const IrqlLimit& limit, std::ostream* os) { *os << limit.Routine; }
}  // namespace sim::test

namespace quorvel::simtest {
namespace {

// A pool tag of its own ("Qirl" in memory).
constexpr ULONG kTestTag = 0x6C726951u;

// The string points at the text and does not hold it, so the text must outlive the result; the
// caller here passes a literal.
UNICODE_STRING Counted(const char16_t* text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

// One call of each routine whose limit is below HIGH_LEVEL, with arguments
// that do no harm: the check comes first, before any argument is used.
const std::map<std::string, std::function<void()>>& Calls() {
    // Static, so that the lambdas can use them without a capture and they last as long as the map
    // does.
    static KSPIN_LOCK lock = 0;
    static KTIMER timer;
    static UNICODE_STRING name = Counted(u"\\Device\\QuorvelIrqlTable");
    // The keys must equal the table's Routine texts letter for letter. A routine whose limit
    // depends on its arguments has a key for each case, such as "KeSetEvent" and "KeSetEvent (Wait
    // TRUE)".
    static const std::map<std::string, std::function<void()>> calls = {
        {"DbgPrint", [] { DbgPrint("line\n"); }},
        {"DbgPrint (Unicode conversion)", [] { DbgPrint("%ws\n", u"wide"); }},
        {"IoCreateDevice",
         [] {
             PDEVICE_OBJECT device = nullptr;
             IoCreateDevice(nullptr, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
         }},
        {"IoDeleteDevice", [] { IoDeleteDevice(nullptr); }},
        {"IoCreateSymbolicLink", [] { IoCreateSymbolicLink(&name, &name); }},
        {"IoDeleteSymbolicLink", [] { IoDeleteSymbolicLink(&name); }},
        {"IofCompleteRequest", [] { IoCompleteRequest(nullptr, IO_NO_INCREMENT); }},
        {"IoCreateNotificationEvent",
         [] {
             HANDLE handle = nullptr;
             IoCreateNotificationEvent(&name, &handle);
         }},
        {"CmRegisterCallback",
         [] {
             LARGE_INTEGER cookie{};
             CmRegisterCallback(nullptr, nullptr, &cookie);
         }},
        {"CmUnRegisterCallback", [] { CmUnRegisterCallback(LARGE_INTEGER{}); }},
        {"PsSetCreateProcessNotifyRoutine", [] { PsSetCreateProcessNotifyRoutine(nullptr, TRUE); }},
        {"PsLookupProcessByProcessId",
         [] {
             PEPROCESS process = nullptr;
             PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(4), &process);
         }},
        {"ZwQueryInformationProcess",
         [] {
             auto query = reinterpret_cast<PZW_QUERY_INFORMATION_PROCESS>(
                 sim::test::QueryInformationProcessRoutine());
             ULONG length = 0;
             query(nullptr, ProcessImageFileName, nullptr, 0, &length);
         }},
        {"ObOpenObjectByPointer",
         [] {
             HANDLE handle = nullptr;
             ObOpenObjectByPointer(nullptr, 0, nullptr, 0, nullptr, KernelMode, &handle);
         }},
        {"ObQueryNameString",
         [] {
             ULONG length = 0;
             ObQueryNameString(nullptr, nullptr, 0, &length);
         }},
        {"ObfDereferenceObject", [] { ObDereferenceObject(nullptr); }},
        {"ZwClose", [] { ZwClose(nullptr); }},
        {"ZwSetSecurityObject", [] { ZwSetSecurityObject(nullptr, 0, nullptr); }},
        {"MmGetSystemRoutineAddress", [] { MmGetSystemRoutineAddress(&name); }},
        {"MmIsAddressValid",
         [] {
             int local = 0;
             MmIsAddressValid(&local);
         }},
        {"ProbeForWrite",
         [] {
             char buffer[4];
             ProbeForWrite(buffer, sizeof buffer, 1);
         }},
        {"ExAllocatePoolWithTag", [] { ExAllocatePoolWithTag(NonPagedPool, 8, kTestTag); }},
        {"ExAllocatePoolWithTag (paged pool)",
         [] { ExAllocatePoolWithTag(PagedPool, 8, kTestTag); }},
        {"ExFreePoolWithTag", [] { ExFreePoolWithTag(nullptr, kTestTag); }},
        {"ExFreePoolWithTag (paged pool)",
         [] {
             // The block is taken where that is allowed, then freed above it.
             const KIRQL raised = sim::test::CurrentIrql();
             // Paged allocation has a limit of its own. Done at the raised level, it would stop
             // there under the allocation's name, and the death test, which waits for the name of
             // the free, would fail.
             sim::test::SetCurrentIrql(PASSIVE_LEVEL);
             void* block = ExAllocatePoolWithTag(PagedPool, 8, kTestTag);
             sim::test::SetCurrentIrql(raised);
             ExFreePoolWithTag(block, kTestTag);
         }},
        {"ExRaiseStatus", [] { ExRaiseStatus(STATUS_UNSUCCESSFUL); }},
        {"KfAcquireSpinLock",
         [] {
             KIRQL old;
             // The key is KfAcquireSpinLock, since that is the name the verifier reports for this
             // call.
             KeAcquireSpinLock(&lock, &old);
         }},
        {"KfReleaseSpinLock", [] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }},
        {"KeFlushQueuedDpcs", [] { KeFlushQueuedDpcs(); }},
        {"KeInitializeTimer", [] { KeInitializeTimer(&timer); }},
        {"KeSetTimerEx", [] { KeSetTimerEx(&timer, LARGE_INTEGER{}, 0, nullptr); }},
        {"KeCancelTimer", [] { KeCancelTimer(&timer); }},
        {"KeSetEvent", [] { KeSetEvent(nullptr, 0, FALSE); }},
        {"KeSetEvent (Wait TRUE)", [] { KeSetEvent(nullptr, 0, TRUE); }},
        {"KeClearEvent", [] { KeClearEvent(nullptr); }},
        {"RtlInitUnicodeString",
         [] {
             UNICODE_STRING string;
             RtlInitUnicodeString(&string, u"x");
         }},
        {"RtlTimeToSecondsSince1970",
         [] {
             LARGE_INTEGER time{};
             ULONG seconds = 0;
             RtlTimeToSecondsSince1970(&time, &seconds);
         }},
        {"RtlCreateSecurityDescriptor",
         [] {
             SECURITY_DESCRIPTOR descriptor;
             RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
         }},
        {"RtlSetDaclSecurityDescriptor",
         [] {
             SECURITY_DESCRIPTOR descriptor{};
             RtlSetDaclSecurityDescriptor(&descriptor, FALSE, nullptr, FALSE);
         }},
        {"RtlCreateAcl",
         [] {
             ACL acl[4];
             RtlCreateAcl(acl, sizeof acl, ACL_REVISION);
         }},
        {"RtlAddAccessAllowedAce", [] { RtlAddAccessAllowedAce(nullptr, 0, 0, nullptr); }},
        {"RtlLengthSid", [] { RtlLengthSid(nullptr); }},
        {"ForeignRead",
         [] {
             char from[4] = {}, to[4];
             ForeignRead(to, ForeignAddress(from), sizeof to);
         }},
        {"ForeignWrite",
         [] {
             char to[4];
             // Four bytes are the three letters and the terminator, so the length fits both the
             // buffer and the literal.
             ForeignWrite(ForeignAddress(to), "abc", sizeof to);
         }},
    };
    return calls;
}

// Routines allowed at HIGH_LEVEL are left out, because the death test needs a level one above the
// limit.
std::vector<sim::test::IrqlLimit> BelowHighLevel() {
    std::vector<sim::test::IrqlLimit> limits;
    for (const sim::test::IrqlLimit& limit : sim::test::IrqlTable()) {
        if (limit.Highest < HIGH_LEVEL) limits.push_back(limit);
    }
    return limits;
}

// The death tests match their message as a regular expression. "KeSetEvent (Wait TRUE)" becomes
// "KeSetEvent \(Wait TRUE\)"; unquoted, the parentheses would form a group and the pattern would
// look for a text without them.
std::string RegexQuoted(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (std::string_view("()[]{}.*+?^$|\\").find(c) != std::string_view::npos) {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    return quoted;
}

// Compares the table and the map in both directions. The death tests are made from the table, so a
// call under a misspelt key would simply not be run by them.
TEST(IrqlTable, EveryLimitedRoutineHasACallAndEveryCallAnEntry) {
    std::set<std::string> routines;
    for (const sim::test::IrqlLimit& limit : sim::test::IrqlTable()) {
        // insert answers false in second for a name already present, which catches duplicates that
        // the set would otherwise swallow.
        EXPECT_TRUE(routines.insert(limit.Routine).second) << "twice: " << limit.Routine;
        EXPECT_FALSE(limit.Source.empty()) << limit.Routine;
        if (limit.Highest < HIGH_LEVEL) {
            EXPECT_EQ(Calls().count(limit.Routine), 1u) << "no call for " << limit.Routine;
        }
    }
    for (const auto& [routine, call] : Calls()) {
        EXPECT_EQ(routines.count(routine), 1u) << "not in the table: " << routine;
    }
}

// Levels the table once had stricter than their pages give them.
TEST(IrqlTable, DeviceAndCallbackRoutinesAreAllowedUpToApcLevel) {
    std::map<std::string, sim::test::IrqlLimit> byRoutine;
    for (const sim::test::IrqlLimit& limit : sim::test::IrqlTable()) {
        byRoutine.emplace(limit.Routine, limit);
    }
    for (const char* routine :
         {"IoCreateDevice", "IoDeleteDevice", "CmRegisterCallback", "CmUnRegisterCallback"}) {
        SCOPED_TRACE(routine);
        // An assertion and not an expectation, since at() below throws for an absent key.
        ASSERT_EQ(byRoutine.count(routine), 1u);
        EXPECT_EQ(byRoutine.at(routine).Highest, APC_LEVEL);
        // The source text is compared whole, for example "IoCreateDevice (wdm.h): <= APC_LEVEL",
        // so a change of its wording needs a change here.
        EXPECT_EQ(byRoutine.at(routine).Source, std::string(routine) + " (wdm.h): <= APC_LEVEL");
    }
}

// One instance runs for each table entry below HIGH_LEVEL. The threadsafe style starts the test
// binary anew for the death statement, so SetUp also runs in the child.
class IrqlLimitDeathTest : public ::testing::TestWithParam<sim::test::IrqlLimit> {
protected:
    void SetUp() override {
        sim::ResetKernel();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_P(IrqlLimitDeathTest, OneAboveTheLimitIsAStop) {
    const sim::test::IrqlLimit& limit = GetParam();
    const auto found = Calls().find(limit.Routine);
    ASSERT_NE(found, Calls().end()) << limit.Routine;
    // The smallest level that must be refused: a limit of APC_LEVEL (1) gives 2. The sum is an int
    // and is narrowed back to KIRQL.
    const KIRQL above = static_cast<KIRQL>(limit.Highest + 1);
    // The level is raised inside the statement, so only the child process runs at it. For a limit
    // of 1 the expected message ends in "at IRQL 2, allowed up to 1", which ties the stop to this
    // routine and this limit.
    EXPECT_DEATH(
        {
            sim::test::SetCurrentIrql(above);
            found->second();
        },
        "VERIFIER STOP: called at too high an IRQL: " + RegexQuoted(limit.Routine) + " at IRQL " +
            std::to_string(above) + ", allowed up to " + std::to_string(limit.Highest));
}

// gtest evaluates BelowHighLevel when it registers the tests, before any SetUp, so the table has
// to be readable without ResetKernel.
INSTANTIATE_TEST_SUITE_P(Routines, IrqlLimitDeathTest, ::testing::ValuesIn(BelowHighLevel()),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores here, and the
                             // names must be unique. "KeSetEvent (Wait TRUE)" becomes
                             // "KeSetEventWaitTRUE", still distinct from "KeSetEvent"; two entries
                             // that differ only in punctuation would collide.
                             std::string name;
                             for (char c : info.param.Routine) {
                                 // The cast is needed because isalnum is undefined for a negative
                                 // char.
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

TEST(IrqlTable, SecondsSince1970AtDispatchLevelIsAStopAndAtApcLevelConverts) {
    sim::ResetKernel();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LARGE_INTEGER time;
    // The time counts units of 100 ns, 10000000 to the second. The first term is the start of
    // 1970, so the routine must answer 42.
    time.QuadPart = 116444736000000000LL + 42 * 10000000LL;  // 1970-01-01 00:00:42
    ULONG seconds = 0;
    // The limit itself must be allowed: the conversion at APC_LEVEL has to succeed and give the
    // right value, not merely avoid a stop.
    sim::test::SetCurrentIrql(APC_LEVEL);
    EXPECT_TRUE(RtlTimeToSecondsSince1970(&time, &seconds));
    EXPECT_EQ(seconds, 42u);
    // Lowers the level in the parent again; the child raises its own inside the statement.
    sim::test::SetCurrentIrql(PASSIVE_LEVEL);
    EXPECT_DEATH(
        {
            sim::test::SetCurrentIrql(DISPATCH_LEVEL);
            RtlTimeToSecondsSince1970(&time, &seconds);
        },
        "called at too high an IRQL: RtlTimeToSecondsSince1970 at IRQL 2, allowed up to 1");
}

// The routines an import definition names, undecorated: "@Name@8" and
// "Name@8" are Name.
std::vector<std::string> ImportsOf(const std::string& file) {
    const char* root = std::getenv("QUORVEL_SOURCE_DIR");
    // An expectation, because gtest's fatal assertions cannot be used in a function that returns a
    // value. The run goes on, so the path below needs its fallback: a std::string must not be made
    // from a null pointer.
    EXPECT_NE(root, nullptr) << "QUORVEL_SOURCE_DIR is not set";
    std::ifstream in(std::string(root == nullptr ? "." : root) + "/platform/nt/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<std::string> names;
    bool exports = false;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        // Whatever stands before this line, such as a library header, is skipped; only the lines
        // after it are taken as names.
        if (line == "EXPORTS") {
            exports = true;
            continue;
        }
        if (!exports) continue;
        // The leading '@' has to go first, or the cut below would find it at position 0 and leave
        // an empty name.
        std::string name = line[0] == '@' ? line.substr(1) : line;
        // Without an '@', find gives npos and substr keeps the whole name, so undecorated names
        // pass through unchanged.
        name = name.substr(0, name.find('@'));
        names.push_back(name);
    }
    return names;
}

TEST(IrqlTable, EveryImportedRoutineHasAnEntry) {
    // The C run-time and compiler helpers the kernel exports: not kernel
    // routines with an IRQL of their own.
    const std::set<std::string> exempt = {"memcpy",   "memset",   "_except_handler3", "_alldiv",
                                          "_allmul",  "_allrem",  "_allshl",          "_allshr",
                                          "_aulldiv", "_aullrem", "_aullshr"};
    std::set<std::string> routines;
    for (const sim::test::IrqlLimit& limit : sim::test::IrqlTable()) {
        routines.insert(limit.Routine);
    }
    // Counts the names really compared, without the exempt ones. If the files gave no names, the
    // loops would do nothing and the test would pass without having checked anything.
    size_t checked = 0;
    for (const char* file : {"ntoskrnl.def", "hal.def"}) {
        for (const std::string& name : ImportsOf(file)) {
            if (exempt.count(name) != 0) continue;
            // The plain name is needed: an entry with a suffix, such as "ExFreePoolWithTag (paged
            // pool)", does not count for the import.
            EXPECT_EQ(routines.count(name), 1u) << file << ": " << name << " has no IRQL entry";
            ++checked;
        }
    }
    EXPECT_GE(checked, 40u) << "the import definitions were not read";
}

}  // namespace
}  // namespace quorvel::simtest
