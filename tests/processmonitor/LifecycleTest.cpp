// Load and unload: what a load creates, how each failure undoes what already
// existed, and that nothing outlives an unload.
#include <functional>
#include <utility>

#include "ProcessMonitorTest.h"
#include "platform/dispatchcreateclose.h"

namespace quorvel::test {
namespace {

// A driver that takes names or resources the process monitor needs, so that
// a load meets them as it would meet another driver's on a real machine.
struct SquatterPlan {
    std::u16string Device;  // created when not empty
    std::u16string Link;    // to Device, when not empty
    bool FillNotifyTable = false;
};

// The loader calls the squatter's entry and unload routines with no argument for test data, so the
// plan reaches them through this global. It has to stay unchanged from the load to the unload,
// because SquatterUnload reads Link again to decide what to delete.
SquatterPlan g_plan;
PDEVICE_OBJECT g_squatterDevice = nullptr;
// Holds only the routines whose registration succeeded, so that the unload removes exactly those.
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> g_squatterRoutines;

// Each N makes a separate function, so one template yields as many different routines to register
// as the sequence is long.
template <size_t N>
VOID NTAPI IgnoreProcess(HANDLE, HANDLE, BOOLEAN) {}

// The pack expands into one pointer per index: a sequence of 0, 1, 2 returns IgnoreProcess<0>,
// IgnoreProcess<1> and IgnoreProcess<2>, in that order.
template <size_t... N>
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> DistinctRoutines(std::index_sequence<N...>) {
    return {&IgnoreProcess<N>...};
}

// The result points into the buffer of text and copies nothing, so text must outlive it and stay
// unmodified. The non-const reference keeps a temporary from being passed. For a text of three
// characters Length is 6 and MaximumLength 8, as both count bytes and the second includes the
// terminator.
UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text.c_str());
    return string;
}

// Undoes the entry in reverse order: routines first, then the link, then the device it points to.
VOID NTAPI SquatterUnload(PDRIVER_OBJECT) {
    for (PCREATE_PROCESS_NOTIFY_ROUTINE routine : g_squatterRoutines) {
        PsSetCreateProcessNotifyRoutine(routine, TRUE);
    }
    // The vector outlives the driver, and a later load in the same process compares its size with
    // the number of routines offered, so it must start empty again.
    g_squatterRoutines.clear();
    // Looks at Link alone, while the entry creates a link only inside its device branch. A plan
    // that names a link must therefore name a device as well.
    if (!g_plan.Link.empty()) {
        UNICODE_STRING link = Counted(g_plan.Link);
        IoDeleteSymbolicLink(&link);
    }
    // Null when the plan asked for no device, as in the case that only fills the notify table.
    if (g_squatterDevice != nullptr) IoDeleteDevice(g_squatterDevice);
    g_squatterDevice = nullptr;
}

NTSTATUS NTAPI SquatterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Set before anything is created, so that every successful way out of the entry leaves a
    // driver that can be unloaded.
    driver->DriverUnload = SquatterUnload;
    if (!g_plan.Device.empty()) {
        UNICODE_STRING device = Counted(g_plan.Device);
        const NTSTATUS status =
            IoCreateDevice(driver, 0, &device, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_squatterDevice);
        if (!NT_SUCCESS(status)) return status;
        if (!g_plan.Link.empty()) {
            UNICODE_STRING link = Counted(g_plan.Link);
            const NTSTATUS linked = IoCreateSymbolicLink(&link, &device);
            if (!NT_SUCCESS(linked)) {
                IoDeleteDevice(g_squatterDevice);
                return linked;
            }
        }
    }
    if (g_plan.FillNotifyTable) {
        // Distinct routines until the kernel's table has no room left.
        static const std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines =
            DistinctRoutines(std::make_index_sequence<256>{});
        // A refusal is the expected end of this loop and not an error. With 64 free places the
        // first 64 routines would be registered and kept, and the 65th would be refused and end
        // the loop.
        for (PCREATE_PROCESS_NOTIFY_ROUTINE routine : routines) {
            if (!NT_SUCCESS(PsSetCreateProcessNotifyRoutine(routine, FALSE))) break;
            g_squatterRoutines.push_back(routine);
        }
        // If every routine was accepted, the table never ran full and the case would test nothing.
        // Failing the entry makes the assertion in LoadSquatter report that.
        if (g_squatterRoutines.size() == routines.size()) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The tests load the process monitor themselves, since the load is what they examine. The squatter
// is optional and belongs to the fixture, so that it is unloaded even when a test stops early.
class LifecycleTest : public ProcessMonitorKernelTest {
public:
    // Unloads a squatter the test did not get to unload itself. The plan is reset only afterwards,
    // because SquatterUnload still reads it.
    void TearDown() override {
        if (squatter_ != nullptr) {
            EXPECT_EQ(sim::UnloadDriver(squatter_), std::vector<std::string>{});
        }
        g_plan = {};
    }

    // Public because the Inject functions of the failure cases call it from outside the class. The
    // plan is stored first, as SquatterEntry runs inside LoadDriver. A failed ASSERT here returns
    // from this method only; the calling test goes on.
    void LoadSquatter(SquatterPlan plan) {
        g_plan = std::move(plan);
        ASSERT_EQ(sim::LoadDriver(SquatterEntry, u"Squatter", &squatter_), STATUS_SUCCESS);
    }
    void UnloadSquatter() {
        EXPECT_EQ(sim::UnloadDriver(squatter_), std::vector<std::string>{});
        // Tells TearDown that there is nothing left to unload.
        squatter_ = nullptr;
    }

protected:
    // A load that must succeed and an unload that must leave nothing.
    void LoadAndUnloadCleanly() {
        sim::Driver* driver = nullptr;
        ASSERT_EQ(LoadProcessMonitor(&driver), STATUS_SUCCESS);
        HANDLE client = nullptr;
        // Opening through the link shows that the link, and the device behind it, were both
        // created again and that neither name is still held by an earlier load.
        ASSERT_EQ(sim::ClientOpen(QUORVEL_PROCESS_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                                  sim::Token::Administrator, &client),
                  STATUS_SUCCESS);
        EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);
        EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
    }

    sim::Driver* squatter_ = nullptr;
};

TEST_F(LifecycleTest, ALoadCreatesDeviceLinkEventAndNotifyRoutine) {
    sim::Driver* driver = nullptr;
    ASSERT_EQ(LoadProcessMonitor(&driver), STATUS_SUCCESS);
    // Comparing the whole list also catches extra output, not just a missing line.
    EXPECT_EQ(sim::DebugLines(),
              std::vector<std::string>{"QuorvelProcessMonitor: Successfully Loaded"});
    EXPECT_EQ(sim::RegisteredProcessNotifyRoutines(), 1u);

    PDRIVER_OBJECT object = sim::DriverObjectOf(driver);
    ASSERT_NE(object->DeviceObject, nullptr);
    // In the image form the driver's routines are not the ones linked into the test, so their
    // addresses can only be checked for lying inside the loaded image. The compiled-in form can
    // compare them directly.
    if (form::IsImage()) {
        // The image's own routines, each inside the image.
        const auto inImage = [object](const void* routine) {
            const auto start = reinterpret_cast<uintptr_t>(object->DriverStart);
            const auto address = reinterpret_cast<uintptr_t>(routine);
            // The first comparison keeps the unsigned subtraction from wrapping for an address
            // below the image. The range excludes its end: with a DriverSize of 0x5000, start +
            // 0x4FFF is inside and start + 0x5000 is not.
            return address >= start && address - start < object->DriverSize;
        };
        // One routine serves both requests, and that can be checked without knowing its address.
        EXPECT_EQ(object->MajorFunction[IRP_MJ_CREATE], object->MajorFunction[IRP_MJ_CLOSE]);
        EXPECT_TRUE(inImage(reinterpret_cast<const void*>(object->MajorFunction[IRP_MJ_CREATE])));
        EXPECT_TRUE(
            inImage(reinterpret_cast<const void*>(object->MajorFunction[IRP_MJ_DEVICE_CONTROL])));
        EXPECT_TRUE(inImage(reinterpret_cast<const void*>(object->DriverUnload)));
    } else {
        EXPECT_EQ(object->MajorFunction[IRP_MJ_CREATE], &DispatchCreateClose);
        EXPECT_EQ(object->MajorFunction[IRP_MJ_CLOSE], &DispatchCreateClose);
        EXPECT_EQ(object->MajorFunction[IRP_MJ_DEVICE_CONTROL], &ProcessDeviceControl);
        EXPECT_EQ(object->DriverUnload, &ProcessMonitorUnload);
        EXPECT_EQ(object->DeviceObject, ProcessMonitorDevice);
    }
    EXPECT_EQ(object->DeviceObject->DeviceType, ULONG{FILE_DEVICE_UNKNOWN});
    // With this flag the I/O manager applies the device's own security also to opens that carry a
    // further path behind the device name; without it such opens would not meet the access rules
    // tested below.
    EXPECT_NE(object->DeviceObject->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);

    auto* extension = static_cast<ProcessMonitorExtension*>(object->DeviceObject->DeviceExtension);
    EXPECT_EQ(extension->NotifyRegistered, TRUE);
    EXPECT_NE(extension->NotifyEvent, nullptr);
    // The list and its counter are separate fields that must agree, so both are checked.
    EXPECT_TRUE(IsListEmpty(&extension->QueueHead));
    EXPECT_EQ(extension->QueuedCount, 0u);

    // The event exists from the load on and starts non-signalled.
    HANDLE event = nullptr;
    ASSERT_EQ(sim::ClientOpenEvent(QUORVEL_PROCESS_EVENT_NAME, &event), STATUS_SUCCESS);
    // A timeout of zero asks for the state without blocking; STATUS_TIMEOUT means not signalled.
    EXPECT_EQ(sim::ClientWaitEvent(event, 0), STATUS_TIMEOUT);
    // A client's open handle keeps the event alive, so it is closed before the unload, after which
    // the event's name must no longer open.
    EXPECT_EQ(sim::ClientClose(event), STATUS_SUCCESS);

    // Only SYSTEM and Administrators may open the device, by any name.
    struct Opener {
        std::u16string_view Path;
        sim::Token Token;
        NTSTATUS Status;
    };
    // The last row goes to the device name directly. A plain user must be refused there too, which
    // shows that the denial does not depend on the link.
    for (const Opener& o :
         {Opener{QUORVEL_PROCESS_LINK_NAME, sim::Token::System, STATUS_SUCCESS},
          Opener{QUORVEL_PROCESS_LINK_NAME, sim::Token::Administrator, STATUS_SUCCESS},
          Opener{QUORVEL_PROCESS_LINK_NAME, sim::Token::User, STATUS_ACCESS_DENIED},
          Opener{QUORVEL_PROCESS_DEVICE_NAME, sim::Token::User, STATUS_ACCESS_DENIED}}) {
        HANDLE handle = nullptr;
        const NTSTATUS status =
            sim::ClientOpen(o.Path, GENERIC_READ | GENERIC_WRITE, o.Token, &handle);
        // Narrowing character by character is enough for the message because the names are plain
        // ASCII.
        EXPECT_EQ(status, o.Status) << std::string(o.Path.begin(), o.Path.end());
        // Only a successful open produced a handle that has to be closed.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(sim::ClientClose(handle), STATUS_SUCCESS);
        }
    }

    // Drops the line of the load, so that whatever is found afterwards came from the unload.
    sim::ClearDebugLines();
    EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
    // The unload prints nothing and takes every name with it.
    EXPECT_TRUE(sim::DebugLines().empty());
    EXPECT_EQ(sim::RegisteredProcessNotifyRoutines(), 0u);
    HANDLE handle = nullptr;
    // SYSTEM could open this link while the driver was loaded, so a failure now comes from the
    // missing name and not from access rights.
    EXPECT_NE(sim::ClientOpen(QUORVEL_PROCESS_LINK_NAME, GENERIC_READ, sim::Token::System, &handle),
              STATUS_SUCCESS);
    EXPECT_NE(sim::ClientOpenEvent(QUORVEL_PROCESS_EVENT_NAME, &handle), STATUS_SUCCESS);
    // No routine of the driver runs any more.
    EXPECT_NE(sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad), 0u);
    EXPECT_TRUE(sim::DebugLines().empty());
}

TEST_F(LifecycleTest, UnloadFreesRecordsStillQueued) {
    sim::Driver* driver = nullptr;
    ASSERT_EQ(LoadProcessMonitor(&driver), STATUS_SUCCESS);
    // Each creation queues one record in a pool block of its own. No client polls here, so all
    // three blocks are still allocated when the unload begins.
    for (int i = 0; i < 3; ++i) sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 3);
    EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

TEST_F(LifecycleTest, ASecondLoadFailsAtTheDeviceAndTheFirstGoesOn) {
    sim::Driver* first = nullptr;
    ASSERT_EQ(LoadProcessMonitor(&first), STATUS_SUCCESS);
    // Removes the success line of the first load; the comparison below expects the error line and
    // nothing else.
    sim::ClearDebugLines();
    sim::Driver* second = nullptr;
    // The second driver gets a name of its own, so the collision can only come from the device
    // name both want. The c0000035 in the line is the same status in hexadecimal.
    EXPECT_EQ(LoadProcessMonitor(&second, u"QuorvelProcessMonitor2"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(sim::DebugLines(),
              std::vector<std::string>{"QuorvelProcessMonitor: ERROR IoCreateDevice ->  "
                                       "\\Device\\QuorvelProcessMonitor - c0000035"});
    // A failed load is handed to UnloadDriver as well, to obtain the list of what it left behind.
    EXPECT_EQ(sim::UnloadDriver(second), std::vector<std::string>{});

    // The loaded driver still has its device, link, event and routine.
    EXPECT_EQ(sim::RegisteredProcessNotifyRoutines(), 1u);
    // The failed load must not have deleted the link on its way out, as that name belongs to the
    // first driver.
    HANDLE client = nullptr;
    ASSERT_EQ(sim::ClientOpen(QUORVEL_PROCESS_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                              sim::Token::Administrator, &client),
              STATUS_SUCCESS);
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    void* buffer = sim::UserAlloc(PROCESS_EVENT_SIZE);
    ULONG_PTR information = 0;
    EXPECT_EQ(sim::ClientDeviceIoControl(client, IOCTL_QUORVEL_GET_PROCINFO, nullptr, 0, buffer,
                                         PROCESS_EVENT_SIZE, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, PROCESS_EVENT_SIZE);
    // The id of the new child proves the whole path still works: the routine was called, its
    // record was queued, and the poll delivered it.
    EXPECT_EQ(RecordFromBytes(buffer).ProcessId, child);
    sim::UserFree(buffer);
    EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);
    EXPECT_EQ(sim::UnloadDriver(first), std::vector<std::string>{});
}

// Each step of the load failing in turn.
struct LoadFailure {
    // Also becomes the test's name suffix, so it must be unique in the suite and made of letters,
    // digits and underscores.
    const char* Name;
    // Runs before the load and gets the fixture, so that a case can either arm a fault or load a
    // squatter that the fixture then owns.
    std::function<void(LifecycleTest*)> Inject;
    // The complete debug output expected from the failed load, a single line ending in the status
    // as eight hexadecimal digits.
    const char* Line;
    NTSTATUS Status;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const LoadFailure& c, std::ostream* os) { *os << c.Name; }

class LoadFailureTest : public LifecycleTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LoadFailureTest, AFailedLoadLeavesNothingAndTheNextLoadSucceeds) {
    const LoadFailure& c = GetParam();
    c.Inject(this);
    // Counted after the injection, so that a squatter's routines are part of the baseline. With
    // the table full, the count must come back to that full number and not to zero.
    const size_t routinesBefore = sim::RegisteredProcessNotifyRoutines();
    sim::ClearDebugLines();

    sim::Driver* driver = nullptr;
    EXPECT_EQ(LoadProcessMonitor(&driver), c.Status);
    // The injected faults are disarmed before the second load, which would otherwise fail at the
    // same step.
    sim::PoolClearFaults();
    sim::ClearRoutineFaults();
    EXPECT_EQ(sim::DebugLines(), std::vector<std::string>{c.Line});
    // Devices, links, handles, pool, routines: the loader lists what is left.
    EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
    EXPECT_EQ(sim::RegisteredProcessNotifyRoutines(), routinesBefore);

    // A squatter still holds the name or the table places the process monitor needs, so it has to
    // go before the load that must succeed.
    if (squatter_ != nullptr) UnloadSquatter();
    LoadAndUnloadCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LoadFailureTest,
    ::testing::Values(
        LoadFailure{"DeviceNameTaken",
                    [](LifecycleTest* t) {
                        t->LoadSquatter({QUORVEL_PROCESS_DEVICE_NAME, u"", false});
                    },
                    "QuorvelProcessMonitor: ERROR IoCreateDevice ->  "
                    "\\Device\\QuorvelProcessMonitor - c0000035",
                    STATUS_OBJECT_NAME_COLLISION},
        LoadFailure{"DeviceFails",
                    [](LifecycleTest*) {
                        sim::FailRoutine("IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES);
                    },
                    "QuorvelProcessMonitor: ERROR IoCreateDevice ->  "
                    "\\Device\\QuorvelProcessMonitor - c000009a",
                    STATUS_INSUFFICIENT_RESOURCES},
        LoadFailure{"DeviceSecurityPool", [](LifecycleTest*) { sim::PoolFailTag(kTag); },
                    "QuorvelProcessMonitor: ERROR ExAllocatePoolWithTag - c000009a",
                    STATUS_INSUFFICIENT_RESOURCES},
        LoadFailure{
            "DeviceSecuritySet",
            [](LifecycleTest*) { sim::FailRoutine("ZwSetSecurityObject", STATUS_ACCESS_DENIED); },
            "QuorvelProcessMonitor: ERROR ZwSetSecurityObject - c0000022", STATUS_ACCESS_DENIED},
        LoadFailure{"LinkFails",
                    [](LifecycleTest*) {
                        sim::FailRoutine("IoCreateSymbolicLink", STATUS_INSUFFICIENT_RESOURCES);
                    },
                    "QuorvelProcessMonitor: ERROR IoCreateSymbolicLink ->  "
                    "\\DosDevices\\QuorvelProcessMonitor - c000009a",
                    STATUS_INSUFFICIENT_RESOURCES},
        LoadFailure{"EventFails",
                    [](LifecycleTest*) {
                        // The injected status does not reach the caller: IoCreateNotificationEvent
                        // returns a pointer, and null is all a failure shows. The load therefore
                        // reports STATUS_INSUFFICIENT_RESOURCES, whatever value is injected here.
                        sim::FailRoutine("IoCreateNotificationEvent", STATUS_UNSUCCESSFUL);
                    },
                    "QuorvelProcessMonitor: ERROR IoCreateNotificationEvent - c000009a",
                    STATUS_INSUFFICIENT_RESOURCES},
        LoadFailure{"NotifyRoutineFails",
                    [](LifecycleTest*) {
                        sim::FailRoutine("PsSetCreateProcessNotifyRoutine", STATUS_ACCESS_DENIED);
                    },
                    "QuorvelProcessMonitor: ERROR PsSetCreateProcessNotifyRoutine - c0000022",
                    STATUS_ACCESS_DENIED},
        LoadFailure{
            "LinkNameTaken",
            [](LifecycleTest* t) {
                // The squatter's device has a different name, so the process monitor gets past its
                // own device creation and collides only at the link.
                t->LoadSquatter({u"\\Device\\QuorvelSquatter", QUORVEL_PROCESS_LINK_NAME, false});
            },
            "QuorvelProcessMonitor: ERROR IoCreateSymbolicLink ->  "
            "\\DosDevices\\QuorvelProcessMonitor - c0000035",
            STATUS_OBJECT_NAME_COLLISION},
        LoadFailure{"EventNameTaken",
                    [](LifecycleTest* t) {
                        // Another kind of object holds the event's name.
                        t->LoadSquatter({QUORVEL_PROCESS_EVENT_NAME, u"", false});
                    },
                    "QuorvelProcessMonitor: ERROR IoCreateNotificationEvent - c000009a",
                    STATUS_INSUFFICIENT_RESOURCES},
        LoadFailure{"NotifyTableFull",
                    [](LifecycleTest* t) {
                        // With both names empty the squatter's entry skips its device branch and
                        // only fills the table. The kernel refuses a further routine with
                        // STATUS_INVALID_PARAMETER, the c000000d in the line.
                        t->LoadSquatter({u"", u"", true});
                    },
                    "QuorvelProcessMonitor: ERROR PsSetCreateProcessNotifyRoutine - c000000d",
                    STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace quorvel::test
