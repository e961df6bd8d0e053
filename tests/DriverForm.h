// The form a driver test program drives: the compiled-in driver, or the
// shipped kernel image of the same driver, loaded from its .sys file. A
// program run with QUORVEL_TEST_IMAGE_DIR in its environment is the image
// form; every test then goes through the kernel's public entry points only.
// One program serves both forms, so its sources are compiled once.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sim/sim.h"
#include "platform/sim/testing.h"

namespace quorvel::form {

// The folder of the images this run loads, or null in the compiled-in form.
inline const char* ImageDir() {
    const char* dir = std::getenv("QUORVEL_TEST_IMAGE_DIR");
    return dir && *dir ? dir : nullptr;
}

inline bool IsImage() { return ImageDir() != nullptr; }

// Loads the driver in this run's form: `entry` compiled in, or the image
// `imageFile` of the image folder.
inline NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const char* imageFile,
                           std::u16string_view name, sim::Driver** driver) {
    const char* dir = ImageDir();
    if (!dir) {
        return sim::LoadDriver(entry, name, driver);
    }
    std::string error;
    const NTSTATUS status =
        sim::LoadDriverImage(std::string(dir) + "/" + imageFile, name, driver, &error);
    EXPECT_EQ(error, "") << "the image was refused";
    return status;
}

}  // namespace quorvel::form

// A test that calls the driver's own routines: it runs compiled in only.
#define SKIP_IN_IMAGE_FORM()                                                                  \
    if (::quorvel::form::IsImage()) {                                                         \
        GTEST_SKIP() << "calls the driver's own routines: runs against the compiled-in form"; \
    }
