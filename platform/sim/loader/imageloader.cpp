// Drivers from kernel image files: the file is checked, mapped and bound by
// platform/image, its entry point then runs as DriverEntry exactly as a
// compiled-in driver's does (same driver object, registry path and verifier
// wrapping), and the image stays mapped until the driver unloads cleanly.
#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/image/ImageMapping.h"
#include "platform/image/PeImage.h"
#include "platform/sim/executive/internal.h"
#include "platform/sim/loader/imagebindings.h"
#include "platform/sim/loader/internal.h"
#include "platform/sim/seh/seh.h"
#include "platform/sim/testing.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

using quorvel::image::MappedImage;

std::atomic<bool> g_withoutDispatch{false};

// Until the exception dispatcher is in the build: nothing dispatches, so
// this frame handler only runs if something went wrong.
extern "C" int __cdecl InterimExceptHandler(void*, void*, void*, void*) {
    BugCheck(0x1E);  // KMODE_EXCEPTION_NOT_HANDLED
}

// Without the dispatcher's per-thread blocks, one block is shared at %fs: the
// guards' frames only push and pop their links there, and nothing walks the
// chain. Threads started after this one inherit the selector.
void InterimThreadBlock() {
#if defined(__i386__)
    static std::once_flag once;
    static uint32_t block[1024];
    static unsigned short selector = 0;
    std::call_once(once, [] {
        block[0] = 0xFFFFFFFFu;  // an empty exception list
        block[6] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));  // its own address
        user_desc descriptor{};
        descriptor.entry_number = 0;
        descriptor.base_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(block));
        descriptor.limit = sizeof block - 1;
        descriptor.seg_32bit = 1;
        descriptor.useable = 1;
        if (syscall(SYS_modify_ldt, 1, &descriptor, sizeof descriptor) != 0) {
            VerifierStop("image loader", "no thread block for image code (modify_ldt failed)");
        }
        selector = (0 << 3) | 4 | 3;  // LDT, user privilege
    });
    asm volatile("movw %0, %%fs" : : "r"(selector));
#endif
}

class LoadedImage : public DriverImage {
public:
    LoadedImage(std::unique_ptr<MappedImage> mapped, std::string name)
        : mapped_(std::move(mapped)), name_(std::move(name)) {
        for (const auto& [begin, end] : mapped_->Code()) {
            seh::AddImageRange(begin, end, name_.c_str());
        }
    }
    ~LoadedImage() override {
        for (const auto& [begin, end] : mapped_->Code()) seh::RemoveImageRange(begin, end);
    }

    std::vector<std::string> Leftovers() const override {
        std::vector<std::string> left;
        std::string what;
        if (TimerOrDpcLivesIn(reinterpret_cast<const void*>(mapped_->Base()), mapped_->Size(),
                              &what)) {
            left.push_back("in the image " + name_ + ": " + what);
        }
        return left;
    }

    uintptr_t Base() const override { return mapped_->Base(); }
    size_t Size() const override { return mapped_->Size(); }
    const MappedImage& Mapped() const { return *mapped_; }

private:
    std::unique_ptr<MappedImage> mapped_;
    std::string name_;
};

std::string FileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace
}  // namespace sim::detail

namespace sim {

using namespace detail;

bool CanLoadDriverImages() { return quorvel::image::CanMapImages(); }

NTSTATUS LoadDriverImage(const std::string& path, std::u16string_view name, Driver** driver,
                         std::string* error) {
    RequirePassiveCaller("LoadDriverImage");
    *driver = nullptr;
    error->clear();
    auto refuse = [&](NTSTATUS status, const std::string& cause) {
        *error = path + ": " + cause;
        return status;
    };
    if (!CanLoadDriverImages()) {
        return refuse(STATUS_NOT_SUPPORTED,
                      "this build cannot run 32-bit x86 images (only the i386 build can)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(STATUS_OBJECT_NAME_NOT_FOUND, "cannot open the file");
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());

    quorvel::image::PeImage image;
    std::string cause = quorvel::image::ParsePeImage(file, &image);
    if (!cause.empty()) {
        return refuse(quorvel::image::IsChecksumRefusal(cause) ? STATUS_IMAGE_CHECKSUM_MISMATCH
                                                               : STATUS_INVALID_IMAGE_FORMAT,
                      cause);
    }

    const bool dispatcher = seh::ExceptHandler3Address() != nullptr;
    const void* handler = dispatcher          ? seh::ExceptHandler3Address()
                          : g_withoutDispatch ? reinterpret_cast<const void*>(&InterimExceptHandler)
                                              : nullptr;
    std::unique_ptr<quorvel::image::MappedImage> mapped = quorvel::image::MapPeImage(
        image, file,
        [&](std::string_view module, std::string_view routine) {
            return ResolveImageImport(module, routine, handler);
        },
        &cause);
    if (mapped == nullptr) {
        if (handler == nullptr && cause.find("!_except_handler3") != std::string::npos) {
            cause += " (the exception dispatcher for image code is not in this build)";
        }
        return refuse(quorvel::image::IsMissingImportRefusal(cause) ? STATUS_PROCEDURE_NOT_FOUND
                                                                    : STATUS_INVALID_IMAGE_FORMAT,
                      cause);
    }

    auto loaded = std::make_unique<LoadedImage>(std::move(mapped), FileName(path));
    const auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(loaded->Mapped().Entry());
    if (dispatcher) {
        seh::EnsureThreadBlock();
    } else {
        InterimThreadBlock();
    }
    return LoadDriverWithImage(entry, name, std::move(loaded), driver);
}

}  // namespace sim

namespace sim::test {

void AllowImagesWithoutExceptionDispatch(bool allow) { detail::g_withoutDispatch = allow; }

std::vector<ImageImportBinding> ImageImportBindings() {
    std::vector<ImageImportBinding> bindings;
    for (const detail::ImageBinding& binding : detail::ImageBindings()) {
        bindings.push_back({binding.Module, binding.Name, binding.Decorated, binding.Address});
    }
    return bindings;
}

}  // namespace sim::test
