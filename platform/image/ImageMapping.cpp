// Mapping runs in three steps so that no page is ever writable and executable:
// the whole image is mapped read-write and filled (headers, sections,
// relocations, import slots), then each part gets its final protection.
#include "platform/image/ImageMapping.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quorvel::image {
namespace {

std::atomic<bool> avoidPreferredBase{false};
constexpr std::string_view kMissingImports = "imports the kernel does not provide: ";

int ProtectionOf(uint32_t characteristics) {
    int protection = PROT_NONE;
    if ((characteristics & kSectionRead) != 0) protection |= PROT_READ;
    if ((characteristics & kSectionWrite) != 0) protection |= PROT_WRITE | PROT_READ;
    if ((characteristics & kSectionExecute) != 0) protection |= PROT_EXEC | PROT_READ;
    return protection;
}

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

#if defined(__i386__)
bool CanMapImages() { return true; }
#else
bool CanMapImages() { return false; }
#endif

void AvoidPreferredBaseOnce() { avoidPreferredBase = true; }

bool IsMissingImportRefusal(const std::string& cause) { return cause.starts_with(kMissingImports); }

MappedImage::~MappedImage() { munmap(reinterpret_cast<void*>(base_), size_); }

std::unique_ptr<MappedImage> MapPeImage(const PeImage& image, std::span<const uint8_t> file,
                                        const ImportResolver& resolve, std::string* error) {
    if (!CanMapImages()) {
        *error = "this build cannot run 32-bit x86 images (only the i386 build can)";
        return nullptr;
    }
    std::vector<const void*> targets;
    std::string missing;
    for (const Import& import : image.Imports) {
        const void* target = resolve(import.Module, import.Name);
        if (target == nullptr)
            missing += (missing.empty() ? "" : ", ") + import.Module + "!" + import.Name;
        targets.push_back(target);
    }
    if (!missing.empty()) {
        *error = std::string(kMissingImports) + missing;
        return nullptr;
    }

    void* hint = reinterpret_cast<void*>(static_cast<uintptr_t>(image.ImageBase));
    void* base = MAP_FAILED;
    if (!avoidPreferredBase.exchange(false)) {
        base = mmap(hint, image.SizeOfImage, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A kernel without MAP_FIXED_NOREPLACE takes it as a hint.
        if (base != MAP_FAILED && base != hint) {
            munmap(base, image.SizeOfImage);
            base = MAP_FAILED;
        }
    }
    if (base == MAP_FAILED) {
        base = mmap(nullptr, image.SizeOfImage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
    }
    if (base == MAP_FAILED) {
        *error = std::string("no room for the image: ") + std::strerror(errno);
        return nullptr;
    }
    const auto at = reinterpret_cast<uintptr_t>(base);
    auto bytes = static_cast<uint8_t*>(base);
    std::vector<std::pair<uintptr_t, uintptr_t>> code;
    for (const Section& section : image.Sections) {
        if ((section.Characteristics & kSectionExecute) != 0) {
            code.emplace_back(at + section.Rva,
                              at + section.Rva + std::max(section.VirtualSize, section.RawSize));
        }
    }
    auto mapped =
        std::make_unique<MappedImage>(at, image.SizeOfImage, at + image.EntryRva, std::move(code));

    std::memcpy(bytes, file.data(), image.SizeOfHeaders);
    for (const Section& section : image.Sections) {
        const uint32_t length = section.VirtualSize != 0
                                    ? std::min(section.VirtualSize, section.RawSize)
                                    : section.RawSize;
        std::memcpy(bytes + section.Rva, file.data() + section.RawOffset, length);
    }
    const uint32_t delta = static_cast<uint32_t>(at) - image.ImageBase;
    if (delta != 0) {
        if (image.RelocationsStripped || image.Relocations.empty()) {
            *error = "the preferred base is taken and the image has no relocations";
            return nullptr;
        }
        for (uint32_t rva : image.Relocations) {
            uint32_t value;
            std::memcpy(&value, bytes + rva, 4);
            value += delta;
            std::memcpy(bytes + rva, &value, 4);
        }
    }
    for (size_t i = 0; i < image.Imports.size(); ++i) {
        const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(targets[i]));
        std::memcpy(bytes + image.Imports[i].SlotRva, &address, 4);
    }

    // Final protections: headers read-only, each section as it says up to the
    // next one, anything past the last section inaccessible.
    const uint32_t alignment = image.SectionAlignment;
    bool protectedAll = mprotect(bytes, AlignUp(image.SizeOfHeaders, alignment), PROT_READ) == 0;
    uint32_t end = AlignUp(image.SizeOfHeaders, alignment);
    for (const Section& section : image.Sections) {
        const uint32_t span = AlignUp(std::max(section.VirtualSize, section.RawSize), alignment);
        if (section.Rva > end)
            protectedAll &= mprotect(bytes + end, section.Rva - end, PROT_NONE) == 0;
        protectedAll &=
            mprotect(bytes + section.Rva, span, ProtectionOf(section.Characteristics)) == 0;
        end = section.Rva + span;
    }
    if (end < image.SizeOfImage) {
        protectedAll &= mprotect(bytes + end, image.SizeOfImage - end, PROT_NONE) == 0;
    }
    if (!protectedAll) {
        *error = std::string("cannot protect the image's sections: ") + std::strerror(errno);
        return nullptr;
    }
    return mapped;
}

}  // namespace quorvel::image
