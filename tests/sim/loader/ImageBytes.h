// The loader tests' view of an image file: the shipped images of this build,
// and byte edits of them that keep the checksum right unless told otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/image/PeImage.h"

namespace quorvel::imagetest {

#if defined(QUORVEL_IMAGE_DIR)
// A constant beside the macro lets the tests compile in both kinds of build and decide at run time
// whether to skip.
inline constexpr bool kHaveImages = true;
inline std::string ImagePath(const std::string& file) { return QUORVEL_IMAGE_DIR "/" + file; }
#else
inline constexpr bool kHaveImages = false;
inline std::string ImagePath(const std::string& file) { return file; }
#endif

inline constexpr const char* kRegistryImage = "QuorvelRegistryMonitor.sys";
inline constexpr const char* kProcessImage = "QuorvelProcessMonitor.sys";
inline constexpr const char* kDecliningImage = "fixtures/QuorvelDecliningGuard.sys";
inline constexpr const char* kTimerImage = "fixtures/QuorvelImageTimer.sys";

// Belongs directly in the body of a test: GTEST_SKIP returns from the function it stands in, so
// inside a helper it would leave only the helper.
#define SKIP_WITHOUT_IMAGES()                                                 \
    if (!::quorvel::imagetest::kHaveImages) {                                 \
        GTEST_SKIP() << "this build has no kernel images (clang-14, lld-14)"; \
    }

// A file that cannot be opened records a failure without stopping the test, and the result is then
// empty.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Offsets into a PE32 file's headers.
struct Layout {
    // Coff points behind the 4-byte signature, at the COFF header itself.
    size_t Coff = 0;
    size_t Optional = 0;
    size_t SectionTable = 0;
    uint16_t SectionCount = 0;
};

// Copying with memcpy allows any offset, aligned or not. The bytes are taken in the host's order,
// which fits the little-endian format on a little-endian host. The caller makes sure that the
// whole value lies within the bytes.
inline uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, &bytes[at], 4);
    return value;
}
inline uint16_t Get16(const std::vector<uint8_t>& bytes, size_t at) {
    uint16_t value;
    std::memcpy(&value, &bytes[at], 2);
    return value;
}
inline void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}
inline void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    std::memcpy(&bytes[at], &value, 2);
}

// The value at 0x3c is the offset of the PE signature. With 0x80 there, Coff is 0x84 and Optional,
// 20 bytes on, is 0x98; an optional header of 0xE0 bytes then puts SectionTable at 0x178. The
// header's size is read from the file and not assumed, as it decides where the table begins.
inline Layout LayoutOf(const std::vector<uint8_t>& bytes) {
    Layout layout;
    layout.Coff = Get32(bytes, 0x3c) + 4;
    layout.Optional = layout.Coff + 20;
    layout.SectionCount = Get16(bytes, layout.Coff + 2);
    layout.SectionTable = layout.Optional + Get16(bytes, layout.Coff + 16);
    return layout;
}

// The header of the named section.
inline size_t SectionHeader(const std::vector<uint8_t>& bytes, const char* name) {
    const Layout layout = LayoutOf(bytes);
    for (uint16_t i = 0; i < layout.SectionCount; ++i) {
        const size_t at = layout.SectionTable + 40u * i;
        // A section name fills 8 bytes and has no NUL when it uses them all, so the comparison
        // stops after 8.
        if (std::strncmp(reinterpret_cast<const char*>(&bytes[at]), name, 8) == 0) return at;
    }
    ADD_FAILURE() << "no section " << name;
    // The failure is already recorded; the first header gives the caller an offset to go on with.
    return layout.SectionTable;
}

// The file offset of an RVA inside a section's data.
inline size_t FileOffsetOf(const std::vector<uint8_t>& bytes, uint32_t rva) {
    const Layout layout = LayoutOf(bytes);
    for (uint16_t i = 0; i < layout.SectionCount; ++i) {
        const size_t at = layout.SectionTable + 40u * i;
        const uint32_t begin = Get32(bytes, at + 12);
        // Offsets 12, 16 and 20 hold the section's RVA, the size of its data in the file and that
        // data's file offset. A section at RVA 0x1000 with 0x200 bytes at offset 0x400 maps 0x1010
        // to 0x410. RVA 0x1200 is outside it, even if the section is larger in memory.
        if (rva >= begin && rva < begin + Get32(bytes, at + 16)) {
            return Get32(bytes, at + 20) + (rva - begin);
        }
    }
    ADD_FAILURE() << "rva " << rva << " is in no section's data";
    return 0;
}

// Has to follow the last edit, since a byte changed later makes the stored sum wrong again.
inline void FixChecksum(std::vector<uint8_t>& bytes) {
    const size_t field = LayoutOf(bytes).Optional + 64;
    Put32(bytes, field, image::PeChecksum(bytes, field));
}

// Replaces the first occurrence of `from` (with its NUL) by `to`, of the same
// length.
inline void ReplaceName(std::vector<uint8_t>& bytes, const std::string& from,
                        const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    // The NUL keeps a name from matching the start of a longer one: "Foo" does not match within
    // "FooBar".
    const std::string needle = from + '\0';
    auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(it, bytes.end()) << from;
    // Only the characters are replaced and the NUL behind them stays. The checksum is not updated
    // here, so a caller that wants it right calls FixChecksum afterwards.
    std::copy(to.begin(), to.end(), it);
}

}  // namespace quorvel::imagetest
