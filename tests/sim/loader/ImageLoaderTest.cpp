// Drivers from their image files: the shipped images load, run and unmap;
// each section keeps its own protection; an image off its preferred base
// runs relocated; every import the images make is bound, and the binding
// table agrees with the import definitions routine by routine.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/image/ImageMapping.h"
#include "platform/sim/sim.h"
#include "platform/sim/testing.h"
#include "processmonitor/ProcessMonitorPublic.h"
#include "registrymonitor/RegistryMonitorPublic.h"
#include "sim/loader/ImageBytes.h"

namespace quorvel::imagetest {
namespace {

class ImageLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SKIP_WITHOUT_IMAGES();
        if (!sim::CanLoadDriverImages()) GTEST_SKIP() << "images run in the i386 build only";
        sim::ResetKernel();
    }

    sim::Driver* Load(const char* file, std::u16string_view name) {
        sim::Driver* driver = nullptr;
        std::string error;
        EXPECT_EQ(sim::LoadDriverImage(ImagePath(file), name, &driver, &error), STATUS_SUCCESS)
            << error;
        EXPECT_EQ(error, "");
        return driver;
    }
    static uintptr_t BaseOf(sim::Driver* driver) {
        return reinterpret_cast<uintptr_t>(sim::DriverObjectOf(driver)->DriverStart);
    }
    static size_t SizeOf(sim::Driver* driver) { return sim::DriverObjectOf(driver)->DriverSize; }
};

struct Mapping {
    uintptr_t Begin, End;
    std::string Access;  // "r-xp"
};

std::vector<Mapping> MappingsIn(uintptr_t begin, uintptr_t end) {
    std::vector<Mapping> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        Mapping mapping;
        char access[8] = {};
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, access) != 3) continue;
        mapping = {from, to, access};
        if (mapping.Begin < end && begin < mapping.End) found.push_back(mapping);
    }
    return found;
}

// The access of the page holding an address, from the process's map.
std::string AccessAt(uintptr_t address) {
    for (const Mapping& mapping : MappingsIn(address, address + 1)) return mapping.Access;
    return "unmapped";
}

HANDLE Open(std::u16string_view link) {
    HANDLE handle = nullptr;
    EXPECT_EQ(
        sim::ClientOpen(link, GENERIC_READ | GENERIC_WRITE, sim::Token::Administrator, &handle),
        STATUS_SUCCESS);
    return handle;
}

// One poll into user memory; the status, and the bytes in *information.
NTSTATUS PollOnce(HANDLE handle, ULONG code, ULONG length, ULONG_PTR* information) {
    void* buffer = sim::UserAlloc(length);
    const NTSTATUS status =
        sim::ClientDeviceIoControl(handle, code, nullptr, 0, buffer, length, information);
    sim::UserFree(buffer);
    return status;
}

TEST_F(ImageLoaderTest, TheRegistryImageLoadsServesAndUnmapsClean) {
    sim::Driver* driver = Load(kRegistryImage, u"QuorvelRegistryMonitor");
    ASSERT_NE(driver, nullptr);
    const uintptr_t base = BaseOf(driver);
    const size_t size = SizeOf(driver);
    EXPECT_EQ(size, 0x6000u);
    EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 1u);
    HANDLE client = Open(QUORVEL_REGISTRY_LINK_NAME);
    ULONG_PTR information = 1;
    EXPECT_EQ(PollOnce(client, IOCTL_QUORVEL_GET_REGEVENTS, 4096, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);

    EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
    EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 0u);
    EXPECT_TRUE(MappingsIn(base, base + size).empty()) << "the image is still mapped";
}

// A driver that leaves its callback, timer and device behind gets them listed
// and taken back, and its image stays mapped: the kernel may still hold
// addresses inside it.
TEST_F(ImageLoaderTest, AnImageWithLeftoversStaysMapped) {
    sim::Driver* driver = Load(kRegistryImage, u"QuorvelRegistryMonitor");
    ASSERT_NE(driver, nullptr);
    const uintptr_t base = BaseOf(driver);
    sim::DriverObjectOf(driver)->DriverUnload = nullptr;  // as if it had none
    const std::vector<std::string> left = sim::UnloadDriver(driver);
    const auto listed = [&](const std::string& part) {
        return std::any_of(left.begin(), left.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(listed("registry callback")) << ::testing::PrintToString(left);
    EXPECT_TRUE(listed("set timers: 1")) << ::testing::PrintToString(left);
    EXPECT_TRUE(listed("device \\Device\\QuorvelRegistryMonitor"))
        << ::testing::PrintToString(left);
    EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 0u);
    EXPECT_EQ(AccessAt(base + 0x1000), "r-xp") << "the image was unmapped";
}

// A timer the kernel still holds inside the image is a leftover of its own,
// beside the driver's count of set timers.
TEST_F(ImageLoaderTest, ATimerLeftInTheImagesDataIsALeftover) {
    sim::Driver* driver = Load(kTimerImage, u"QuorvelImageTimer");
    ASSERT_NE(driver, nullptr);
    const uintptr_t base = BaseOf(driver);
    const std::vector<std::string> left = sim::UnloadDriver(driver);
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0], "set timers: 1");
    EXPECT_EQ(left[1].rfind("in the image QuorvelImageTimer.sys: ", 0), 0u) << left[1];
    EXPECT_EQ(AccessAt(base + 0x1000), "r-xp") << "the image was unmapped";
}

TEST_F(ImageLoaderTest, EachSectionHasItsOwnProtectionAndNoneIsWritableCode) {
    sim::Driver* driver = Load(kRegistryImage, u"QuorvelRegistryMonitor");
    ASSERT_NE(driver, nullptr);
    const uintptr_t base = BaseOf(driver);
    struct Case {
        uint32_t Rva;
        const char* Access;
    };
    // Headers, .text, .rdata, .data, .reloc of the registry image.
    for (const Case& c : {Case{0x0000, "r--p"}, Case{0x1000, "r-xp"}, Case{0x3000, "r--p"},
                          Case{0x4000, "rw-p"}, Case{0x5000, "r--p"}}) {
        EXPECT_EQ(AccessAt(base + c.Rva), c.Access) << "rva " << c.Rva;
    }
    for (const Mapping& mapping : MappingsIn(base, base + SizeOf(driver))) {
        EXPECT_FALSE(mapping.Access[1] == 'w' && mapping.Access[2] == 'x')
            << std::hex << mapping.Begin << " " << mapping.Access;
    }
    EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
}

TEST_F(ImageLoaderTest, ImagesOffTheirPreferredBaseRunRelocated) {
    // Both images prefer the same base: the second always moves, and the
    // registry image is made to move as well.
    image::AvoidPreferredBaseOnce();
    sim::Driver* registry = Load(kRegistryImage, u"QuorvelRegistryMonitor");
    sim::Driver* process = Load(kProcessImage, u"QuorvelProcessMonitor");
    ASSERT_NE(registry, nullptr);
    ASSERT_NE(process, nullptr);
    EXPECT_NE(BaseOf(registry), 0x10000u);
    EXPECT_NE(BaseOf(process), BaseOf(registry));
    EXPECT_EQ(BaseOf(registry) % 0x1000, 0u);

    // The drain and the poll go through the relocated tables and strings.
    HANDLE registryClient = Open(QUORVEL_REGISTRY_LINK_NAME);
    HANDLE processClient = Open(QUORVEL_PROCESS_LINK_NAME);
    ULONG_PTR information = 1;
    EXPECT_EQ(PollOnce(registryClient, IOCTL_QUORVEL_GET_REGEVENTS, 4096, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(PollOnce(processClient, IOCTL_QUORVEL_GET_PROCINFO, 4096, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(sim::ClientClose(registryClient), STATUS_SUCCESS);
    EXPECT_EQ(sim::ClientClose(processClient), STATUS_SUCCESS);
    EXPECT_EQ(sim::UnloadDriver(process), std::vector<std::string>{});
    EXPECT_EQ(sim::UnloadDriver(registry), std::vector<std::string>{});
}

TEST_F(ImageLoaderTest, AGuardWhoseFilterDeclinesIsABugCheck) {
    EXPECT_DEATH(
        {
            sim::Driver* driver = nullptr;
            std::string error;
            sim::LoadDriverImage(ImagePath(kDecliningImage), u"QuorvelDeclining", &driver, &error);
        },
        // The read of the null address, in the kernel's copy the image called:
        // the access violation's code, address, read (0) and the address read.
        "unhandled exception 0xC0000005 at 0x[0-9a-f]+\n"
        "BUGCHECK 0x0000001E \\(0xc0000005, 0x[0-9a-f]+, 0x0, 0x0\\)");
}

// The import definitions' routines: module and decorated name, per line.
std::set<std::pair<std::string, std::string>> DefinedRoutines() {
    const char* source = std::getenv("QUORVEL_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    std::set<std::pair<std::string, std::string>> routines;
    for (const char* def : {"ntoskrnl.def", "hal.def"}) {
        std::ifstream in(std::string(source ? source : ".") + "/platform/nt/" + def);
        EXPECT_TRUE(in) << def;
        std::string line, module;
        bool exports = false;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string word;
            if (!(words >> word) || word[0] == ';') continue;
            if (word == "LIBRARY") {
                words >> module;
            } else if (word == "EXPORTS") {
                exports = true;
            } else if (exports) {
                routines.emplace(module, word);
            }
        }
    }
    return routines;
}

TEST_F(ImageLoaderTest, TheBindingTableIsTheImportDefinitions) {
    std::set<std::pair<std::string, std::string>> bound;
    for (const sim::test::ImageImportBinding& binding : sim::test::ImageImportBindings()) {
        bound.emplace(binding.Module, binding.Decorated);
        EXPECT_NE(binding.Address, nullptr) << binding.Name;
    }
    const std::set<std::pair<std::string, std::string>> defined = DefinedRoutines();
    for (const auto& routine : defined) {
        EXPECT_TRUE(bound.count(routine)) << routine.first << "!" << routine.second << " not bound";
    }
    for (const auto& routine : bound) {
        EXPECT_TRUE(defined.count(routine))
            << routine.first << "!" << routine.second << " bound but not defined";
    }
    // And every import of the shipped images is one of them.
    std::set<std::pair<std::string, std::string>> names;
    for (const sim::test::ImageImportBinding& binding : sim::test::ImageImportBindings()) {
        names.emplace(binding.Module, binding.Name);
    }
    for (const char* file : {kRegistryImage, kProcessImage, kDecliningImage, kTimerImage}) {
        image::PeImage parsed;
        ASSERT_EQ(image::ParsePeImage(ReadFile(ImagePath(file)), &parsed), "");
        for (const image::Import& import : parsed.Imports) {
            EXPECT_TRUE(names.count({import.Module, import.Name}))
                << file << " imports " << import.Module << "!" << import.Name;
        }
    }
}

const void* Bound(const char* name) {
    for (const sim::test::ImageImportBinding& binding : sim::test::ImageImportBindings()) {
        if (binding.Name == name) return binding.Address;
    }
    ADD_FAILURE() << name << " not bound";
    return nullptr;
}

// The shift helpers take the value in EDX:EAX and the count in CL.
uint64_t CallShift(const void* helper, uint64_t value, uint32_t count) {
    uint32_t low = static_cast<uint32_t>(value);
    uint32_t high = static_cast<uint32_t>(value >> 32);
#if defined(__i386__)
    asm volatile("call *%[helper]"
                 : "+a"(low), "+d"(high), "+c"(count)
                 : [helper] "r"(helper)
                 : "memory", "cc");
#else
    (void)helper;
    (void)count;
#endif
    return uint64_t{high} << 32 | low;
}

TEST_F(ImageLoaderTest, TheCompilersHelpersComputeWhatTheOperatorsDo) {
    using Signed = LONGLONG(NTAPI*)(LONGLONG, LONGLONG);
    using Unsigned = ULONGLONG(NTAPI*)(ULONGLONG, ULONGLONG);
    const auto div = reinterpret_cast<Signed>(const_cast<void*>(Bound("_alldiv")));
    const auto mul = reinterpret_cast<Signed>(const_cast<void*>(Bound("_allmul")));
    const auto rem = reinterpret_cast<Signed>(const_cast<void*>(Bound("_allrem")));
    const auto udiv = reinterpret_cast<Unsigned>(const_cast<void*>(Bound("_aulldiv")));
    const auto urem = reinterpret_cast<Unsigned>(const_cast<void*>(Bound("_aullrem")));
    const LONGLONG a = -0x123456789abLL, b = 0x1234567;
    EXPECT_EQ(div(a, b), a / b);
    EXPECT_EQ(rem(a, b), a % b);
    EXPECT_EQ(mul(a, b),
              static_cast<LONGLONG>(static_cast<ULONGLONG>(a) * static_cast<ULONGLONG>(b)));
    EXPECT_EQ(udiv(0xfedcba9876543210ULL, 10), 0xfedcba9876543210ULL / 10);
    EXPECT_EQ(urem(0xfedcba9876543210ULL, 10), 0xfedcba9876543210ULL % 10);

    const uint64_t value = 0x8123456789abcdefULL;
    for (uint32_t count : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 100u}) {
        const uint64_t left = count >= 64 ? 0 : value << count;
        const uint64_t logical = count >= 64 ? 0 : value >> count;
        const int64_t arithmetic = static_cast<int64_t>(value) >> (count >= 64 ? 63 : count);
        EXPECT_EQ(CallShift(Bound("_allshl"), value, count), left) << count;
        EXPECT_EQ(CallShift(Bound("_aullshr"), value, count), logical) << count;
        EXPECT_EQ(CallShift(Bound("_allshr"), value, count), static_cast<uint64_t>(arithmetic))
            << count;
    }
}

}  // namespace
}  // namespace quorvel::imagetest
