// Basic kernel types and calling conventions, one definition for the host builds
// (x86-64 and i386, over the user-mode kernel) and the real 32-bit image.
#pragma once

#if defined(QUORVEL_NT)
// Freestanding real-image build: no C library headers exist there.
typedef signed char int8_t;
typedef unsigned char uint8_t;
typedef short int16_t;
typedef unsigned short uint16_t;
typedef int int32_t;
typedef unsigned int uint32_t;
typedef long long int64_t;
typedef unsigned long long uint64_t;
typedef int intptr_t;
typedef unsigned int uintptr_t;
typedef unsigned int size_t;
#define offsetof(type, member) __builtin_offsetof(type, member)
#else
#include <stddef.h>
#include <stdint.h>
#endif

#if defined(__i386__) || defined(_M_IX86)
#define QUORVEL_I386 1
#define NTAPI __attribute__((stdcall))
#define FASTCALL __attribute__((fastcall))
#else
#define NTAPI
#define FASTCALL
#endif

#if !defined(QUORVEL_NT) && !defined(__cdecl)
#if defined(QUORVEL_I386)
#define __cdecl __attribute__((cdecl))
#else
#define __cdecl
#endif
#endif

// Routines the driver kit would give external C linkage.
#define NTKERNELAPI extern "C"

#ifndef NULL
#define NULL nullptr
#endif

#define VOID void
typedef void* PVOID;
typedef int8_t CHAR;
typedef uint8_t UCHAR;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
#define MAXUSHORT 0xFFFFu
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef char16_t WCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* PCHAR;
typedef const char* PCSTR;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR CCHAR;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;
typedef ULONG SECURITY_INFORMATION;

#define TRUE 1
#define FALSE 0

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// 8-byte aligned in every build: the real kernel's compiler aligns it to 8 by
// its own rules, the 32-bit System V ABI would align it to 4, and a structure
// holding one must have the same layout in a host build as in an image. (Said
// explicitly only in the host builds: for the image's compiler an explicit
// alignment would change how it is passed by value.)
#if defined(QUORVEL_NT)
#define QUORVEL_ALIGN_64BIT
#else
#define QUORVEL_ALIGN_64BIT alignas(8)
#endif
typedef union QUORVEL_ALIGN_64BIT _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _TIME_FIELDS {
    CSHORT Year;
    CSHORT Month;
    CSHORT Day;
    CSHORT Hour;
    CSHORT Minute;
    CSHORT Second;
    CSHORT Milliseconds;
    CSHORT Weekday;
} TIME_FIELDS, *PTIME_FIELDS;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 64 bits");
static_assert(alignof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 8-byte aligned");
static_assert(sizeof(TIME_FIELDS) == 16, "TIME_FIELDS is eight 16-bit fields");
static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 unit");
#if defined(QUORVEL_I386)
static_assert(sizeof(UNICODE_STRING) == 8, "i386 UNICODE_STRING");
static_assert(sizeof(LIST_ENTRY) == 8, "i386 LIST_ENTRY");
static_assert(sizeof(IO_STATUS_BLOCK) == 8, "i386 IO_STATUS_BLOCK");
#endif

// Pool, IRQL, processor mode.
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

#define KernelMode 0
#define UserMode 1

#define IO_NO_INCREMENT 0

#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
// Address arithmetic on integers: the field's offset comes from offsetof,
// never from a member of a null pointer, which is undefined.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((ULONG_PTR)(address) - (ULONG_PTR)offsetof(type, field)))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
