// Drivers from kernel image files: the file is checked, mapped and bound by
// platform/image, its entry point then runs as DriverEntry exactly as a
// compiled-in driver's does (same driver object, registry path and verifier
// wrapping), and the image stays mapped until the driver unloads cleanly.
#include <fstream>
#include <iterator>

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

// Ties the image's exception handling ranges to its mapping: the code ranges are registered for as
// long as this object owns the mapped image.
class LoadedImage : public DriverImage {
public:
    LoadedImage(std::unique_ptr<MappedImage> mapped, std::string name)
        : mapped_(std::move(mapped)), name_(std::move(name)) {
        // Uses the members, since the constructor's parameters have been moved from by now.
        for (const auto& [begin, end] : mapped_->Code()) {
            seh::AddImageRange(begin, end, name_.c_str());
        }
    }
    ~LoadedImage() override {
        // Runs before the members are destroyed, so the ranges are gone before mapped_ releases
        // the image.
        for (const auto& [begin, end] : mapped_->Code()) seh::RemoveImageRange(begin, end);
    }

    // Looks for a timer or DPC object whose memory lies inside the image, such as a global of the
    // driver. Unmapping would leave the kernel pointing at it, so a finding makes UnloadDriver
    // keep the image.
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

// "/a/b.sys" gives "b.sys"; a path without a slash is returned whole.
std::string FileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace
}  // namespace sim::detail

namespace sim {

using namespace detail;

bool CanLoadDriverImages() { return quorvel::image::CanMapImages(); }

// A refusal leaves *driver null and puts the cause in *error. A failing DriverEntry is different:
// its status is returned with *error empty and *driver set, and that driver still has to be
// unloaded.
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
    // Image code reaches its exception list through %fs; without a thread
    // block there its first guard would fault.
    if (!seh::Supported()) {
        return refuse(STATUS_NOT_SUPPORTED,
                      "this process cannot give image code a thread block at %fs "
                      "(set_thread_area refused)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(STATUS_OBJECT_NAME_NOT_FOUND, "cannot open the file");
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());

    quorvel::image::PeImage image;
    std::string cause = quorvel::image::ParsePeImage(file, &image);
    if (!cause.empty()) {
        // A checksum mismatch has its own status, so callers can tell it from a malformed file.
        return refuse(quorvel::image::IsChecksumRefusal(cause) ? STATUS_IMAGE_CHECKSUM_MISMATCH
                                                               : STATUS_INVALID_IMAGE_FORMAT,
                      cause);
    }

    // Imports are resolved through the binding table while mapping, so a missing routine is
    // refused before any image code runs.
    std::unique_ptr<quorvel::image::MappedImage> mapped = quorvel::image::MapPeImage(
        image, file,
        [](std::string_view module, std::string_view routine) {
            return ResolveImageImport(module, routine);
        },
        &cause);
    if (mapped == nullptr) {
        return refuse(quorvel::image::IsMissingImportRefusal(cause) ? STATUS_PROCEDURE_NOT_FOUND
                                                                    : STATUS_INVALID_IMAGE_FORMAT,
                      cause);
    }

    // Registers the code ranges before the entry point runs, so exceptions inside DriverEntry are
    // already covered.
    auto loaded = std::make_unique<LoadedImage>(std::move(mapped), FileName(path));
    // Read before the call below, where loaded is moved away.
    const auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(loaded->Mapped().Entry());
    return LoadDriverWithImage(entry, name, std::move(loaded), driver);
}

}  // namespace sim

namespace sim::test {

// Copies the table into the test interface's own type, which keeps ImageBinding internal to the
// loader. The result is empty on builds other than i386.
std::vector<ImageImportBinding> ImageImportBindings() {
    std::vector<ImageImportBinding> bindings;
    for (const detail::ImageBinding& binding : detail::ImageBindings()) {
        bindings.push_back({binding.Module, binding.Name, binding.Decorated, binding.Address});
    }
    return bindings;
}

}  // namespace sim::test
