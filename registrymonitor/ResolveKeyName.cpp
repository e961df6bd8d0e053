// The full name of the key a notification is about: the complete name the
// caller gave when it is already absolute, else the object manager's name of
// the key object. Runs inside the callback's guard; the complete name is
// foreign memory and is read through ForeignRead only.
#include "platform/safestring.h"
#include "registrymonitor/RegistryMonitor.h"

// A complete name that starts with "\", "%" or "TRY\" is taken as it stands;
// any other, a relative one above all, is resolved through the key object.
// Only units within the name's length count.
static BOOLEAN IsUsableCompleteName(const UNICODE_STRING* Name) {
    const ULONG Units = Name->Length / sizeof(WCHAR);
    WCHAR First[4] = {0, 0, 0, 0};
    const ULONG Wanted = Units < 4 ? Units : 4;
    if (Wanted == 0) {
        return FALSE;
    }
    ForeignRead(First, ForeignAddress(Name->Buffer), Wanted * sizeof(WCHAR));
    if (First[0] == u'\\' || First[0] == u'%') {
        return TRUE;
    }
    return Wanted == 4 && First[0] == u'T' && First[1] == u'R' && First[2] == u'Y' &&
           First[3] == u'\\';
}

// The object manager's two-pass name query.
static BOOLEAN QueryObjectName(PUNICODE_STRING KeyName, PVOID KeyObject) {
    ULONG Needed = 0;
    if (ObQueryNameString(KeyObject, NULL, 0, &Needed) != STATUS_INFO_LENGTH_MISMATCH) {
        return FALSE;
    }
    // A length that cannot even hold the header is no answer.
    if (Needed < sizeof(OBJECT_NAME_INFORMATION)) {
        return FALSE;
    }
    POBJECT_NAME_INFORMATION NameInfo = (POBJECT_NAME_INFORMATION)ExAllocatePoolWithTag(
        NonPagedPool, Needed, REGISTRY_MONITOR_POOL_TAG);
    if (NameInfo == NULL) {
        return FALSE;
    }
    BOOLEAN Resolved = FALSE;
    ULONG Returned = 0;
    if (NT_SUCCESS(ObQueryNameString(KeyObject, NameInfo, Needed, &Returned))) {
        RtlUnicodeStringCopy(KeyName, &NameInfo->Name);
        Resolved = TRUE;
    }
    ExFreePoolWithTag(NameInfo, REGISTRY_MONITOR_POOL_TAG);
    return Resolved;
}

BOOLEAN ResolveKeyName(PUNICODE_STRING KeyName, FOREIGN_ADDRESS CompleteName, PVOID KeyObject) {
    if (!MmIsAddressValid(KeyObject) || KeyObject == NULL) {
        return FALSE;
    }
    if (!ForeignIsNull(CompleteName)) {
        // The header is read once; its characters reach the buffer through
        // the copy's memcpy, an out-of-line call.
        UNICODE_STRING Name;
        ForeignRead(&Name, CompleteName, sizeof(Name));
        if (IsUsableCompleteName(&Name)) {
            // A name the copy refuses leaves the buffer empty, and the record
            // then carries an empty name.
            RtlUnicodeStringCopy(KeyName, &Name);
            return TRUE;
        }
    }
    return QueryObjectName(KeyName, KeyObject);
}
