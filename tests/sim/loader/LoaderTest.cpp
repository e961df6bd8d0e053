// The driver loader: a driver serves open, device-control and close through
// the client side and unloads clean; what a broken one leaves is listed and
// taken back.
#include <cstring>

#include "sim/SimTest.h"

namespace quorvel::simtest {
namespace {

using LoaderTest = SimTest;

TEST_F(LoaderTest, ServesOpenControlAndCloseThenUnloadsClean) {
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    sim::Driver* driver = LoadEcho();
    HANDLE handle = OpenEcho();
    EXPECT_EQ(Echo()->Creates, 1);

    const char message[] = "through the kernel and back";
    auto* input = static_cast<char*>(sim::UserAlloc(sizeof message));
    auto* output = static_cast<char*>(sim::UserAlloc(sizeof message));
    std::memcpy(input, message, sizeof message);
    ULONG_PTR information = 0;
    EXPECT_EQ(sim::ClientDeviceIoControl(handle, IOCTL_ECHO, input, sizeof message, output,
                                         sizeof message, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, sizeof message);
    EXPECT_STREQ(output, message);

    EXPECT_EQ(sim::ClientClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(Echo()->Closes, 1);
    EXPECT_EQ(Echo()->Controls, 1);
    const std::vector<std::string> left = sim::UnloadDriver(driver);
    EXPECT_TRUE(left.empty()) << Joined(left);

    HANDLE again = nullptr;
    EXPECT_EQ(sim::ClientOpen(ECHO_LINK_NAME, GENERIC_READ, sim::Token::System, &again),
              STATUS_OBJECT_NAME_NOT_FOUND);
    const sim::ObjectCounters after = sim::KernelObjectCounters();
    EXPECT_GT(after.HandlesOpened, before.HandlesOpened);
    EXPECT_EQ(after.HandlesOpened - before.HandlesOpened,
              after.HandlesClosed - before.HandlesClosed);
}

TEST_F(LoaderTest, FillsTheDriverObjectAndItsDevice) {
    sim::Driver* driver = LoadEcho();
    PDRIVER_OBJECT object = sim::DriverObjectOf(driver);
    EXPECT_EQ(object->Type, 4);
    EXPECT_EQ(object->Size, sizeof(DRIVER_OBJECT));
    EXPECT_EQ(std::u16string(object->DriverName.Buffer, object->DriverName.Length / 2),
              u"\\Driver\\QuorvelSimEcho");
    EXPECT_EQ(reinterpret_cast<void*>(object->DriverInit),
              reinterpret_cast<void*>(&EchoDriverEntry));
    // The I/O manager's default handler fills what the driver left empty.
    EXPECT_NE(object->MajorFunction[IRP_MJ_MAXIMUM_FUNCTION], nullptr);

    PDEVICE_OBJECT device = object->DeviceObject;
    ASSERT_EQ(device, EchoDevice);
    EXPECT_EQ(device->Type, 3);
    EXPECT_EQ(device->Size, sizeof(DEVICE_OBJECT) + sizeof(EchoExtension));
    EXPECT_EQ(device->DriverObject, object);
    EXPECT_EQ(device->NextDevice, nullptr);
    EXPECT_EQ(device->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_UNKNOWN));
    EXPECT_EQ(device->Characteristics, 0u);
    EXPECT_EQ(device->StackSize, 1);
    EXPECT_EQ(device->AlignmentRequirement, 0u);
    EXPECT_NE(device->DeviceExtension, nullptr);
    EXPECT_EQ(device->Flags & 0x80, 0u) << "still marked as initializing after the entry routine";
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

TEST_F(LoaderTest, SecondLoadMeetsTheNameCollisionAndLeavesNothing) {
    sim::Driver* first = LoadEcho();
    sim::Driver* second = nullptr;
    EXPECT_EQ(sim::LoadDriver(EchoDriverEntry, u"QuorvelSimEcho2", &second),
              STATUS_OBJECT_NAME_COLLISION);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(sim::UnloadDriver(second).empty());
    EXPECT_TRUE(sim::UnloadDriver(first).empty());
}

TEST_F(LoaderTest, FailedLoadThatUndidItselfIsClean) {
    sim::FailRoutine("IoCreateSymbolicLink", STATUS_INSUFFICIENT_RESOURCES);
    sim::Driver* driver = nullptr;
    EXPECT_EQ(sim::LoadDriver(EchoDriverEntry, u"QuorvelSimEcho", &driver),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
    sim::ClearRoutineFaults();
    EXPECT_TRUE(sim::UnloadDriver(LoadEcho()).empty());
}

struct Leftover {
    const char* What;
    ULONG Faults;
    const char* Expected;
};

class LeftoverTest : public SimTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTest, UnloadListsItAndTakesItBack) {
    sim::Driver* driver = LoadEcho(GetParam().Faults);
    const std::vector<std::string> left = sim::UnloadDriver(driver);
    if (EchoForgottenPool != nullptr) {
        ExFreePoolWithTag(EchoForgottenPool, ECHO_POOL_TAG);
        EchoForgottenPool = nullptr;
    }
    ASSERT_EQ(left.size(), 1u) << Joined(left);
    EXPECT_NE(left[0].find(GetParam().Expected), std::string::npos) << left[0];

    // Nothing of it stays in the way of the next driver.
    EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 0u);
    EXPECT_EQ(sim::RegisteredProcessNotifyRoutines(), 0u);
    const std::vector<std::string> clean = sim::UnloadDriver(LoadEcho());
    EXPECT_TRUE(clean.empty()) << Joined(clean);
}

INSTANTIATE_TEST_SUITE_P(
    BrokenDrivers, LeftoverTest,
    ::testing::Values(
        Leftover{"Link", ECHO_FORGET_LINK, "symbolic link \\DosDevices\\QuorvelSimEcho"},
        Leftover{"Device", ECHO_FORGET_DEVICE, "device \\Device\\QuorvelSimEcho"},
        Leftover{"Handle", ECHO_FORGET_HANDLE, "kernel handle"},
        Leftover{"Callback", ECHO_FORGET_CALLBACK, "registry callback"},
        Leftover{"NotifyRoutine", ECHO_FORGET_NOTIFY, "process notify routine"},
        Leftover{"Pool", ECHO_FORGET_POOL, "pool: 1 blocks, 48 bytes"},
        Leftover{"Reference", ECHO_FORGET_REFERENCE, "object references not released: 1"}),
    [](const ::testing::TestParamInfo<Leftover>& info) { return std::string(info.param.What); });

TEST_F(LoaderTest, ResetWithADriverLoadedStops) {
    EXPECT_DEATH(
        {
            LoadEcho();
            sim::ResetKernel();
        },
        "VERIFIER STOP: kernel reset while drivers are loaded: QuorvelSimEcho");
}

}  // namespace
}  // namespace quorvel::simtest
