// A PE32 kernel image as the loader sees it: the parsed headers, sections,
// imports and base relocations of a file, each checked as the kernel's own
// loader checks a driver before it maps anything.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvel::image {

inline constexpr uint16_t kMachineI386 = 0x014c;
inline constexpr uint16_t kSubsystemNative = 1;

// Section characteristics the loader acts on.
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionRead = 0x40000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

struct Section {
    std::string Name;
    uint32_t Rva = 0;
    uint32_t VirtualSize = 0;  // bytes in memory; the rest of its span is zero
    uint32_t RawOffset = 0;
    uint32_t RawSize = 0;
    uint32_t Characteristics = 0;
};

// One import by name; SlotRva is its entry in the import address table.
struct Import {
    std::string Module;
    std::string Name;
    uint32_t SlotRva = 0;
};

struct PeImage {
    uint32_t ImageBase = 0;
    uint32_t SizeOfImage = 0;
    uint32_t SizeOfHeaders = 0;
    uint32_t SectionAlignment = 0;
    uint32_t EntryRva = 0;
    bool RelocationsStripped = false;
    std::vector<Section> Sections;
    std::vector<Import> Imports;
    // Where a 32-bit absolute address sits that moves with the image.
    std::vector<uint32_t> Relocations;
};

// Parses and checks the whole file; on refusal returns the cause ("wrong
// machine 0x8664", "bad checksum ...") and leaves *image unspecified. An empty
// string is success.
std::string ParsePeImage(std::span<const uint8_t> file, PeImage* image);

// Whether a refusal of ParsePeImage is the checksum's (the kernel answers it
// with a status of its own).
bool IsChecksumRefusal(const std::string& cause);

// The PE checksum of a file: its 16-bit little-endian words summed with the
// carry folded back, the 4-byte checksum field at checksumOffset counted as
// zero, plus the file's length.
uint32_t PeChecksum(std::span<const uint8_t> file, size_t checksumOffset);

}  // namespace quorvel::image
