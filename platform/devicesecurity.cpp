// The DACL of a control device, built from kernel exports only: the SIDs are
// made here (not every kernel exports its well-known ones), the descriptor and
// the ACL with the Rtl routines, and the DACL is set on a kernel handle to the
// device.
#include "platform/devicesecurity.h"

namespace {

// A SID with room for two subauthorities, enough for both well-known SIDs.
typedef struct _SmallSid {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[2];
} SmallSid;

VOID MakeNtAuthoritySid(SmallSid* Sid, UCHAR Count, ULONG First, ULONG Second) {
    const SID_IDENTIFIER_AUTHORITY NtAuthority = {SECURITY_NT_AUTHORITY};
    Sid->Revision = SID_REVISION;
    Sid->SubAuthorityCount = Count;
    Sid->IdentifierAuthority = NtAuthority;
    Sid->SubAuthority[0] = First;
    Sid->SubAuthority[1] = Second;
}

// An access-allowed entry holds its SID in place of SidStart.
ULONG AllowedAceLength(const SmallSid* Sid) {
    return sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG) + 8 + sizeof(ULONG) * Sid->SubAuthorityCount;
}

// Fills Acl with one entry per SID, each granting all access to the device.
NTSTATUS FillAcl(PACL Acl, ULONG AclLength, SmallSid* First, SmallSid* Second, PCSTR* Routine) {
    NTSTATUS Status = RtlCreateAcl(Acl, AclLength, ACL_REVISION);
    if (!NT_SUCCESS(Status)) {
        *Routine = "RtlCreateAcl";
        return Status;
    }
    Status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, FILE_ALL_ACCESS, First);
    if (NT_SUCCESS(Status)) {
        Status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, FILE_ALL_ACCESS, Second);
    }
    if (!NT_SUCCESS(Status)) {
        *Routine = "RtlAddAccessAllowedAce";
    }
    return Status;
}

// Sets the descriptor's DACL on the device through a kernel handle.
NTSTATUS ApplyDacl(PDEVICE_OBJECT DeviceObject, PSECURITY_DESCRIPTOR Descriptor, PCSTR* Routine) {
    HANDLE Handle = NULL;
    NTSTATUS Status = ObOpenObjectByPointer(DeviceObject, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL,
                                            KernelMode, &Handle);
    if (!NT_SUCCESS(Status)) {
        *Routine = "ObOpenObjectByPointer";
        return Status;
    }
    Status = ZwSetSecurityObject(Handle, DACL_SECURITY_INFORMATION, Descriptor);
    if (!NT_SUCCESS(Status)) {
        *Routine = "ZwSetSecurityObject";
    }
    ZwClose(Handle);
    return Status;
}

}  // namespace

NTSTATUS RestrictDeviceAccess(PDEVICE_OBJECT DeviceObject, ULONG PoolTag, PCSTR* FailedRoutine) {
    SmallSid LocalSystem;
    SmallSid Administrators;
    MakeNtAuthoritySid(&LocalSystem, 1, SECURITY_LOCAL_SYSTEM_RID, 0);
    MakeNtAuthoritySid(&Administrators, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);

    PCSTR Routine = NULL;
    SECURITY_DESCRIPTOR Descriptor;
    NTSTATUS Status = RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (!NT_SUCCESS(Status)) {
        Routine = "RtlCreateSecurityDescriptor";
    } else {
        const ULONG AclLength =
            sizeof(ACL) + AllowedAceLength(&LocalSystem) + AllowedAceLength(&Administrators);
        PACL Acl = (PACL)ExAllocatePoolWithTag(NonPagedPool, AclLength, PoolTag);
        if (Acl == NULL) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            Routine = "ExAllocatePoolWithTag";
        } else {
            Status = FillAcl(Acl, AclLength, &LocalSystem, &Administrators, &Routine);
            if (NT_SUCCESS(Status)) {
                Status = RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, Acl, FALSE);
                if (!NT_SUCCESS(Status)) {
                    Routine = "RtlSetDaclSecurityDescriptor";
                }
            }
            if (NT_SUCCESS(Status)) {
                Status = ApplyDacl(DeviceObject, &Descriptor, &Routine);
            }
            // The object manager keeps its own copy of the security it was given.
            ExFreePoolWithTag(Acl, PoolTag);
        }
    }
    if (!NT_SUCCESS(Status) && FailedRoutine != NULL) {
        *FailedRoutine = Routine;
    }
    return NT_SUCCESS(Status) ? STATUS_SUCCESS : Status;
}
