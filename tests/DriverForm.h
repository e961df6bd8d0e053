// The form a driver test program drives: the compiled-in driver, or the
// shipped kernel image of the same driver, loaded from its .sys file. A test
// program built with QUORVEL_TEST_IMAGE_DIR is the image form; every test in
// it goes through the kernel's public entry points only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace quorvel::form

// A test that calls the driver's own routines: it runs compiled in only.
#define SKIP_IN_IMAGE_FORM()                                                                  \
    if (::quorvel::form::kImage) {                                                            \
        GTEST_SKIP() << "calls the driver's own routines: runs against the compiled-in form"; \
    }
