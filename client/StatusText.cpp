#include "client/StatusText.h"

#include <cstdio>

namespace quorvel::client {

namespace {

struct Named {
    uint32_t Code;
    const char* Name;
};

// The statuses a poll or an open can end with.
constexpr Named kNames[] = {
    {0x00000000, "STATUS_SUCCESS"},
    {0x00000102, "STATUS_TIMEOUT"},
    {0x80000002, "STATUS_DATATYPE_MISALIGNMENT"},
    {0x80000005, "STATUS_BUFFER_OVERFLOW"},
    {0xC0000001, "STATUS_UNSUCCESSFUL"},
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000024, "STATUS_OBJECT_TYPE_MISMATCH"},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
};

}  // namespace

std::string StatusText(int32_t status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(status));
    for (const Named& n : kNames) {
        if (n.Code == static_cast<uint32_t>(status)) return std::string(n.Name) + " (" + hex + ")";
    }
    return std::string("status ") + hex;
}

}  // namespace quorvel::client
