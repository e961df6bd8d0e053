// The form a driver test program drives: the compiled-in driver, or the
// shipped kernel image of the same driver, loaded from its .sys file. A test
// program built with QUORVEL_TEST_IMAGE_DIR is the image form; every test in
// it goes through the kernel's public entry points only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/sim/seh/seh.h"
#include "platform/sim/sim.h"
#include "platform/sim/testing.h"

namespace quorvel::form {

#if defined(QUORVEL_TEST_IMAGE_DIR)
inline constexpr bool kImage = true;
#else
inline constexpr bool kImage = false;
#endif

// Loads the driver in this program's form: `entry` compiled in, or the image
// `imageFile` of the build's image folder.
inline NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const char* imageFile,
                           std::u16string_view name, sim::Driver** driver) {
#if defined(QUORVEL_TEST_IMAGE_DIR)
    (void)entry;
    // Image code runs without the exception dispatcher until it is in the
    // build; the tests that need it say so and skip.
    sim::test::AllowImagesWithoutExceptionDispatch(!sim::seh::Supported());
    std::string error;
    const NTSTATUS status = sim::LoadDriverImage(
        std::string(QUORVEL_TEST_IMAGE_DIR "/") + imageFile, name, driver, &error);
    EXPECT_EQ(error, "") << "the image was refused";
    return status;
#else
    (void)imageFile;
    return sim::LoadDriver(entry, name, driver);
#endif
}

// Whether a guard in image code can catch a fault or a raised exception.
inline bool ImageFaultsCaught() { return !kImage || sim::seh::Supported(); }

// Whether a case of a table that ends in this status needs a guard to catch
// an exception the kernel raised (a probe's misalignment or access
// violation), which the image form cannot without the dispatcher: such cases
// are left out there.
inline bool CaseNeedsTheDispatcher(NTSTATUS status) {
    return !ImageFaultsCaught() &&
           (status == STATUS_DATATYPE_MISALIGNMENT || status == STATUS_ACCESS_VIOLATION);
}

}  // namespace quorvel::form

// A test that calls the driver's own routines: it runs compiled in only.
#define SKIP_IN_IMAGE_FORM()                                                                  \
    if (::quorvel::form::kImage) {                                                            \
        GTEST_SKIP() << "calls the driver's own routines: runs against the compiled-in form"; \
    }

// A test whose image code must catch a fault or a raised exception in its
// guard: in the image form it needs the exception dispatcher.
#define SKIP_UNLESS_IMAGE_FAULTS_CAUGHT()                                                    \
    if (!::quorvel::form::ImageFaultsCaught()) {                                             \
        GTEST_SKIP() << "needs the exception dispatcher for image code (not in this build)"; \
    }
