/* A small Win32 probe for the load test of the kernel images: it performs
 * the client's steps one by one and prints each outcome on one line, with the
 * kernel's own status where there is one, so that the test can assert exactly
 * what the drivers answered.
 *
 *   open:PATH                 CreateFile for reading and writing
 *   ntopen:NTPATH             NtOpenFile of a kernel object name
 *   event:NAME                OpenEvent for waiting
 *   poll:PATH:CODE:LENGTH     one device-control request with an output
 *                             buffer of LENGTH bytes (page-aligned)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winternl.h>

static int Open(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("open %s: error %lu\n", path, GetLastError());
        return 1;
    }
    printf("open %s: ok\n", path);
    CloseHandle(h);
    return 0;
}

static int NtOpen(const char* path) {
    WCHAR wide[512];
    MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 512);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK iosb;
    HANDLE h = NULL;
    NTSTATUS status =
        NtOpenFile(&h, SYNCHRONIZE, &attributes, &iosb, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    printf("ntopen %s: status=0x%08lx\n", path, (unsigned long)status);
    if (status >= 0) {
        NtClose(h);
    }
    return status >= 0 ? 0 : 1;
}

static int Event(const char* name) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h == NULL) {
        printf("event %s: error %lu\n", name, GetLastError());
        return 1;
    }
    DWORD wait = WaitForSingleObject(h, 0);
    printf("event %s: ok %s\n", name, wait == WAIT_OBJECT_0 ? "signalled" : "non-signalled");
    CloseHandle(h);
    return 0;
}

static int Poll(const char* request) {
    char copy[512];
    snprintf(copy, sizeof(copy), "%s", request);
    /* PATH may hold colons of its own (\\.\Name has none, but be lenient):
     * the last two fields are the code and the length. */
    char* lengthField = strrchr(copy, ':');
    if (lengthField == NULL) {
        return 2;
    }
    *lengthField++ = 0;
    char* codeField = strrchr(copy, ':');
    if (codeField == NULL) {
        return 2;
    }
    *codeField++ = 0;
    const char* path = copy;
    ULONG code = strtoul(codeField, NULL, 0);
    ULONG length = strtoul(lengthField, NULL, 0);

    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("poll %s code=0x%08lx length=%lu: open error %lu\n", path, code, length,
               GetLastError());
        return 1;
    }
    void* buffer =
        VirtualAlloc(NULL, length ? length : 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    memset(buffer, 0xCC, length);
    IO_STATUS_BLOCK iosb;
    iosb.Status = 0x7fffffff;
    iosb.Information = 0x7fffffff;
    NTSTATUS status =
        NtDeviceIoControlFile(h, NULL, NULL, NULL, &iosb, code, NULL, 0, buffer, length);
    /* A request that fails need not have its status block written back. */
    char information[16] = "unset";
    if (iosb.Status != 0x7fffffff) {
        snprintf(information, sizeof(information), "%lu", (unsigned long)iosb.Information);
    }
    printf("poll %s code=0x%08lx length=%lu: status=0x%08lx information=%s\n", path, code, length,
           (unsigned long)status, information);
    VirtualFree(buffer, 0, MEM_RELEASE);
    CloseHandle(h);
    return 0;
}

int main(int argc, char** argv) {
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        if (strncmp(step, "open:", 5) == 0) {
            failures += Open(step + 5);
        } else if (strncmp(step, "ntopen:", 7) == 0) {
            failures += NtOpen(step + 7);
        } else if (strncmp(step, "event:", 6) == 0) {
            failures += Event(step + 6);
        } else if (strncmp(step, "poll:", 5) == 0) {
            failures += Poll(step + 5);
        } else {
            printf("unknown step %s\n", step);
            return 2;
        }
        fflush(stdout);
    }
    return failures ? 1 : 0;
}
