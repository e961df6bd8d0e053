// The object manager: the two-pass name query, kernel and client handles,
// the counted references, and routines found by name.
#include <iterator>
#include <vector>

#include "platform/sim/testing.h"
#include "sim/SimTest.h"

namespace quorvel::simtest {
namespace {

using ObjectsTest = SimTest;

TEST_F(ObjectsTest, NameQueryAnswersTheLengthThenTheNameBehindTheHeader) {
    sim::Driver* driver = LoadEcho();
    const std::u16string expected = ECHO_DEVICE_NAME;
    const ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) +
                                            expected.size() * sizeof(WCHAR) + sizeof(WCHAR));
    ULONG returned = 0;
    EXPECT_EQ(ObQueryNameString(EchoDevice, nullptr, 0, &returned), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(returned, needed);

    std::vector<unsigned char> buffer(needed + 8, 0xCC);
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
    returned = 0;
    EXPECT_EQ(ObQueryNameString(EchoDevice, info, needed - 1, &returned),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(returned, needed);
    EXPECT_EQ(buffer[0], 0xCC) << "a buffer too small was written to";

    ASSERT_EQ(ObQueryNameString(EchoDevice, info, needed, &returned), STATUS_SUCCESS);
    EXPECT_EQ(info->Name.Buffer, reinterpret_cast<PWCH>(info + 1));
    EXPECT_EQ(info->Name.Length, expected.size() * sizeof(WCHAR));
    EXPECT_EQ(info->Name.MaximumLength, info->Name.Length + sizeof(WCHAR));
    EXPECT_EQ(std::u16string(info->Name.Buffer, expected.size()), expected);
    EXPECT_EQ(info->Name.Buffer[expected.size()], u'\0');
    EXPECT_EQ(buffer[needed], 0xCC) << "written past the length needed";
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

TEST_F(ObjectsTest, NameQueryOfSomethingThatIsNoObjectFaults) {
    int notAnObject = 0;
    ULONG returned = 0;
    volatile NTSTATUS code = STATUS_SUCCESS;
    GUARD_TRY(Guard)
    ObQueryNameString(&notAnObject, nullptr, 0, &returned);
    GUARD_EXCEPT(Guard, Code)
    code = Code;
    GUARD_END(Guard)
    EXPECT_EQ(code, STATUS_ACCESS_VIOLATION);
}

TEST_F(ObjectsTest, KernelAndClientHandlesDoNotPassForEachOther) {
    sim::Driver* driver = LoadEcho();
    HANDLE client = OpenEcho();
    HANDLE kernel = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(EchoDevice, OBJ_KERNEL_HANDLE, nullptr, 0, nullptr, KernelMode,
                                    &kernel),
              STATUS_SUCCESS);
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(kernel) & 0x80000000u, 0u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(client) & 0x80000000u, 0u);
    EXPECT_EQ(sim::ClientClose(kernel), STATUS_INVALID_HANDLE);
    EXPECT_EQ(sim::ClientDeviceIoControl(kernel, IOCTL_ECHO_ANY, nullptr, 0, nullptr, 0, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
    // Closing a kernel handle that is no longer open stops the system.
    EXPECT_DEATH(ZwClose(kernel), "BUGCHECK 0x00000093");
    EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);
    EXPECT_EQ(sim::ClientClose(client), STATUS_INVALID_HANDLE);

    int notAnObject = 0;
    HANDLE none = nullptr;
    EXPECT_EQ(ObOpenObjectByPointer(&notAnObject, OBJ_KERNEL_HANDLE, nullptr, 0, nullptr,
                                    KernelMode, &none),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

TEST_F(ObjectsTest, ReferencesADriverTakesAreCountedUntilReleased) {
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    sim::Driver* driver = LoadEcho(ECHO_FORGET_REFERENCE);
    const sim::ObjectCounters loaded = sim::KernelObjectCounters();
    EXPECT_EQ(loaded.ReferencesTaken - before.ReferencesTaken, 1);
    EXPECT_EQ(loaded.ReferencesReleased - before.ReferencesReleased, 0);

    // The kernel's own calls count against nobody.
    PEPROCESS process = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(4), &process), STATUS_SUCCESS);
    ObfDereferenceObject(process);
    EXPECT_EQ(sim::KernelObjectCounters().ReferencesTaken, loaded.ReferencesTaken);
    EXPECT_EQ(sim::UnloadDriver(driver).size(), 1u);
}

TEST_F(ObjectsTest, DereferencingSomethingThatIsNoObjectStops) {
    int notAnObject = 0;
    EXPECT_DEATH(ObfDereferenceObject(&notAnObject),
                 "VERIFIER STOP: dereferencing something that is not a live object");
}

struct RoutineCase {
    const char16_t* Name;
    void* Expected;
};

TEST_F(ObjectsTest, SystemRoutinesAreFoundByTheirExactNameUnlessHidden) {
    const RoutineCase cases[] = {
        {u"ZwQueryInformationProcess", sim::test::QueryInformationProcessRoutine()},
        {u"IoCreateDevice", reinterpret_cast<void*>(&IoCreateDevice)},
        {u"KfAcquireSpinLock", reinterpret_cast<void*>(&KfAcquireSpinLock)},
        {u"ObQueryNameString", reinterpret_cast<void*>(&ObQueryNameString)},
        {u"zwqueryinformationprocess", nullptr},
        {u"ZwQueryInformationProces", nullptr},
        {u"NoSuchRoutine", nullptr},
        {u"", nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        UNICODE_STRING name = Counted(cases[i].Name);
        EXPECT_EQ(MmGetSystemRoutineAddress(&name), cases[i].Expected) << "case " << i;
    }

    UNICODE_STRING query = Counted(u"ZwQueryInformationProcess");
    UNICODE_STRING other = Counted(u"IoCreateDevice");
    sim::HideSystemRoutine(u"ZwQueryInformationProcess", true);
    EXPECT_EQ(MmGetSystemRoutineAddress(&query), nullptr);
    EXPECT_EQ(MmGetSystemRoutineAddress(&other), reinterpret_cast<void*>(&IoCreateDevice));
    sim::HideSystemRoutine(u"ZwQueryInformationProcess", false);
    EXPECT_EQ(MmGetSystemRoutineAddress(&query), cases[0].Expected);

    sim::HideSystemRoutine(u"ZwQueryInformationProcess", true);
    sim::ResetKernel();
    EXPECT_EQ(MmGetSystemRoutineAddress(&query), cases[0].Expected);
}

}  // namespace
}  // namespace quorvel::simtest
