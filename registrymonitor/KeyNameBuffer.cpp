// The key-name buffer: the working string in which a record's name is put
// together. One per notification, never shared, never given a NUL.
#include "platform/safestring.h"
#include "registrymonitor/RegistryMonitor.h"

BOOLEAN TakeKeyNameBuffer(PUNICODE_STRING KeyName) {
    KeyName->Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, REGISTRY_KEY_NAME_BUFFER_BYTES,
                                                  REGISTRY_MONITOR_POOL_TAG);
    KeyName->Length = 0;
    KeyName->MaximumLength = KeyName->Buffer != NULL ? REGISTRY_KEY_NAME_BUFFER_BYTES : 0;
    return KeyName->Buffer != NULL;
}

VOID ReleaseKeyNameBuffer(PUNICODE_STRING KeyName) {
    ExFreePoolWithTag(KeyName->Buffer, REGISTRY_MONITOR_POOL_TAG);
    KeyName->Buffer = NULL;
    KeyName->Length = 0;
    KeyName->MaximumLength = 0;
}

// ValueName is the caller's copy of the header; its characters may be foreign
// memory, which the append reads only through memcpy. The statuses only say
// whether something was cut, which the record does not tell.
VOID AppendValueName(PUNICODE_STRING KeyName, PCUNICODE_STRING ValueName) {
    static const WCHAR Separator[] = u"\\";
    RtlUnicodeStringCatString(KeyName, Separator);
    RtlUnicodeStringCat(KeyName, ValueName);
}
