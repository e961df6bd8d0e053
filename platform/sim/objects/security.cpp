// Object security: the tokens, the generic mapping, the access check, and
// ZwSetSecurityObject, which copies a descriptor's DACL into the object.
#include "platform/sim/objects/security.h"

#include <cstring>
#include <shared_mutex>

#include "platform/sim/objects/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

std::shared_mutex& SecurityLock() {
    static std::shared_mutex* lock = new std::shared_mutex;
    return *lock;
}

std::vector<uint8_t> MakeSid(uint8_t authority, std::initializer_list<ULONG> subAuthorities) {
    std::vector<uint8_t> sid(8 + 4 * subAuthorities.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<uint8_t>(subAuthorities.size());
    sid[7] = authority;
    size_t offset = 8;
    for (ULONG sub : subAuthorities) {
        std::memcpy(&sid[offset], &sub, 4);
        offset += 4;
    }
    return sid;
}

const std::vector<uint8_t>& Everyone() {
    static const auto sid = MakeSid(1, {0});  // S-1-1-0
    return sid;
}
const std::vector<uint8_t>& AuthenticatedUsers() {
    static const auto sid = MakeSid(5, {11});  // S-1-5-11
    return sid;
}
const std::vector<uint8_t>& LocalSystem() {
    static const auto sid = MakeSid(5, {18});  // S-1-5-18
    return sid;
}
const std::vector<uint8_t>& Administrators() {
    static const auto sid = MakeSid(5, {32, 544});  // S-1-5-32-544
    return sid;
}
const std::vector<uint8_t>& Users() {
    static const auto sid = MakeSid(5, {32, 545});  // S-1-5-32-545
    return sid;
}

// A machine account domain S-1-5-21-x-y-z with the usual first RIDs.
std::vector<uint8_t> LocalAccount(ULONG rid) {
    return MakeSid(5, {21, 3623811015u, 3361044348u, 30300820u, rid});
}

bool ValidSid(const uint8_t* sid, size_t room) {
    return room >= 8 && sid[0] == SID_REVISION && sid[1] <= 15 && room >= 8u + 4u * sid[1];
}

// Reads the DACL an absolute or self-relative descriptor carries. A missing
// or null DACL leaves *present false: such an object is open to everybody.
NTSTATUS CaptureDacl(const SECURITY_DESCRIPTOR* descriptor, bool* present,
                     std::vector<AllowedAce>* aces) {
    *present = false;
    aces->clear();
    if (descriptor == nullptr) return STATUS_INVALID_SECURITY_DESCR;
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    if ((descriptor->Control & SE_DACL_PRESENT) == 0) return STATUS_SUCCESS;
    const ACL* acl = descriptor->Dacl;
    if (descriptor->Control & SE_SELF_RELATIVE) {
        // Self-relative: four 32-bit offsets follow the control word.
        ULONG offset = 0;
        std::memcpy(&offset, reinterpret_cast<const uint8_t*>(descriptor) + 16, 4);
        acl = offset == 0 ? nullptr
                          : reinterpret_cast<const ACL*>(
                                reinterpret_cast<const uint8_t*>(descriptor) + offset);
    }
    if (acl == nullptr) return STATUS_SUCCESS;
    if (acl->AclRevision < 2 || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL)) {
        return STATUS_INVALID_ACL;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(acl);
    size_t offset = sizeof(ACL);
    for (USHORT i = 0; i < acl->AceCount; ++i) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return STATUS_INVALID_ACL;
        ACE_HEADER header;
        std::memcpy(&header, bytes + offset, sizeof header);
        if (header.AceSize < sizeof(ACE_HEADER) || offset + header.AceSize > acl->AclSize) {
            return STATUS_INVALID_ACL;
        }
        // Only access-allowed entries grant anything; other kinds are not
        // made by any routine of this kernel and grant nothing here.
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const size_t sidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (header.AceSize < sidOffset) return STATUS_INVALID_ACL;
            const uint8_t* sid = bytes + offset + sidOffset;
            const size_t room = header.AceSize - sidOffset;
            if (!ValidSid(sid, room)) return STATUS_INVALID_ACL;
            AllowedAce ace;
            std::memcpy(&ace.Mask, bytes + offset + offsetof(ACCESS_ALLOWED_ACE, Mask), 4);
            ace.Sid.assign(sid, sid + 8 + 4 * sid[1]);
            aces->push_back(std::move(ace));
        }
        offset += header.AceSize;
    }
    *present = true;
    return STATUS_SUCCESS;
}

}  // namespace

ACCESS_MASK AllAccess(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Device:
        case ObjectKind::File:
            return FILE_ALL_ACCESS;
        case ObjectKind::Event:
            return EVENT_ALL_ACCESS;
        case ObjectKind::SymbolicLink:
            return STANDARD_RIGHTS_REQUIRED | 0x1;
        case ObjectKind::Key:
            return STANDARD_RIGHTS_REQUIRED | 0x3F;
        case ObjectKind::Process:
            return STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFF;
    }
    return 0;
}

ACCESS_MASK MapGenericAccess(ObjectKind kind, ACCESS_MASK desired) {
    const ACCESS_MASK generic =
        desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    ACCESS_MASK mapped = desired & ~generic;
    if (generic == 0) return mapped;
    if (kind != ObjectKind::Device && kind != ObjectKind::File) {
        // Only files and devices are ever checked against a DACL.
        return mapped | AllAccess(kind);
    }
    if (generic & GENERIC_READ) mapped |= kFileGenericRead;
    if (generic & GENERIC_WRITE) mapped |= kFileGenericWrite;
    if (generic & GENERIC_EXECUTE) mapped |= kFileGenericExecute;
    if (generic & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

ACCESS_MASK KernelOpenAccess(ObjectKind kind, ACCESS_MASK desired) {
    const ACCESS_MASK granted = MapGenericAccess(kind, desired);
    return (granted & kMaximumAllowed) ? AllAccess(kind) : granted;
}

std::vector<std::vector<uint8_t>> TokenSids(Token token) {
    switch (token) {
        case Token::System:
            return {LocalSystem(), Administrators(), Everyone(), AuthenticatedUsers()};
        case Token::Administrator:
            return {LocalAccount(500), Administrators(), Users(), Everyone(), AuthenticatedUsers()};
        case Token::User:
            return {LocalAccount(1001), Users(), Everyone(), AuthenticatedUsers()};
    }
    return {};
}

bool AccessCheck(ObjectHeader* object, Token token, ACCESS_MASK desired, ACCESS_MASK* granted) {
    const ACCESS_MASK all = AllAccess(object->Kind);
    const bool maximum = (desired & kMaximumAllowed) != 0;
    desired &= ~kMaximumAllowed;
    ACCESS_MASK allowed = all;
    {
        std::shared_lock lock(SecurityLock());
        if (object->HasDacl) {
            allowed = 0;
            const auto sids = TokenSids(token);
            for (const AllowedAce& ace : object->Dacl) {
                for (const auto& sid : sids) {
                    if (sid == ace.Sid) allowed |= MapGenericAccess(object->Kind, ace.Mask);
                }
            }
            // Whoever the DACL names not at all may not open the object, not
            // even asking for nothing.
            if (allowed == 0) return false;
        }
    }
    if ((desired & ~allowed) != 0) return false;
    *granted = maximum ? (allowed | desired) : desired;
    return true;
}

}  // namespace sim::detail

using namespace sim::detail;

NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                           ULONG Revision) {
    sim::detail::RequireDocumentedIrql("RtlCreateSecurityDescriptor");
    if (Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                            BOOLEAN DaclPresent, PACL Dacl, BOOLEAN DaclDefaulted) {
    sim::detail::RequireDocumentedIrql("RtlSetDaclSecurityDescriptor");
    constexpr SECURITY_DESCRIPTOR_CONTROL kDaclDefaulted = 0x0008;
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    if (descriptor->Control & SE_SELF_RELATIVE) return STATUS_INVALID_SECURITY_DESCR;
    if (!DaclPresent) {
        descriptor->Control &= ~SE_DACL_PRESENT;
        return STATUS_SUCCESS;
    }
    descriptor->Control |= SE_DACL_PRESENT;
    descriptor->Dacl = Dacl;
    if (DaclDefaulted) {
        descriptor->Control |= kDaclDefaulted;
    } else {
        descriptor->Control &= ~kDaclDefaulted;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    sim::detail::RequireDocumentedIrql("RtlCreateAcl");
    if (AclLength < sizeof(ACL)) return STATUS_BUFFER_TOO_SMALL;
    if (AclRevision < 2 || AclRevision > 4 || AclLength > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(Acl, 0, sizeof(ACL));
    Acl->AclRevision = static_cast<UCHAR>(AclRevision);
    // Entries are whole 32-bit words.
    Acl->AclSize = static_cast<USHORT>(AclLength & ~3u);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask,
                                      PSID Sid) {
    sim::detail::RequireDocumentedIrql("RtlAddAccessAllowedAce");
    const auto* sid = static_cast<const uint8_t*>(Sid);
    if (sid == nullptr || !ValidSid(sid, 8u + 4u * 15u)) return STATUS_INVALID_SID;
    if (Acl->AclRevision < 2 || Acl->AclRevision > 4 || Acl->AclSize < sizeof(ACL)) {
        return STATUS_INVALID_ACL;
    }
    if (AceRevision < 2 || AceRevision > 4) return STATUS_REVISION_MISMATCH;
    auto* bytes = reinterpret_cast<uint8_t*>(Acl);
    size_t end = sizeof(ACL);
    for (USHORT i = 0; i < Acl->AceCount; ++i) {
        ACE_HEADER header;
        if (end + sizeof header > Acl->AclSize) return STATUS_INVALID_ACL;
        std::memcpy(&header, bytes + end, sizeof header);
        if (header.AceSize < sizeof header) return STATUS_INVALID_ACL;
        end += header.AceSize;
    }
    const ULONG sidLength = RtlLengthSid(Sid);
    const size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
    if (end + aceSize > Acl->AclSize) return STATUS_ALLOTTED_SPACE_EXCEEDED;
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<USHORT>(aceSize)};
    std::memcpy(bytes + end, &header, sizeof header);
    std::memcpy(bytes + end + offsetof(ACCESS_ALLOWED_ACE, Mask), &AccessMask, 4);
    std::memcpy(bytes + end + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sidLength);
    Acl->AceCount++;
    if (AceRevision > Acl->AclRevision) Acl->AclRevision = static_cast<UCHAR>(AceRevision);
    return STATUS_SUCCESS;
}

ULONG NTAPI RtlLengthSid(PSID Sid) {
    sim::detail::RequireDocumentedIrql("RtlLengthSid");
    return 8 + 4 * static_cast<const SID*>(Sid)->SubAuthorityCount;
}

NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                   PSECURITY_DESCRIPTOR SecurityDescriptor) {
    RequireDocumentedIrql("ZwSetSecurityObject");
    NTSTATUS status = STATUS_SUCCESS;
    if (RoutineFault("ZwSetSecurityObject", &status)) return status;
    // A kernel-mode caller's handle is not checked for WRITE_DAC, as on the
    // real kernel.
    ObjectHeader* object = ReferenceHandle(Handle, nullptr);
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    if (SecurityInformation & DACL_SECURITY_INFORMATION) {
        bool present = false;
        std::vector<AllowedAce> aces;
        status = CaptureDacl(static_cast<const SECURITY_DESCRIPTOR*>(SecurityDescriptor), &present,
                             &aces);
        if (NT_SUCCESS(status)) {
            std::unique_lock lock(SecurityLock());
            object->HasDacl = present;
            object->Dacl = std::move(aces);
        }
    }
    DereferenceObject(object);
    return status;
}
