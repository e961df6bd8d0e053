// Device security: the DACL a driver sets with the Rtl routines and
// ZwSetSecurityObject decides, per token, who may open the device, before
// the driver sees the open.
#include <cstring>

#include "sim/SimTest.h"

namespace quorvel::simtest {
namespace {

using SecurityTest = SimTest;

struct OpenAs {
    const char* What;
    sim::Token Token;
    ACCESS_MASK Access;
    NTSTATUS Expected;
};

class SecuredDeviceTest : public SimTest, public ::testing::WithParamInterface<OpenAs> {};

// The echo's DACL: SYSTEM and Administrators all access, Users generic read.
TEST_P(SecuredDeviceTest, TokenDecidesBeforeTheDriverSeesTheOpen) {
    sim::Driver* driver = LoadEcho(ECHO_SECURE);
    HANDLE handle = nullptr;
    EXPECT_EQ(sim::ClientOpen(ECHO_LINK_NAME, GetParam().Access, GetParam().Token, &handle),
              GetParam().Expected);
    EXPECT_EQ(Echo()->Creates, NT_SUCCESS(GetParam().Expected) ? 1 : 0);
    if (handle != nullptr) sim::ClientClose(handle);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, SecuredDeviceTest,
    ::testing::Values(
        OpenAs{"SystemReadWrite", sim::Token::System, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        OpenAs{"AdministratorReadWrite", sim::Token::Administrator, GENERIC_READ | GENERIC_WRITE,
               STATUS_SUCCESS},
        OpenAs{"AdministratorEverything", sim::Token::Administrator, GENERIC_ALL, STATUS_SUCCESS},
        OpenAs{"UserReadWrite", sim::Token::User, GENERIC_READ | GENERIC_WRITE,
               STATUS_ACCESS_DENIED},
        OpenAs{"UserWriteData", sim::Token::User, FILE_WRITE_DATA, STATUS_ACCESS_DENIED},
        OpenAs{"UserRead", sim::Token::User, GENERIC_READ, STATUS_SUCCESS},
        OpenAs{"UserReadData", sim::Token::User, FILE_READ_DATA, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<OpenAs>& info) { return std::string(info.param.What); });

TEST_F(SecurityTest, DeviceWithoutDaclIsOpenToEverybody) {
    sim::Driver* driver = LoadEcho();
    HANDLE handle = OpenEcho(GENERIC_READ | GENERIC_WRITE, sim::Token::User);
    sim::ClientClose(handle);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

TEST_F(SecurityTest, MaximumAllowedGrantsWhatTheDaclGives) {
    sim::Driver* driver = LoadEcho(ECHO_SECURE);
    constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
    HANDLE user = OpenEcho(kMaximumAllowed, sim::Token::User);
    EXPECT_EQ(sim::ClientDeviceIoControl(user, IOCTL_ECHO_READ, nullptr, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(sim::ClientDeviceIoControl(user, IOCTL_ECHO_WRITE, nullptr, 0, nullptr, 0, nullptr),
              STATUS_ACCESS_DENIED);
    HANDLE admin = OpenEcho(kMaximumAllowed, sim::Token::Administrator);
    EXPECT_EQ(sim::ClientDeviceIoControl(admin, IOCTL_ECHO_WRITE, nullptr, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    sim::ClientClose(user);
    sim::ClientClose(admin);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

// Sets a descriptor on the echo device through a kernel handle.
NTSTATUS SetDacl(PACL acl, BOOLEAN present) {
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlSetDaclSecurityDescriptor(&descriptor, present, acl, FALSE), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    EXPECT_EQ(ObOpenObjectByPointer(EchoDevice, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr,
                                    KernelMode, &handle),
              STATUS_SUCCESS);
    const NTSTATUS status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
    ZwClose(handle);
    return status;
}

NTSTATUS OpenStatus(sim::Token token) {
    HANDLE handle = nullptr;
    const NTSTATUS status = sim::ClientOpen(ECHO_LINK_NAME, GENERIC_READ, token, &handle);
    if (handle != nullptr) sim::ClientClose(handle);
    return status;
}

TEST_F(SecurityTest, NullDaclAdmitsEverybodyAndEmptyDaclNobody) {
    sim::Driver* driver = LoadEcho(ECHO_SECURE);
    EXPECT_EQ(SetDacl(nullptr, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(OpenStatus(sim::Token::User), STATUS_SUCCESS);

    ULONG buffer[2];
    auto* empty = reinterpret_cast<PACL>(buffer);
    ASSERT_EQ(RtlCreateAcl(empty, sizeof buffer, ACL_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(SetDacl(empty, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(OpenStatus(sim::Token::System), STATUS_ACCESS_DENIED);

    EXPECT_EQ(SetDacl(nullptr, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(OpenStatus(sim::Token::User), STATUS_SUCCESS);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

TEST_F(SecurityTest, AclRoutinesWriteTheBinaryLayout) {
    unsigned char buffer[48];
    std::memset(buffer, 0xCC, sizeof buffer);
    auto* acl = reinterpret_cast<PACL>(buffer);
    EXPECT_EQ(RtlCreateAcl(acl, 4, ACL_REVISION), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(RtlCreateAcl(acl, sizeof buffer, ACL_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(acl->AclRevision, ACL_REVISION);
    EXPECT_EQ(acl->AclSize, sizeof buffer);
    EXPECT_EQ(acl->AceCount, 0);

    struct {
        UCHAR Revision;
        UCHAR SubAuthorityCount;
        SID_IDENTIFIER_AUTHORITY Authority;
        ULONG SubAuthority[2];
    } administrators = {SID_REVISION,
                        2,
                        {SECURITY_NT_AUTHORITY},
                        {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};
    EXPECT_EQ(RtlLengthSid(&administrators), 16u);
    ASSERT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, &administrators),
              STATUS_SUCCESS);
    EXPECT_EQ(acl->AceCount, 1);
    const unsigned char* ace = buffer + sizeof(ACL);
    EXPECT_EQ(ace[0], ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace[1], 0);
    USHORT aceSize = 0;
    ACCESS_MASK mask = 0;
    std::memcpy(&aceSize, ace + 2, 2);
    std::memcpy(&mask, ace + 4, 4);
    EXPECT_EQ(aceSize, 8 + 16);
    EXPECT_EQ(mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(std::memcmp(ace + 8, &administrators, 16), 0);
    // 8 + 24 used of 48: a second entry of 24 bytes does not fit.
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, &administrators),
              static_cast<NTSTATUS>(0xC0000099));  // STATUS_ALLOTTED_SPACE_EXCEEDED
    EXPECT_EQ(acl->AceCount, 1);

    SECURITY_DESCRIPTOR descriptor;
    EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, 2),
              static_cast<NTSTATUS>(0xC0000058));  // STATUS_UNKNOWN_REVISION
    ASSERT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION),
              STATUS_SUCCESS);
    EXPECT_EQ(descriptor.Control, 0);
    EXPECT_EQ(RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.Control & SE_DACL_PRESENT, SE_DACL_PRESENT);
    EXPECT_EQ(descriptor.Dacl, acl);
}

}  // namespace
}  // namespace quorvel::simtest
