// The checks run in the order of the file: headers, sections, then the
// tables inside the sections. The first failure is the answer.
#include "platform/image/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace quorvel::image {
namespace {

constexpr uint16_t kFileRelocationsStripped = 0x0001;
constexpr uint16_t kFileExecutable = 0x0002;
constexpr uint16_t kFile32BitMachine = 0x0100;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kOptionalMagicPe32 = 0x010b;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kOptionalChecksum = 64;
constexpr size_t kOptionalDirectories = 96;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryRelocation = 5;
constexpr uint32_t kPageSize = 4096;
constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationHighLow = 3;
constexpr std::string_view kChecksumRefusal = "bad checksum";

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool PowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t AlignUp(uint64_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

class Parser {
public:
    Parser(std::span<const uint8_t> file, PeImage* image) : file_(file), image_(image) {}

    std::string Run() {
        std::string error = Headers();
        if (error.empty()) error = Sections();
        if (error.empty()) error = Imports();
        if (error.empty()) error = Relocations();
        return error;
    }

private:
    bool Fits(uint64_t offset, uint64_t length) const {
        return offset <= file_.size() && length <= file_.size() - offset;
    }
    uint16_t U16(size_t offset) const { return file_[offset] | file_[offset + 1] << 8; }
    uint32_t U32(size_t offset) const {
        return U16(offset) | static_cast<uint32_t>(U16(offset + 2)) << 16;
    }

    std::string Headers() {
        if (!Fits(0, 0x40) || file_[0] != 'M' || file_[1] != 'Z') {
            return "not an executable: no MZ header";
        }
        pe_ = U32(0x3c);
        if (!Fits(pe_, 4 + kCoffHeaderSize) || std::memcmp(&file_[pe_], "PE\0\0", 4) != 0) {
            return "not an executable: no PE signature";
        }
        const size_t coff = pe_ + 4;
        const uint16_t machine = U16(coff);
        if (machine != kMachineI386) {
            return "wrong machine " + Hex(machine) + " (an i386 image is " + Hex(kMachineI386) +
                   ")";
        }
        sectionCount_ = U16(coff + 2);
        const uint16_t optionalSize = U16(coff + 16);
        const uint16_t characteristics = U16(coff + 18);
        optional_ = coff + kCoffHeaderSize;
        if (optionalSize < kOptionalDirectories || !Fits(optional_, optionalSize) ||
            U16(optional_) != kOptionalMagicPe32) {
            return "not a PE32 image: no 32-bit optional header";
        }
        if ((characteristics & kFileExecutable) == 0 ||
            (characteristics & kFile32BitMachine) == 0) {
            return "not a driver: characteristics " + Hex(characteristics) +
                   " lack the executable or 32-bit machine flag";
        }
        if ((characteristics & kFileDll) != 0) {
            return "not a driver: the image is a DLL";
        }
        const uint16_t subsystem = U16(optional_ + 68);
        if (subsystem != kSubsystemNative) {
            return "not a driver: subsystem " + std::to_string(subsystem) + " (native is " +
                   std::to_string(kSubsystemNative) + ")";
        }
        const size_t checksumOffset = optional_ + kOptionalChecksum;
        const uint32_t stored = U32(checksumOffset);
        const uint32_t computed = PeChecksum(file_, checksumOffset);
        if (stored != computed) {
            return std::string(kChecksumRefusal) + ": the header says " + Hex(stored) +
                   ", the file sums to " + Hex(computed);
        }
        image_->RelocationsStripped = (characteristics & kFileRelocationsStripped) != 0;
        image_->EntryRva = U32(optional_ + 16);
        image_->ImageBase = U32(optional_ + 28);
        image_->SectionAlignment = U32(optional_ + 32);
        fileAlignment_ = U32(optional_ + 36);
        image_->SizeOfImage = U32(optional_ + 56);
        image_->SizeOfHeaders = U32(optional_ + 60);
        const uint32_t directoryCount = U32(optional_ + 92);
        if (directoryCount > (optionalSize - kOptionalDirectories) / 8) {
            return "not a PE32 image: " + std::to_string(directoryCount) +
                   " data directories do not fit the optional header";
        }
        auto directory = [&](uint32_t index) {
            if (index >= directoryCount) return std::pair<uint32_t, uint32_t>{0, 0};
            const size_t at = optional_ + kOptionalDirectories + 8 * index;
            return std::pair<uint32_t, uint32_t>{U32(at), U32(at + 4)};
        };
        imports_ = directory(kDirectoryImport);
        relocations_ = directory(kDirectoryRelocation);
        sectionTable_ = optional_ + optionalSize;

        const uint32_t alignment = image_->SectionAlignment;
        if (!PowerOfTwo(alignment) || alignment < kPageSize) {
            return "bad section alignment " + Hex(alignment) +
                   ": sections need whole pages of their own (" + Hex(kPageSize) + ")";
        }
        if (!PowerOfTwo(fileAlignment_) || fileAlignment_ < 512 || fileAlignment_ > alignment) {
            return "bad file alignment " + Hex(fileAlignment_);
        }
        if (image_->SizeOfImage == 0 || image_->SizeOfImage % alignment != 0) {
            return "bad image size " + Hex(image_->SizeOfImage) + ": not a whole number of " +
                   Hex(alignment) + " sections";
        }
        const uint64_t headersEnd = sectionTable_ + uint64_t{sectionCount_} * kSectionHeaderSize;
        if (sectionCount_ == 0 || headersEnd > image_->SizeOfHeaders ||
            !Fits(0, image_->SizeOfHeaders) || image_->SizeOfHeaders > image_->SizeOfImage) {
            return "truncated headers: the section table ends at " + Hex(headersEnd) +
                   ", the headers are " + Hex(image_->SizeOfHeaders) + " bytes, the file " +
                   Hex(file_.size());
        }
        return {};
    }

    std::string Sections() {
        const uint32_t alignment = image_->SectionAlignment;
        uint64_t memoryEnd = AlignUp(image_->SizeOfHeaders, alignment);
        std::string previous = "the headers";
        std::vector<std::pair<uint64_t, uint64_t>> raw{{0, image_->SizeOfHeaders}};
        for (uint16_t i = 0; i < sectionCount_; ++i) {
            const size_t at = sectionTable_ + size_t{i} * kSectionHeaderSize;
            Section section;
            const char* name = reinterpret_cast<const char*>(&file_[at]);
            section.Name.assign(name, strnlen(name, 8));
            section.VirtualSize = U32(at + 8);
            section.Rva = U32(at + 12);
            section.RawSize = U32(at + 16);
            section.RawOffset = U32(at + 20);
            section.Characteristics = U32(at + 36);
            const uint64_t span =
                AlignUp(std::max(section.VirtualSize, section.RawSize), alignment);
            const std::string label = "section " + section.Name;
            if (section.Rva % alignment != 0) {
                return "misaligned " + label + " at " + Hex(section.Rva);
            }
            if (section.Rva < memoryEnd) {
                return "overlapping sections: " + label + " at " + Hex(section.Rva) +
                       " starts inside " + previous + " (which ends at " + Hex(memoryEnd) + ")";
            }
            if (section.Rva + span > image_->SizeOfImage) {
                return label + " ends at " + Hex(section.Rva + span) + ", past the image size " +
                       Hex(image_->SizeOfImage);
            }
            if (section.RawSize != 0) {
                if (section.RawOffset % fileAlignment_ != 0) {
                    return "misaligned " + label + " data at file offset " + Hex(section.RawOffset);
                }
                if (!Fits(section.RawOffset, section.RawSize)) {
                    return "truncated: " + label + " has its data at [" + Hex(section.RawOffset) +
                           ", " + Hex(uint64_t{section.RawOffset} + section.RawSize) +
                           ") of a file of " + Hex(file_.size()) + " bytes";
                }
                const uint64_t begin = section.RawOffset;
                const uint64_t end = begin + section.RawSize;
                for (const auto& [otherBegin, otherEnd] : raw) {
                    if (begin < otherEnd && otherBegin < end) {
                        return "overlapping sections: " + label + "'s data at [" + Hex(begin) +
                               ", " + Hex(end) + ") overlaps other data of the file";
                    }
                }
                raw.emplace_back(begin, end);
            }
            if ((section.Characteristics & kSectionWrite) != 0 &&
                (section.Characteristics & kSectionExecute) != 0) {
                return label + " is both writable and executable";
            }
            memoryEnd = section.Rva + span;
            previous = label;
            image_->Sections.push_back(std::move(section));
        }
        const Section* entry = SectionOf(image_->EntryRva, 1);
        if (entry == nullptr || (entry->Characteristics & kSectionExecute) == 0) {
            return "the entry point " + Hex(image_->EntryRva) + " is not in executable code";
        }
        return {};
    }

    // The section whose memory holds [rva, rva + length), or null.
    const Section* SectionOf(uint64_t rva, uint64_t length) const {
        for (const Section& section : image_->Sections) {
            const uint64_t size = std::max(section.VirtualSize, section.RawSize);
            if (rva >= section.Rva && rva + length <= section.Rva + size) return &section;
        }
        return nullptr;
    }

    // The file offset of [rva, rva + length) when the file holds those bytes.
    std::optional<size_t> FileOffset(uint64_t rva, uint64_t length) const {
        const Section* section = SectionOf(rva, length);
        if (section == nullptr || rva + length > uint64_t{section->Rva} + section->RawSize) {
            return std::nullopt;
        }
        return section->RawOffset + static_cast<size_t>(rva - section->Rva);
    }

    std::optional<std::string> StringAt(uint32_t rva) const {
        std::optional<size_t> at = FileOffset(rva, 1);
        if (!at) return std::nullopt;
        const Section* section = SectionOf(rva, 1);
        const size_t end = section->RawOffset + section->RawSize;
        const char* text = reinterpret_cast<const char*>(&file_[*at]);
        const size_t length = strnlen(text, end - *at);
        if (*at + length == end) return std::nullopt;
        return std::string(text, length);
    }

    std::string Imports() {
        const auto [rva, size] = imports_;
        if (size == 0) return {};
        for (uint32_t descriptor = rva;; descriptor += 20) {
            std::optional<size_t> at = FileOffset(descriptor, 20);
            if (!at)
                return "bad import table: descriptor at " + Hex(descriptor) + " outside the file";
            const uint32_t lookup = U32(*at);
            const uint32_t nameRva = U32(*at + 12);
            const uint32_t slots = U32(*at + 16);
            if (nameRva == 0 && slots == 0) return {};
            std::optional<std::string> module = StringAt(nameRva);
            if (!module) return "bad import table: module name at " + Hex(nameRva);
            const uint32_t thunks = lookup != 0 ? lookup : slots;
            for (uint32_t index = 0;; ++index) {
                std::optional<size_t> thunk = FileOffset(thunks + 4ull * index, 4);
                if (!thunk || !SectionOf(slots + 4ull * index, 4)) {
                    return "bad import table: " + *module + "'s entries run outside the image";
                }
                const uint32_t value = U32(*thunk);
                if (value == 0) break;
                if ((value & 0x80000000u) != 0) {
                    return "an import by ordinal from " + *module + " (" +
                           std::to_string(value & 0xFFFF) + "): the kernel binds by name only";
                }
                std::optional<std::string> name = StringAt(value + 2);
                if (!name) return "bad import table: " + *module + " entry name at " + Hex(value);
                image_->Imports.push_back({*module, *name, slots + 4 * index});
            }
        }
    }

    std::string Relocations() {
        const auto [rva, size] = relocations_;
        if (size == 0) return {};
        std::optional<size_t> base = FileOffset(rva, size);
        if (!base) return "bad relocation table: " + Hex(rva) + " outside the file";
        for (uint32_t offset = 0; offset < size;) {
            if (size - offset < 8) return "bad relocation block at " + Hex(rva + offset);
            const uint32_t page = U32(*base + offset);
            const uint32_t blockSize = U32(*base + offset + 4);
            if (blockSize < 8 || blockSize % 2 != 0 || blockSize > size - offset) {
                return "bad relocation block at " + Hex(rva + offset) + ": size " + Hex(blockSize);
            }
            for (uint32_t entry = 8; entry < blockSize; entry += 2) {
                const uint16_t word = U16(*base + offset + entry);
                const uint16_t type = word >> 12;
                const uint64_t target = uint64_t{page} + (word & 0x0FFF);
                if (type == kRelocationAbsolute) continue;
                if (type != kRelocationHighLow) {
                    return "bad relocation: type " + std::to_string(type) + " at " + Hex(target) +
                           " (only 32-bit absolute ones are applied)";
                }
                if (SectionOf(target, 4) == nullptr) {
                    return "bad relocation: target " + Hex(target) +
                           " outside the image's sections";
                }
                image_->Relocations.push_back(static_cast<uint32_t>(target));
            }
            offset += blockSize;
        }
        return {};
    }

    std::span<const uint8_t> file_;
    PeImage* image_;
    size_t pe_ = 0;
    size_t optional_ = 0;
    size_t sectionTable_ = 0;
    uint16_t sectionCount_ = 0;
    uint32_t fileAlignment_ = 0;
    std::pair<uint32_t, uint32_t> imports_{};
    std::pair<uint32_t, uint32_t> relocations_{};
};

}  // namespace

bool IsChecksumRefusal(const std::string& cause) { return cause.starts_with(kChecksumRefusal); }

std::string ParsePeImage(std::span<const uint8_t> file, PeImage* image) {
    *image = PeImage{};
    return Parser(file, image).Run();
}

}  // namespace quorvel::image
