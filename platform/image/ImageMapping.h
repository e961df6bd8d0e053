// A checked image mapped into the process's 32-bit address space, each
// section with its own protection, relocated and bound. Only a 32-bit x86
// build can map (and so run) an image; elsewhere MapPeImage refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/PeImage.h"

namespace quorvel::image {

// Whether this build can map images.
bool CanMapImages();

// The address an import is bound to, or null when nothing provides it.
using ImportResolver = std::function<const void*(std::string_view module, std::string_view name)>;

class MappedImage {
public:
    MappedImage(uintptr_t base, size_t size, uintptr_t entry,
                std::vector<std::pair<uintptr_t, uintptr_t>> code)
        : base_(base), size_(size), entry_(entry), code_(std::move(code)) {}
    ~MappedImage();
    MappedImage(const MappedImage&) = delete;
    MappedImage& operator=(const MappedImage&) = delete;

    uintptr_t Base() const { return base_; }
    size_t Size() const { return size_; }
    uintptr_t Entry() const { return entry_; }
    // The executable sections, [begin, end) each.
    const std::vector<std::pair<uintptr_t, uintptr_t>>& Code() const { return code_; }
    bool Contains(uintptr_t address) const { return address >= base_ && address - base_ < size_; }

private:
    uintptr_t base_;
    size_t size_;
    uintptr_t entry_;
    std::vector<std::pair<uintptr_t, uintptr_t>> code_;
};

// Maps the image parsed from `file`. Every import is resolved first: when any
// is missing, or the image cannot be placed, nothing stays mapped and *error
// names the cause (every missing import as module!name).
std::unique_ptr<MappedImage> MapPeImage(const PeImage& image, std::span<const uint8_t> file,
                                        const ImportResolver& resolve, std::string* error);

// Whether a refusal of MapPeImage is a missing import's.
bool IsMissingImportRefusal(const std::string& cause);

// Test seam: the next mapping refuses its preferred base, so that the
// relocations are applied.
void AvoidPreferredBaseOnce();

}  // namespace quorvel::image
