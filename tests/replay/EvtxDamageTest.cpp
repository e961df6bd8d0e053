// Damaged and empty event logs, made at test time from a recorded one: each
// is refused with what is wrong, before libevtx sizes anything by it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>

#include "replay/ReplayTestSupport.h"
#include "tools/replay/EvtxLayout.h"
#include "tools/replay/Readers.h"

namespace quorvel::replay::test {
namespace {

constexpr size_t kChunk = kEvtxFileHeaderSize;  // the first chunk's offset

void Put16(std::string* bytes, size_t offset, uint16_t value) {
    std::memcpy(bytes->data() + offset, &value, sizeof value);
}
void Put32(std::string* bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes->data() + offset, &value, sizeof value);
}
void Put64(std::string* bytes, size_t offset, uint64_t value) {
    std::memcpy(bytes->data() + offset, &value, sizeof value);
}

// The checksums of the file header and the first chunk made right again, so
// that only the patched field is wrong.
void Reseal(std::string* bytes) {
    if (bytes->size() < kEvtxFileHeaderSize) return;
    const std::string_view all(*bytes);
    Put32(bytes, 124, EvtxCrc32(all.substr(0, 120)));
    if (bytes->size() < kChunk + kEvtxChunkSize) return;
    const std::string_view chunk = all.substr(kChunk, kEvtxChunkSize);
    // The records' checksum first: the header's covers it.
    uint32_t freeSpace = 0;
    std::memcpy(&freeSpace, chunk.data() + 48, sizeof freeSpace);
    if (freeSpace >= kEvtxChunkHeaderSize && freeSpace <= kEvtxChunkSize) {
        Put32(bytes, kChunk + 52, EvtxCrc32(chunk.substr(512, freeSpace - 512)));
    }
    Put32(bytes, kChunk + 124, EvtxCrc32(chunk.substr(128, 384), EvtxCrc32(chunk.substr(0, 120))));
}

struct Damage {
    const char* Name;
    std::function<void(std::string*)> Apply;
    bool Reseal;
    const char* Expected;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.Name; }

class EvtxDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(EvtxDamageTest, IsRefusedWithWhatIsWrong) {
    QV_REQUIRE_FIXTURE(path, "sysmon-evtx/rundll32_cmd_schtask.evtx");
    if (!EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    std::string bytes;
    std::string error;
    ASSERT_TRUE(ReadWholeFile(path, &bytes, &error)) << error;
    ASSERT_EQ(bytes.size(), kEvtxFileHeaderSize + kEvtxChunkSize);
    GetParam().Apply(&bytes);
    if (GetParam().Reseal) Reseal(&bytes);

    const TempLog file("damaged.evtx", bytes);
    error = LoadError(file.Path());
    EXPECT_TRUE(error.starts_with(file.Path() + ": not a readable event log file: ")) << error;
    EXPECT_NE(error.find(GetParam().Expected), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvtxDamageTest,
    ::testing::Values(
        Damage{"Empty", [](std::string* b) { b->clear(); }, false, "an empty file"},
        Damage{"CutByOneByte", [](std::string* b) { b->pop_back(); }, false,
               "the file ends inside chunk 1 (65535 of 65536 bytes): cut short"},
        Damage{"CutInTheFileHeader", [](std::string* b) { b->resize(100); }, false,
               "the file header is cut short (100 of 4096 bytes)"},
        Damage{"HeaderAlone", [](std::string* b) { b->resize(kEvtxFileHeaderSize); }, false,
               "the file header counts 1 chunks, the file holds 0"},
        Damage{"NoChunks",
               [](std::string* b) {
                   b->resize(kEvtxFileHeaderSize);
                   Put16(b, 42, 0);
               },
               true, "no event records: an empty log"},
        Damage{"MoreChunksCountedThanHeld", [](std::string* b) { Put16(b, 42, 0xFFFF); }, true,
               "the file header counts 65535 chunks, the file holds 1"},
        Damage{"FileHeaderChecksum", [](std::string* b) { (*b)[24] ^= 1; }, false,
               "the file header's checksum"},
        Damage{"NoChunkSignature", [](std::string* b) { (*b)[kChunk] = 'X'; }, true,
               "chunk 1: no chunk signature"},
        Damage{"RecordNumbersPastTheRecords",
               [](std::string* b) {
                   Put64(b, kChunk + 16, 0x40000000);
                   Put64(b, kChunk + 32, 0x40000000);
               },
               true, "chunk 1: the header counts records 1 to 1073741824"},
        Damage{"FreeSpacePastTheChunk", [](std::string* b) { Put32(b, kChunk + 48, 0xFFFFFFF0); },
               true, "chunk 1: free space at offset 0xfffffff0"},
        Damage{"RecordSizePastTheChunk",
               [](std::string* b) { Put32(b, kChunk + 512 + 4, 0xFFFFFFF0); }, true,
               "chunk 1: record at offset 0x200: a size of 4294967280 bytes"},
        Damage{"LastRecordOffset", [](std::string* b) { Put32(b, kChunk + 44, 0x200); }, true,
               "chunk 1: the header puts the last record at offset 0x200"},
        Damage{"RecordBytesChanged", [](std::string* b) { (*b)[kChunk + 600] ^= 0x40; }, false,
               "chunk 1: the checksum of the chunk's records"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A log whose layout is sound but whose binary XML carries a crafted value
// count, found by the fuzzer (the bytes it changed in a recorded log): libevtx
// asks for 8 GiB on it. It reads in a process of its own, bounded to 256 MiB,
// so the replay refuses the file instead of the machine running out of memory.
TEST(EvtxCrafted, ATemplateThatAsksForGigabytesIsRefused) {
    QV_REQUIRE_FIXTURE(path, "sysmon-evtx/DE_sysmon-3-rdp-tun.evtx");
    if (!EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    std::string bytes;
    std::string error;
    ASSERT_TRUE(ReadWholeFile(path, &bytes, &error)) << error;
    const std::pair<size_t, uint8_t> changed[] = {
        {0x4897, 0x51}, {0x54eb, 0x31}, {0x7afb, 0xb7}, {0x817d, 0xbb}, {0x8fc6, 0x40},
        {0xaefd, 0x11}, {0xce03, 0x97}, {0xce04, 0xff}, {0xd915, 0x70}, {0xe9b3, 0x7f},
        {0xedda, 0x0a}, {0xeddb, 0x00}, {0xeddd, 0x00}, {0xedde, 0x00}, {0xeddf, 0x00},
        {0xede1, 0x00}, {0x100e4, 0x01}};
    for (const auto& [offset, value] : changed) bytes[offset] = static_cast<char>(value);
    Reseal(&bytes);
    EvtxLayout layout;
    ASSERT_TRUE(CheckEvtxLayout(bytes, &layout, &error)) << "the layout alone passes: " << error;

    const TempLog file("crafted.evtx", bytes);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    error = LoadError(file.Path());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The record libevtx could not build is named, or (where a failed
    // allocation ends the reader, as under AddressSanitizer) the bound it
    // broke; none of its memory was this process's.
    EXPECT_TRUE(error.starts_with(file.Path() + ":record 35: ") ||
                (error.starts_with(file.Path() + ": not a readable event log file: ") &&
                 error.find("256 MiB") != std::string::npos))
        << error;
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB of peak memory";
}

TEST(EvtxLayout, TheRecordedLogsPass) {
    for (const char* name :
         {"sysmon-evtx/rundll32_cmd_schtask.evtx", "sysmon-evtx/DE_sysmon-3-rdp-tun.evtx"}) {
        QV_REQUIRE_FIXTURE(path, name);
        std::string bytes;
        std::string error;
        ASSERT_TRUE(ReadWholeFile(path, &bytes, &error)) << error;
        EvtxLayout layout;
        EXPECT_TRUE(CheckEvtxLayout(bytes, &layout, &error)) << name << ": " << error;
        EXPECT_EQ(layout.Chunks, 1u) << name;
        EXPECT_GT(layout.Records, 0u) << name;
    }
}

}  // namespace
}  // namespace quorvel::replay::test
