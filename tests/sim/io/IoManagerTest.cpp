// The I/O manager: devices and their list, the namespace's names and
// collisions, the access check of control codes, and the verifier's checks
// of request completion and device deletion.
#include <algorithm>

#include "sim/SimTest.h"

namespace quorvel::simtest {
namespace {

using IoManagerTest = SimTest;

TEST_F(IoManagerTest, CreateDeviceGivesAZeroedExtensionAtTheHeadOfTheList) {
    sim::Driver* driver = LoadEcho();
    PDRIVER_OBJECT object = sim::DriverObjectOf(driver);
    UNICODE_STRING name = Counted(u"\\Device\\QuorvelSimExtra");
    PDEVICE_OBJECT extra = nullptr;
    ASSERT_EQ(IoCreateDevice(object, 1000, &name, 0x8000, 0x100, FALSE, &extra), STATUS_SUCCESS);
    EXPECT_EQ(object->DeviceObject, extra);
    // A new device goes in front, so the list now reads extra, then EchoDevice. Deleting extra has
    // to join the head back to EchoDevice.
    EXPECT_EQ(extra->NextDevice, EchoDevice);
    // Size covers the device object and its extension together, here the structure plus 1000
    // bytes.
    EXPECT_EQ(extra->Size, sizeof(DEVICE_OBJECT) + 1000);
    EXPECT_EQ(extra->DeviceType, 0x8000u);
    EXPECT_EQ(extra->Characteristics, 0x100u);
    const auto* extension = static_cast<const unsigned char*>(extra->DeviceExtension);
    EXPECT_EQ(std::count(extension, extension + 1000, 0), 1000);

    IoDeleteDevice(extra);
    EXPECT_EQ(object->DeviceObject, EchoDevice);
    EXPECT_EQ(EchoDevice->NextDevice, nullptr);
    // The name went with the device.
    ASSERT_EQ(IoCreateDevice(object, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra),
              STATUS_SUCCESS);
    // An extension size of 0 gives a null pointer, not an address just behind the device object.
    EXPECT_EQ(extra->DeviceExtension, nullptr);
    IoDeleteDevice(extra);
    // UnloadDriver returns what the driver left behind, and an empty result means nothing. The
    // test created the extra devices itself, so it deletes them before this call.
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

// A path to open and the status expected for it; the test derives from the status whether a handle
// must come back.
struct OpenCase {
    const char16_t* Path;
    NTSTATUS Expected;
};

class OpenByNameTest : public SimTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenByNameTest, ResolvesLinksAndDevicesWithoutRegardToCase) {
    sim::Driver* driver = LoadEcho();
    HANDLE handle = nullptr;
    EXPECT_EQ(sim::ClientOpen(GetParam().Path, GENERIC_READ, sim::Token::User, &handle),
              GetParam().Expected);
    // The handle must be set exactly when the open succeeds, so the null it starts with has to
    // survive a failed open.
    EXPECT_EQ(handle != nullptr, NT_SUCCESS(GetParam().Expected));
    if (handle != nullptr) sim::ClientClose(handle);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

// The first five paths reach the same device, through four prefixes of its link and through its
// own name, in changing case. A missing last part gives NAME_NOT_FOUND, as in QuorvelSimEch. A
// missing directory, or a further part behind the link, gives PATH_NOT_FOUND. Without a leading
// backslash the path is malformed, and the event's name exists but is no device.
INSTANTIATE_TEST_SUITE_P(
    Names, OpenByNameTest,
    ::testing::Values(OpenCase{u"\\DosDevices\\QuorvelSimEcho", STATUS_SUCCESS},
                      OpenCase{u"\\??\\quorvelsimecho", STATUS_SUCCESS},
                      OpenCase{u"\\GLOBAL??\\QuorvelSimEcho", STATUS_SUCCESS},
                      OpenCase{u"\\\\.\\QuorvelSimEcho", STATUS_SUCCESS},
                      OpenCase{u"\\device\\QUORVELSIMECHO", STATUS_SUCCESS},
                      OpenCase{u"\\DosDevices\\QuorvelSimEch", STATUS_OBJECT_NAME_NOT_FOUND},
                      OpenCase{u"\\Nowhere\\QuorvelSimEcho", STATUS_OBJECT_PATH_NOT_FOUND},
                      OpenCase{u"\\DosDevices\\QuorvelSimEcho\\x", STATUS_OBJECT_PATH_NOT_FOUND},
                      OpenCase{u"QuorvelSimEcho", STATUS_OBJECT_PATH_SYNTAX_BAD},
                      OpenCase{u"\\BaseNamedObjects\\QuorvelSimEchoEvent",
                               STATUS_OBJECT_TYPE_MISMATCH}));

TEST_F(IoManagerTest, NamesCollideAndLinksAreDeletedAsTheRealKernelReports) {
    sim::Driver* driver = LoadEcho();
    UNICODE_STRING device = Counted(ECHO_DEVICE_NAME);
    // Differs from the driver's own link in prefix and case, yet names the same object, so
    // creating it collides.
    UNICODE_STRING sameLink = Counted(u"\\??\\QUORVELSIMECHO");
    EXPECT_EQ(IoCreateSymbolicLink(&sameLink, &device), STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING sameDevice = Counted(u"\\device\\quorvelsimecho");
    PDEVICE_OBJECT twin = nullptr;
    EXPECT_EQ(IoCreateDevice(sim::DriverObjectOf(driver), 0, &sameDevice, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &twin),
              STATUS_OBJECT_NAME_COLLISION);
    // A failed creation leaves the caller's pointer as it was.
    EXPECT_EQ(twin, nullptr);
    // The name exists but belongs to a device, so the answer is a type mismatch and not a missing
    // name.
    EXPECT_EQ(IoDeleteSymbolicLink(&device), STATUS_OBJECT_TYPE_MISMATCH);
    UNICODE_STRING missing = Counted(u"\\DosDevices\\QuorvelSimMissing");
    EXPECT_EQ(IoDeleteSymbolicLink(&missing), STATUS_OBJECT_NAME_NOT_FOUND);

    // A link's target is looked up only when a client opens it.
    UNICODE_STRING dangling = Counted(u"\\DosDevices\\QuorvelSimDangling");
    UNICODE_STRING nowhere = Counted(u"\\Device\\QuorvelSimNowhere");
    ASSERT_EQ(IoCreateSymbolicLink(&dangling, &nowhere), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    // The link itself is found; the status comes from its target, which names no device.
    EXPECT_EQ(sim::ClientOpen(u"\\DosDevices\\QuorvelSimDangling", GENERIC_READ, sim::Token::System,
                              &handle),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The failed open left the link in place, so it can still be deleted by its name.
    EXPECT_EQ(IoDeleteSymbolicLink(&dangling), STATUS_SUCCESS);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

// What becomes part of the test's name, so it must be unique and hold only characters allowed in
// an identifier. Opened is the access the handle gets; the access a request needs is encoded in
// Code itself.
struct AccessCase {
    const char* What;
    ACCESS_MASK Opened;
    ULONG Code;
    NTSTATUS Expected;
};

class ControlAccessTest : public SimTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ControlAccessTest, RequiredAccessIsCheckedBeforeTheDriver) {
    sim::Driver* driver = LoadEcho();
    HANDLE handle = OpenEcho(GetParam().Opened);
    // Starts at 1, so that the 0 expected below shows that the call wrote it, also when the
    // request is refused.
    ULONG_PTR information = 1;
    EXPECT_EQ(
        sim::ClientDeviceIoControl(handle, GetParam().Code, nullptr, 0, nullptr, 0, &information),
        GetParam().Expected);
    EXPECT_EQ(information, 0u);
    // Controls counts the requests that reached the driver's handler. A refusal for lack of access
    // comes earlier and leaves it at 0, while the unknown code passes the check and is turned down
    // by the handler, which makes 1.
    EXPECT_EQ(Echo()->Controls, GetParam().Expected == STATUS_ACCESS_DENIED ? 0 : 1);
    sim::ClientClose(handle);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

// IOCTL_ECHO needs read and write access together, so a handle with only one of them is refused.
// FILE_READ_DATA and FILE_WRITE_DATA are enough, which shows that the check looks at the data
// rights and not at the generic bits. A code that requires no access passes even on a handle
// opened with none.
INSTANTIATE_TEST_SUITE_P(
    Codes, ControlAccessTest,
    ::testing::Values(
        AccessCase{"ReadOnlyHandleReadWriteCode", GENERIC_READ, IOCTL_ECHO, STATUS_ACCESS_DENIED},
        AccessCase{"ReadOnlyHandleReadCode", GENERIC_READ, IOCTL_ECHO_READ, STATUS_SUCCESS},
        AccessCase{"ReadOnlyHandleWriteCode", GENERIC_READ, IOCTL_ECHO_WRITE, STATUS_ACCESS_DENIED},
        AccessCase{"WriteOnlyHandleReadWriteCode", GENERIC_WRITE, IOCTL_ECHO, STATUS_ACCESS_DENIED},
        AccessCase{"WriteOnlyHandleWriteCode", GENERIC_WRITE, IOCTL_ECHO_WRITE, STATUS_SUCCESS},
        AccessCase{"DataRightsReadWriteCode", FILE_READ_DATA | FILE_WRITE_DATA, IOCTL_ECHO,
                   STATUS_SUCCESS},
        AccessCase{"NoAccessAnyCode", 0, IOCTL_ECHO_ANY, STATUS_SUCCESS},
        AccessCase{"NoAccessReadCode", 0, IOCTL_ECHO_READ, STATUS_ACCESS_DENIED},
        AccessCase{"UnknownCode", GENERIC_READ, CTL_CODE(0x22, 0x999, METHOD_NEITHER, 0),
                   STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.What); });

TEST_F(IoManagerTest, DriverWithoutDeviceControlHandlerGetsInvalidDeviceRequest) {
    sim::Driver* driver = LoadEcho(ECHO_NO_CONTROL);
    HANDLE handle = OpenEcho();
    ULONG_PTR information = 1;
    EXPECT_EQ(
        sim::ClientDeviceIoControl(handle, IOCTL_ECHO_ANY, nullptr, 0, nullptr, 0, &information),
        STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(information, 0u);
    // The driver was loaded without a control handler, so its counter stays at 0 and the status
    // comes from the I/O manager. Opening and closing the handle work all the same.
    EXPECT_EQ(Echo()->Controls, 0);
    sim::ClientClose(handle);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

TEST_F(IoManagerTest, HandleOutlivesTheDeviceWithoutReachingTheDriver) {
    sim::Driver* driver = LoadEcho();
    HANDLE handle = OpenEcho();
    // Fetched while the device still exists. The counter is read through this pointer after the
    // unload but before the handle is closed, so the extension's memory has to stay readable until
    // then.
    EchoExtension* extension = Echo();
    // A client's open handle is not the driver's leftover.
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
    ULONG_PTR information = 0;
    EXPECT_EQ(
        sim::ClientDeviceIoControl(handle, IOCTL_ECHO_ANY, nullptr, 0, nullptr, 0, &information),
        static_cast<NTSTATUS>(0xC0000056));  // STATUS_DELETE_PENDING
    // The request was answered without a call into the unloaded driver, so its counter did not
    // move.
    EXPECT_EQ(extension->Controls, 0);
    EXPECT_EQ(sim::ClientClose(handle), STATUS_SUCCESS);
}

// Stop is matched as a regular expression, so a backslash in a device name is escaped twice: four
// in the source become two in the pattern and match one in the message.
struct BrokenCase {
    const char* What;
    ULONG Code;
    const char* Stop;
};

class BrokenHandlerTest : public SimTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenHandlerTest, VerifierStops) {
    // The driver is loaded inside the statement, so it exists only in the child process that the
    // verifier stops. This process has nothing to close or unload afterwards.
    EXPECT_DEATH(
        {
            LoadEcho();
            HANDLE handle = OpenEcho();
            sim::ClientDeviceIoControl(handle, GetParam().Code, nullptr, 0, nullptr, 0, nullptr);
        },
        GetParam().Stop);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BrokenHandlerTest,
    ::testing::Values(
        BrokenCase{"CompletedTwice", IOCTL_ECHO_COMPLETE_TWICE,
                   "VERIFIER STOP: request completed twice"},
        BrokenCase{"NotCompleted", IOCTL_ECHO_NO_COMPLETE,
                   "VERIFIER STOP: request not completed: IRP_MJ_DEVICE_CONTROL to "
                   "\\\\Device\\\\QuorvelSimEcho"},
        BrokenCase{"OtherStatusReturned", IOCTL_ECHO_WRONG_STATUS,
                   "VERIFIER STOP: request returned another status than it was completed with"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.What); });

// Gives KeInitializeDpc a routine to point to. It does not run in the test below, whose timer is
// never reached by the clock.
VOID NTAPI NothingToDo(PKDPC, PVOID, PVOID, PVOID) {}

TEST_F(IoManagerTest, DeletingADeviceThatHoldsASetTimerStops) {
    // The extension has room for a timer with a DPC right behind it, at timer + 1, so both lie in
    // memory that goes with the device. Due in 10 seconds on a clock that nobody advances, the
    // timer is still set when IoDeleteDevice runs. Without KeSetTimerEx there would be no live
    // timer to find.
    EXPECT_DEATH(
        {
            sim::Driver* driver = LoadEcho();
            UNICODE_STRING name = Counted(u"\\Device\\QuorvelSimTimer");
            PDEVICE_OBJECT device = nullptr;
            IoCreateDevice(sim::DriverObjectOf(driver), sizeof(KTIMER) + sizeof(KDPC), &name,
                           FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
            auto* timer = static_cast<PKTIMER>(device->DeviceExtension);
            auto* dpc = reinterpret_cast<PKDPC>(timer + 1);
            KeInitializeDpc(dpc, NothingToDo, nullptr);
            KeInitializeTimer(timer);
            LARGE_INTEGER due;
            due.QuadPart = -10 * sim::kTicksPerSecond;
            KeSetTimerEx(timer, due, 0, dpc);
            IoDeleteDevice(device);
        },
        "VERIFIER STOP: device deleted while a timer or DPC lives in it: "
        "\\\\Device\\\\QuorvelSimTimer");
}

}  // namespace
}  // namespace quorvel::simtest
