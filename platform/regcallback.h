// Registry callback classes and the parameter record of each reported class.
#pragma once

#include "basetypes.h"
#include "registryclasses.h"
#include "valuetypes.h"

typedef NTSTATUS NTAPI EX_CALLBACK_FUNCTION(PVOID CallbackContext, PVOID Argument1,
                                            PVOID Argument2);
typedef EX_CALLBACK_FUNCTION* PEX_CALLBACK_FUNCTION;

typedef enum _KEY_SET_INFORMATION_CLASS {
    KeyWriteTimeInformation = 0,
    KeyWow64FlagsInformation = 1,
    KeyControlFlagsInformation = 2,
    KeySetVirtualizationInformation = 3,
    KeySetDebugInformation = 4,
    KeySetHandleTagsInformation = 5
} KEY_SET_INFORMATION_CLASS;

// Every record ends with the three context words of later kernels; the fields
// before them keep their original offsets.
#define REG_CALLBACK_CONTEXT_WORDS \
    PVOID CallContext;             \
    PVOID ObjectContext;           \
    PVOID Reserved

typedef struct _REG_DELETE_KEY_INFORMATION {
    PVOID Object;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_DELETE_KEY_INFORMATION, *PREG_DELETE_KEY_INFORMATION;

typedef struct _REG_SET_VALUE_KEY_INFORMATION {
    PVOID Object;
    PUNICODE_STRING ValueName;
    ULONG TitleIndex;
    ULONG Type;
    PVOID Data;
    ULONG DataSize;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_SET_VALUE_KEY_INFORMATION, *PREG_SET_VALUE_KEY_INFORMATION;

typedef struct _REG_DELETE_VALUE_KEY_INFORMATION {
    PVOID Object;
    PUNICODE_STRING ValueName;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_DELETE_VALUE_KEY_INFORMATION, *PREG_DELETE_VALUE_KEY_INFORMATION;

typedef struct _REG_SET_INFORMATION_KEY_INFORMATION {
    PVOID Object;
    KEY_SET_INFORMATION_CLASS KeySetInformationClass;
    PVOID KeySetInformation;
    ULONG KeySetInformationLength;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_SET_INFORMATION_KEY_INFORMATION, *PREG_SET_INFORMATION_KEY_INFORMATION;

typedef struct _REG_RENAME_KEY_INFORMATION {
    PVOID Object;
    PUNICODE_STRING NewName;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_RENAME_KEY_INFORMATION, *PREG_RENAME_KEY_INFORMATION;

typedef struct _REG_ENUMERATE_KEY_INFORMATION {
    PVOID Object;
    ULONG Index;
    KEY_INFORMATION_CLASS KeyInformationClass;
    PVOID KeyInformation;
    ULONG Length;
    PULONG ResultLength;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_ENUMERATE_KEY_INFORMATION, *PREG_ENUMERATE_KEY_INFORMATION;

typedef struct _REG_ENUMERATE_VALUE_KEY_INFORMATION {
    PVOID Object;
    ULONG Index;
    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass;
    PVOID KeyValueInformation;
    ULONG Length;
    PULONG ResultLength;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_ENUMERATE_VALUE_KEY_INFORMATION, *PREG_ENUMERATE_VALUE_KEY_INFORMATION;

typedef struct _REG_QUERY_KEY_INFORMATION {
    PVOID Object;
    KEY_INFORMATION_CLASS KeyInformationClass;
    PVOID KeyInformation;
    ULONG Length;
    PULONG ResultLength;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_QUERY_KEY_INFORMATION, *PREG_QUERY_KEY_INFORMATION;

typedef struct _REG_QUERY_VALUE_KEY_INFORMATION {
    PVOID Object;
    PUNICODE_STRING ValueName;
    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass;
    PVOID KeyValueInformation;
    ULONG Length;
    PULONG ResultLength;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_QUERY_VALUE_KEY_INFORMATION, *PREG_QUERY_VALUE_KEY_INFORMATION;

typedef struct _KEY_VALUE_ENTRY {
    PUNICODE_STRING ValueName;
    ULONG DataLength;
    ULONG DataOffset;
    ULONG Type;
} KEY_VALUE_ENTRY, *PKEY_VALUE_ENTRY;

typedef struct _REG_QUERY_MULTIPLE_VALUE_KEY_INFORMATION {
    PVOID Object;
    PKEY_VALUE_ENTRY ValueEntries;
    ULONG EntryCount;
    PVOID ValueBuffer;
    PULONG BufferLength;
    PULONG RequiredBufferLength;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_QUERY_MULTIPLE_VALUE_KEY_INFORMATION, *PREG_QUERY_MULTIPLE_VALUE_KEY_INFORMATION;

typedef struct _REG_PRE_CREATE_KEY_INFORMATION {
    PUNICODE_STRING CompleteName;
} REG_PRE_CREATE_KEY_INFORMATION, *PREG_PRE_CREATE_KEY_INFORMATION;
typedef REG_PRE_CREATE_KEY_INFORMATION REG_PRE_OPEN_KEY_INFORMATION;
typedef REG_PRE_CREATE_KEY_INFORMATION* PREG_PRE_OPEN_KEY_INFORMATION;

// Post-create and post-open: Object holds the address of the location that
// holds the key object pointer (one indirection more than in the pre records).
typedef struct _REG_POST_CREATE_KEY_INFORMATION {
    PUNICODE_STRING CompleteName;
    PVOID Object;
    NTSTATUS Status;
} REG_POST_CREATE_KEY_INFORMATION, *PREG_POST_CREATE_KEY_INFORMATION;
typedef REG_POST_CREATE_KEY_INFORMATION REG_POST_OPEN_KEY_INFORMATION;
typedef REG_POST_CREATE_KEY_INFORMATION* PREG_POST_OPEN_KEY_INFORMATION;

typedef struct _REG_KEY_HANDLE_CLOSE_INFORMATION {
    PVOID Object;
    REG_CALLBACK_CONTEXT_WORDS;
} REG_KEY_HANDLE_CLOSE_INFORMATION, *PREG_KEY_HANDLE_CLOSE_INFORMATION;

// Classes 15 to 25: the outcome of an operation.
typedef struct _REG_POST_OPERATION_INFORMATION {
    PVOID Object;
    NTSTATUS Status;
    PVOID PreInformation;
    NTSTATUS ReturnStatus;
    PVOID CallContext;
    PVOID ObjectContext;
    PVOID Reserved;
} REG_POST_OPERATION_INFORMATION, *PREG_POST_OPERATION_INFORMATION;

#if defined(QUORVEL_I386)
static_assert(offsetof(REG_SET_VALUE_KEY_INFORMATION, ValueName) == 4, "i386 layout");
static_assert(offsetof(REG_SET_VALUE_KEY_INFORMATION, Type) == 12, "i386 layout");
static_assert(offsetof(REG_SET_VALUE_KEY_INFORMATION, Data) == 16, "i386 layout");
static_assert(offsetof(REG_SET_VALUE_KEY_INFORMATION, DataSize) == 20, "i386 layout");
static_assert(offsetof(REG_DELETE_VALUE_KEY_INFORMATION, ValueName) == 4, "i386 layout");
static_assert(offsetof(REG_ENUMERATE_KEY_INFORMATION, KeyInformationClass) == 8, "i386 layout");
static_assert(offsetof(REG_ENUMERATE_VALUE_KEY_INFORMATION, KeyValueInformationClass) == 8,
              "i386 layout");
static_assert(offsetof(REG_QUERY_KEY_INFORMATION, KeyInformationClass) == 4, "i386 layout");
static_assert(offsetof(REG_QUERY_VALUE_KEY_INFORMATION, ValueName) == 4, "i386 layout");
static_assert(offsetof(REG_QUERY_VALUE_KEY_INFORMATION, KeyValueInformationClass) == 8,
              "i386 layout");
static_assert(offsetof(REG_POST_CREATE_KEY_INFORMATION, Object) == 4, "i386 layout");
static_assert(offsetof(REG_POST_CREATE_KEY_INFORMATION, Status) == 8, "i386 layout");
static_assert(sizeof(REG_POST_CREATE_KEY_INFORMATION) == 12, "i386 layout");
static_assert(offsetof(REG_POST_OPERATION_INFORMATION, Status) == 4, "i386 layout");
#endif
