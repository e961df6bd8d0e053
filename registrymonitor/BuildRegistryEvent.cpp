// Building one RegistryEvent from the parts a notification gathered. Reads
// driver-owned memory only, so it runs outside the guard.
#include "registrymonitor/RegistryMonitor.h"

ULONGLONG RegistryEventLength(const RegistryEvent* Record) {
    return (ULONGLONG)REGISTRY_EVENT_HEADER_SIZE + Record->NameSize + Record->DataSize;
}

VOID FreeRegistryEvent(RegistryEvent* Record) {
    ExFreePoolWithTag(Record, REGISTRY_MONITOR_POOL_TAG);
}

RegistryEvent* BuildRegistryEvent(LONG NotifyClass, const LARGE_INTEGER* ArrivalLocalTime,
                                  PCUNICODE_STRING KeyName, ULONG Info, PVOID DataCopy,
                                  ULONG DataSize) {
    const ULONG NameBytes = KeyName->Length;
    const ULONG DataBytes = DataCopy != NULL ? DataSize : 0;
    // Counted in 64 bits so that it cannot wrap: a record longer than a 32-bit
    // reader can step over counts as one that cannot be allocated.
    const ULONGLONG Length =
        (ULONGLONG)REGISTRY_EVENT_HEADER_SIZE + NameBytes + sizeof(WCHAR) + DataBytes;
    RegistryEvent* Record = NULL;
    if (Length <= 0xFFFFFFFFull) {
        Record = (RegistryEvent*)ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)Length,
                                                       REGISTRY_MONITOR_POOL_TAG);
    }
    if (Record == NULL) {
        if (DataCopy != NULL) {
            ExFreePoolWithTag(DataCopy, REGISTRY_MONITOR_POOL_TAG);
        }
        return NULL;
    }

    UCHAR* Name = (UCHAR*)Record + REGISTRY_EVENT_HEADER_SIZE;
    Record->NameSize = NameBytes + sizeof(WCHAR);
    Record->Info = Info;
    Record->DataSize = DataBytes;
    if (NameBytes != 0) {
        memcpy(Name, KeyName->Buffer, NameBytes);
    }
    Name[NameBytes] = 0;
    Name[NameBytes + 1] = 0;
    if (DataCopy != NULL) {
        if (DataBytes != 0) {
            memcpy(Name + Record->NameSize, DataCopy, DataBytes);
        }
        ExFreePoolWithTag(DataCopy, REGISTRY_MONITOR_POOL_TAG);
    }
    Record->ProcessId = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
    LARGE_INTEGER Arrival = *ArrivalLocalTime;
    RtlTimeToTimeFields(&Arrival, &Record->Time);
    Record->NotifyClass = NotifyClass;
    return Record;
}
