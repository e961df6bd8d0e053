// The registry callback: one record for each reported registry operation.
// Runs at passive level in the thread of the operation, many at once; never
// changes or refuses an operation.
#include "registrymonitor/RegistryMonitor.h"

namespace {

// What a notification gathered inside the guard. Written there and read after
// a fault, so every access is volatile.
typedef struct _GatheredParts {
    ULONG Info;
    PVOID DataCopy;
    ULONG DataSize;
} GatheredParts;

// Reads the start of a parameter record, through Field, into Local: only the
// fields the driver uses, and each once.
#define READ_PARAMETERS_THROUGH(Local, Parameters, Field) \
    ForeignRead(&(Local), (Parameters), offsetof(decltype(Local), Field) + sizeof((Local).Field))

const FOREIGN_ADDRESS NoForeignAddress = {0};

// An information class as the caller wrote it: any 32-bit word, read as
// that word. Loaded as the enumeration, a number outside its range would be
// undefined.
static_assert(sizeof(KEY_INFORMATION_CLASS) == sizeof(ULONG), "a 32-bit class");
static_assert(sizeof(KEY_VALUE_INFORMATION_CLASS) == sizeof(ULONG), "a 32-bit class");
ULONG ClassWord(const VOID* Field) {
    ULONG Word;
    memcpy(&Word, Field, sizeof(Word));
    return Word;
}

// The set-value data, copied while still inside the guard. A copy that
// cannot be allocated leaves a record without data.
VOID TakeDataCopy(FOREIGN_ADDRESS Data, ULONG DataSize, volatile GatheredParts* Parts) {
    // A zero-length value has nothing to copy and takes no block.
    if (DataSize == 0) {
        return;
    }
    PVOID Copy = ExAllocatePoolWithTag(NonPagedPool, DataSize, REGISTRY_MONITOR_POOL_TAG);
    if (Copy == NULL) {
        DbgPrint(REGISTRY_MONITOR_PREFIX "ERROR can't allocate memory for setvalue data\n");
        return;
    }
    // Owned by the call before the read, so that a fault in it frees the copy.
    Parts->DataCopy = Copy;
    Parts->DataSize = DataSize;
    ForeignRead(Copy, Data, DataSize);
}

// Value operations: "\" and the value name behind the key name, and for set
// value and query value the word the record carries. The unnamed default
// value leaves the key name alone, with Info 0 and no data.
VOID ApplyValueName(LONG NotifyClass, FOREIGN_ADDRESS ValueNameAddress, ULONG Word,
                    FOREIGN_ADDRESS Data, ULONG DataSize, PUNICODE_STRING KeyName,
                    volatile GatheredParts* Parts) {
    UNICODE_STRING ValueName;
    ForeignRead(&ValueName, ValueNameAddress, sizeof(ValueName));
    if (ValueName.Length == 0) {
        return;
    }
    if (NotifyClass == RegNtPreSetValueKey) {
        Parts->Info = Word;
        TakeDataCopy(Data, DataSize, Parts);
    } else if (NotifyClass == RegNtPreQueryValueKey) {
        Parts->Info = Word;
    }
    AppendValueName(KeyName, &ValueName);
}

// The classes that make a record; the rest are let pass without one.
BOOLEAN ClassTakesRecord(LONG NotifyClass) {
    switch (NotifyClass) {
        case RegNtPreDeleteKey:
        case RegNtPreKeyHandleClose:
        case RegNtPreSetValueKey:
        case RegNtPreDeleteValueKey:
        case RegNtPreEnumerateKey:
        case RegNtPreEnumerateValueKey:
        case RegNtPreQueryKey:
        case RegNtPreQueryValueKey:
        case RegNtPostCreateKey:
        case RegNtPostOpenKey:
            return TRUE;
        default:
            return FALSE;
    }
}

// The guarded stretch: reads the parameter record of the class, resolves the
// key name and gathers the rest. TRUE when a record is to be built.
BOOLEAN GatherNotification(LONG NotifyClass, FOREIGN_ADDRESS Parameters, PUNICODE_STRING KeyName,
                           volatile GatheredParts* Parts) {
    switch (NotifyClass) {
        case RegNtPreDeleteKey: {
            REG_DELETE_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, Object);
            return ResolveKeyName(KeyName, NoForeignAddress, Info.Object);
        }
        case RegNtPreKeyHandleClose: {
            REG_KEY_HANDLE_CLOSE_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, Object);
            return ResolveKeyName(KeyName, NoForeignAddress, Info.Object);
        }
        case RegNtPreSetValueKey: {
            REG_SET_VALUE_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, DataSize);
            if (!ResolveKeyName(KeyName, NoForeignAddress, Info.Object)) {
                return FALSE;
            }
            ApplyValueName(NotifyClass, ForeignAddress(Info.ValueName), Info.Type,
                           ForeignAddress(Info.Data), Info.DataSize, KeyName, Parts);
            return TRUE;
        }
        case RegNtPreDeleteValueKey: {
            REG_DELETE_VALUE_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, ValueName);
            if (!ResolveKeyName(KeyName, NoForeignAddress, Info.Object)) {
                return FALSE;
            }
            ApplyValueName(NotifyClass, ForeignAddress(Info.ValueName), 0, NoForeignAddress, 0,
                           KeyName, Parts);
            return TRUE;
        }
        case RegNtPreEnumerateKey: {
            REG_ENUMERATE_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, KeyInformationClass);
            Parts->Info = ClassWord(&Info.KeyInformationClass);
            return ResolveKeyName(KeyName, NoForeignAddress, Info.Object);
        }
        case RegNtPreEnumerateValueKey: {
            REG_ENUMERATE_VALUE_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, KeyValueInformationClass);
            Parts->Info = ClassWord(&Info.KeyValueInformationClass);
            return ResolveKeyName(KeyName, NoForeignAddress, Info.Object);
        }
        case RegNtPreQueryKey: {
            REG_QUERY_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, KeyInformationClass);
            Parts->Info = ClassWord(&Info.KeyInformationClass);
            return ResolveKeyName(KeyName, NoForeignAddress, Info.Object);
        }
        case RegNtPreQueryValueKey: {
            REG_QUERY_VALUE_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, KeyValueInformationClass);
            if (!ResolveKeyName(KeyName, NoForeignAddress, Info.Object)) {
                return FALSE;
            }
            ApplyValueName(NotifyClass, ForeignAddress(Info.ValueName),
                           ClassWord(&Info.KeyValueInformationClass), NoForeignAddress, 0, KeyName,
                           Parts);
            return TRUE;
        }
        case RegNtPostCreateKey:
        case RegNtPostOpenKey: {
            REG_POST_CREATE_KEY_INFORMATION Info;
            READ_PARAMETERS_THROUGH(Info, Parameters, Status);
            // A failed or warned operation opened no key worth naming.
            if (Info.Status < 0) {
                return FALSE;
            }
            // Object is the address of the location that holds the key object.
            PVOID KeyObject = NULL;
            ForeignRead(&KeyObject, ForeignAddress(Info.Object), sizeof(KeyObject));
            return ResolveKeyName(KeyName, ForeignAddress(Info.CompleteName), KeyObject);
        }
        default:
            return FALSE;
    }
}

}  // namespace

NTSTATUS NTAPI RegistryCallback(PVOID CallbackContext, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(CallbackContext);
    UNICODE_STRING KeyName;
    if (!TakeKeyNameBuffer(&KeyName)) {
        return STATUS_SUCCESS;
    }
    // The arrival time, before the class is even looked at.
    LARGE_INTEGER SystemTime;
    LARGE_INTEGER Arrival;
    KeQuerySystemTime(&SystemTime);
    ExSystemTimeToLocalTime(&SystemTime, &Arrival);

    const LONG NotifyClass = (LONG)(LONG_PTR)Argument1;
    // A class without a record reads nothing of the caller's, so it needs no
    // guard.
    if (!ClassTakesRecord(NotifyClass)) {
        ReleaseKeyNameBuffer(&KeyName);
        return STATUS_SUCCESS;
    }
    volatile GatheredParts Parts = {0, NULL, 0};
    volatile BOOLEAN Resolved = FALSE;
    GUARD_TRY(Guard) {
        Resolved = GatherNotification(NotifyClass, ForeignAddress(Argument2), &KeyName, &Parts);
    }
    GUARD_EXCEPT(Guard, Code) {
        // A bad notification drops its one record, silently.
        UNREFERENCED_PARAMETER(Code);
        Resolved = FALSE;
    }
    GUARD_END(Guard)

    if (Resolved) {
        RegistryEvent* Record = BuildRegistryEvent(NotifyClass, &Arrival, &KeyName, Parts.Info,
                                                   Parts.DataCopy, Parts.DataSize);
        if (Record != NULL && !QueueRegistryEvent(Record)) {
            FreeRegistryEvent(Record);
        }
    } else if (Parts.DataCopy != NULL) {
        ExFreePoolWithTag(Parts.DataCopy, REGISTRY_MONITOR_POOL_TAG);
    }
    ReleaseKeyNameBuffer(&KeyName);
    return STATUS_SUCCESS;
}
