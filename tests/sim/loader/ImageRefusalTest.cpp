// Broken images, made by editing the shipped ones: each is refused with its
// cause named, by the parser in every build and by the loader, which then
// maps nothing and creates no driver, where images can run.
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/image/PeImage.h"
#include "platform/sim/sim.h"
#include "sim/loader/ImageBytes.h"

namespace quorvel::imagetest {
namespace {

using Bytes = std::vector<uint8_t>;

struct Refusal {
    const char* What;
    const char* Image;
    std::function<void(Bytes&)> Edit;  // the checksum is fixed after it unless said
    bool KeepChecksum;
    bool Parses;  // a sound file that only the binding refuses
    const char* Cause;
    NTSTATUS Status;
};

uint32_t ImportLookupTable(const Bytes& bytes) {
    const uint32_t directory = Get32(bytes, LayoutOf(bytes).Optional + 96 + 8);
    return Get32(bytes, FileOffsetOf(bytes, directory));
}

uint32_t RelocationBlock(const Bytes& bytes) {
    return static_cast<uint32_t>(
        FileOffsetOf(bytes, Get32(bytes, LayoutOf(bytes).Optional + 96 + 5 * 8)));
}

const std::vector<Refusal>& Refusals() {
    static const std::vector<Refusal> table = {
        {"no MZ header", kRegistryImage, [](Bytes& b) { b[0] = 'X'; }, false, false,
         "not an executable: no MZ header", STATUS_INVALID_IMAGE_FORMAT},
        {"bad checksum", kRegistryImage, [](Bytes& b) { b[0x60] ^= 0x01; }, true, false,
         "bad checksum: the header says", STATUS_IMAGE_CHECKSUM_MISMATCH},
        {"wrong machine", kRegistryImage, [](Bytes& b) { Put16(b, LayoutOf(b).Coff, 0x8664); },
         false, false, "wrong machine 0x8664", STATUS_INVALID_IMAGE_FORMAT},
        {"GUI subsystem", kRegistryImage, [](Bytes& b) { Put16(b, LayoutOf(b).Optional + 68, 2); },
         false, false, "not a driver: subsystem 2", STATUS_INVALID_IMAGE_FORMAT},
        {"a DLL", kRegistryImage,
         [](Bytes& b) {
             const size_t at = LayoutOf(b).Coff + 18;
             Put16(b, at, Get16(b, at) | 0x2000);
         },
         false, false, "not a driver: the image is a DLL", STATUS_INVALID_IMAGE_FORMAT},
        {"truncated", kRegistryImage, [](Bytes& b) { b.resize(0x1000); }, false, false,
         "truncated: section .text has its data at [0x400, 0x1800) of a file of 0x1000 bytes",
         STATUS_INVALID_IMAGE_FORMAT},
        {"overlapping in memory", kRegistryImage,
         [](Bytes& b) { Put32(b, SectionHeader(b, ".rdata") + 12, 0x2000); }, false, false,
         "overlapping sections: section .rdata at 0x2000 starts inside section .text",
         STATUS_INVALID_IMAGE_FORMAT},
        {"overlapping in the file", kRegistryImage,
         [](Bytes& b) { Put32(b, SectionHeader(b, ".rdata") + 20, 0x400); }, false, false,
         "overlapping sections: section .rdata's data", STATUS_INVALID_IMAGE_FORMAT},
        {"writable code", kRegistryImage,
         [](Bytes& b) {
             const size_t at = SectionHeader(b, ".text") + 36;
             Put32(b, at, Get32(b, at) | 0x80000000u);
         },
         false, false, "section .text is both writable and executable",
         STATUS_INVALID_IMAGE_FORMAT},
        {"sub-page section alignment", kRegistryImage,
         [](Bytes& b) { Put32(b, LayoutOf(b).Optional + 32, 0x200); }, false, false,
         "bad section alignment 0x200", STATUS_INVALID_IMAGE_FORMAT},
        {"entry point in data", kRegistryImage,
         [](Bytes& b) {
             Put32(b, LayoutOf(b).Optional + 16, Get32(b, SectionHeader(b, ".rdata") + 12));
         },
         false, false, "the entry point 0x3000 is not in executable code",
         STATUS_INVALID_IMAGE_FORMAT},
        {"unknown relocation type", kRegistryImage,
         [](Bytes& b) {
             const uint32_t entry = RelocationBlock(b) + 8;
             Put16(b, entry, static_cast<uint16_t>((Get16(b, entry) & 0x0FFF) | 0xA000));
         },
         false, false, "bad relocation: type 10 at", STATUS_INVALID_IMAGE_FORMAT},
        {"relocation outside the image", kRegistryImage,
         [](Bytes& b) { Put32(b, RelocationBlock(b), 0x00100000); }, false, false,
         "bad relocation: target 0x100", STATUS_INVALID_IMAGE_FORMAT},
        {"import by ordinal", kRegistryImage,
         [](Bytes& b) { Put32(b, FileOffsetOf(b, ImportLookupTable(b)), 0x80000005u); }, false,
         false, "an import by ordinal from ntoskrnl.exe (5)", STATUS_INVALID_IMAGE_FORMAT},
        {"an import the kernel lacks", kProcessImage,
         [](Bytes& b) { ReplaceName(b, "KeClearEvent", "KeBugCheckEx"); }, false, true,
         "imports the kernel does not provide: ntoskrnl.exe!KeBugCheckEx",
         STATUS_PROCEDURE_NOT_FOUND},
    };
    return table;
}

Bytes Edited(const Refusal& refusal) {
    Bytes bytes = ReadFile(ImagePath(refusal.Image));
    refusal.Edit(bytes);
    if (!refusal.KeepChecksum) FixChecksum(bytes);
    return bytes;
}

TEST(ImageParseTest, TheShippedImagesPass) {
    SKIP_WITHOUT_IMAGES();
    for (const char* file : {kRegistryImage, kProcessImage, kDecliningImage, kTimerImage}) {
        image::PeImage parsed;
        EXPECT_EQ(image::ParsePeImage(ReadFile(ImagePath(file)), &parsed), "") << file;
        EXPECT_EQ(parsed.ImageBase, 0x10000u) << file;
        EXPECT_FALSE(parsed.Relocations.empty()) << file;
        EXPECT_FALSE(parsed.Imports.empty()) << file;
    }
}

TEST(ImageParseTest, EachBrokenImageIsRefusedWithItsCause) {
    SKIP_WITHOUT_IMAGES();
    for (const Refusal& refusal : Refusals()) {
        image::PeImage parsed;
        const std::string cause = image::ParsePeImage(Edited(refusal), &parsed);
        if (refusal.Parses) {
            EXPECT_EQ(cause, "") << refusal.What;
        } else {
            EXPECT_NE(cause.find(refusal.Cause), std::string::npos)
                << refusal.What << ": " << cause;
        }
    }
}

TEST(ImageParseTest, ChecksumIsTheBuildsChecksum) {
    SKIP_WITHOUT_IMAGES();
    const Bytes bytes = ReadFile(ImagePath(kRegistryImage));
    const size_t field = LayoutOf(bytes).Optional + 64;
    EXPECT_EQ(image::PeChecksum(bytes, field), Get32(bytes, field));
    // An odd length counts its last byte as a word of its own.
    const Bytes odd = {0x01, 0x02, 0x03};
    EXPECT_EQ(image::PeChecksum(odd, 100), 0x0201u + 0x03u + 3u);
}

size_t MappingCount() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    size_t count = 0;
    while (std::getline(maps, line)) ++count;
    return count;
}

TEST(ImageLoadRefusalTest, EachBrokenImageMapsNothingAndCreatesNoDriver) {
    SKIP_WITHOUT_IMAGES();
    if (!sim::CanLoadDriverImages()) GTEST_SKIP() << "images run in the i386 build only";
    sim::ResetKernel();
    const std::string path = ::testing::TempDir() + "broken-image.sys";
    for (const Refusal& refusal : Refusals()) {
        const Bytes bytes = Edited(refusal);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const size_t before = MappingCount();
        sim::Driver* driver = reinterpret_cast<sim::Driver*>(1);
        std::string error;
        EXPECT_EQ(sim::LoadDriverImage(path, u"QuorvelBroken", &driver, &error), refusal.Status)
            << refusal.What;
        EXPECT_EQ(driver, nullptr) << refusal.What;
        EXPECT_NE(error.find(refusal.Cause), std::string::npos) << refusal.What << ": " << error;
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << "the error names the file: " << error;
        EXPECT_EQ(MappingCount(), before) << refusal.What;
        EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 0u);
    }
    unlink(path.c_str());
}

// Where image code cannot run, the refusal names the build before anything
// is read.
TEST(ImageLoadRefusalTest, ABuildThatCannotRunImagesSaysSo) {
    if (sim::CanLoadDriverImages()) GTEST_SKIP() << "this build runs images";
    sim::ResetKernel();
    sim::Driver* driver = reinterpret_cast<sim::Driver*>(1);
    std::string error;
    EXPECT_EQ(sim::LoadDriverImage("/nonexistent/QuorvelRegistryMonitor.sys",
                                   u"QuorvelRegistryMonitor", &driver, &error),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(error,
              "/nonexistent/QuorvelRegistryMonitor.sys: this build cannot run 32-bit x86 images "
              "(only the i386 build can)");
}

}  // namespace
}  // namespace quorvel::imagetest
