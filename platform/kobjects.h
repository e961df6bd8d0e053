// Kernel objects the drivers touch: driver, device, request and stack location
// with their real i386 layouts; dispatcher objects with their real sizes.
#pragma once

#include "basetypes.h"

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;
struct _KDPC;

// Opaque dispatcher objects: only their size is the driver's business. The
// user-mode kernel keeps its own state beside them, keyed by address.
typedef struct _KDPC {
    ULONG_PTR Opaque[8];
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
#if defined(QUORVEL_I386)
    ULONG_PTR Opaque[10];
#else
    ULONG_PTR Opaque[8];
#endif
} KTIMER, *PKTIMER;

typedef struct _KEVENT {
#if defined(QUORVEL_I386)
    ULONG_PTR Opaque[4];
#else
    ULONG_PTR Opaque[3];
#endif
} KEVENT, *PKEVENT, *PRKEVENT;

typedef PVOID PEPROCESS;
typedef PVOID PETHREAD;
typedef PVOID PFILE_OBJECT;
typedef PVOID POBJECT_TYPE;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef PVOID PACCESS_STATE;

typedef VOID NTAPI KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                     PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef NTSTATUS NTAPI DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                         PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        ULONG_PTR Wcb[10];  // WAIT_CONTEXT_BLOCK
    } Queue;
    ULONG AlignmentRequirement;
    ULONG_PTR DeviceQueue[5];  // KDEVICE_QUEUE
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PVOID DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            alignas(sizeof(PVOID)) ULONG InputBufferLength;
            alignas(sizeof(PVOID)) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PVOID MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PVOID CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                ULONG_PTR DeviceQueueEntry[4];  // KDEVICE_QUEUE_ENTRY
                PVOID DriverContext[4];
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            union {
                PIO_STACK_LOCATION CurrentStackLocation;
                ULONG PacketType;
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
#if defined(QUORVEL_I386)
        ULONG_PTR Apc[12];  // KAPC
#else
        ULONG_PTR Apc[11];
#endif
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

#if defined(QUORVEL_I386)
static_assert(sizeof(KDPC) == 0x20, "i386 KDPC");
static_assert(sizeof(KTIMER) == 0x28, "i386 KTIMER");
static_assert(sizeof(KEVENT) == 0x10, "i386 KEVENT");
static_assert(offsetof(DRIVER_OBJECT, DeviceObject) == 0x04, "i386 DRIVER_OBJECT");
static_assert(offsetof(DRIVER_OBJECT, DriverName) == 0x1c, "i386 DRIVER_OBJECT");
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 0x34, "i386 DRIVER_OBJECT");
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 0x38, "i386 DRIVER_OBJECT");
static_assert(sizeof(DRIVER_OBJECT) == 0xa8, "i386 DRIVER_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, DriverObject) == 0x08, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, NextDevice) == 0x0c, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, Flags) == 0x1c, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, Characteristics) == 0x20, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 0x28, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, DeviceType) == 0x2c, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, AlignmentRequirement) == 0x5c, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, Dpc) == 0x74, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, SecurityDescriptor) == 0x98, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, DeviceLock) == 0x9c, "i386 DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, DeviceObjectExtension) == 0xb0, "i386 DEVICE_OBJECT");
static_assert(sizeof(DEVICE_OBJECT) == 0xb8, "i386 DEVICE_OBJECT");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == 0x04,
              "i386 IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x08,
              "i386 IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x0c,
              "i386 IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x10,
              "i386 IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 0x14, "i386 IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == 0x18, "i386 IO_STACK_LOCATION");
static_assert(sizeof(IO_STACK_LOCATION) == 0x24, "i386 IO_STACK_LOCATION");
static_assert(offsetof(IRP, AssociatedIrp) == 0x0c, "i386 IRP");
static_assert(offsetof(IRP, IoStatus) == 0x18, "i386 IRP");
static_assert(offsetof(IRP, IoStatus.Information) == 0x1c, "i386 IRP");
static_assert(offsetof(IRP, RequestorMode) == 0x20, "i386 IRP");
static_assert(offsetof(IRP, UserIosb) == 0x28, "i386 IRP");
static_assert(offsetof(IRP, Overlay) == 0x30, "i386 IRP");
static_assert(offsetof(IRP, UserBuffer) == 0x3c, "i386 IRP");
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 0x50, "i386 IRP");
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0x60, "i386 IRP");
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == 0x64, "i386 IRP");
static_assert(sizeof(IRP) == 0x70, "i386 IRP");
#endif

// The stack location of the driver that is handling the request.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}

typedef struct _OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

// Device types, characteristics and control codes.
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define DEVICE_TYPE_FROM_CTL_CODE(Code) (((ULONG)(Code)&0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(Code) ((ULONG)(Code)&3)
#define ACCESS_FROM_CTL_CODE(Code) (((ULONG)(Code) >> 14) & 3)

// Access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

// Security descriptors, access control lists and security identifiers, in
// their binary self-describing form.
typedef struct _SID_IDENTIFIER_AUTHORITY {
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1];
} SID, *PISID;
typedef PVOID PSID;

typedef struct _ACL {
    UCHAR AclRevision;
    UCHAR Sbz1;
    USHORT AclSize;
    USHORT AceCount;
    USHORT Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize;
} ACE_HEADER, *PACE_HEADER;

typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef USHORT SECURITY_DESCRIPTOR_CONTROL;
typedef struct _SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

#define SID_REVISION 1
#define ACL_REVISION 2
#define ACCESS_ALLOWED_ACE_TYPE 0
#define SECURITY_DESCRIPTOR_REVISION 1
#define SE_DACL_PRESENT 0x0004
#define SE_SELF_RELATIVE 0x8000
#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SECURITY_NT_AUTHORITY \
    { 0, 0, 0, 0, 0, 5 }
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L

#if defined(QUORVEL_I386)
static_assert(sizeof(SECURITY_DESCRIPTOR) == 20, "i386 absolute SECURITY_DESCRIPTOR");
#endif
static_assert(sizeof(ACL) == 8, "ACL header");
static_assert(sizeof(SID) == 12, "SID with one subauthority");
