#include "client/ProcessStream.h"

#include <cassert>
#include <cstring>
#include <string>

#include "client/TimeStampOf.h"
#include "processmonitor/ProcessEvent.h"

namespace quorvel::client {

ProcessRecord DecodeProcessRecord(std::span<const uint8_t> bytes) {
    assert(bytes.size() == PROCESS_EVENT_SIZE);
    // Copied out whole: the bytes may sit at any alignment.
    ProcessEvent event;
    std::memcpy(&event, bytes.data(), PROCESS_EVENT_SIZE);

    ProcessRecord record;
    record.Time = TimeStampOf(event.Time);
    record.ParentId = event.ParentId;
    record.ProcessId = event.ProcessId;
    record.Create = event.Create;
    size_t units = 0;
    while (units < PROCESS_EVENT_IMAGE_PATH_UNITS && event.ImagePath[units] != u'\0') ++units;
    record.PathTerminated = units < PROCESS_EVENT_IMAGE_PATH_UNITS;
    record.ImagePath.assign(event.ImagePath, units);
    return record;
}

bool WalkProcessStream(std::span<const uint8_t> bytes, std::vector<ProcessRecord>* records,
                       StreamError* error) {
    uint64_t offset = 0;
    while (offset < bytes.size()) {
        const uint64_t left = bytes.size() - offset;
        if (left < PROCESS_EVENT_SIZE) {
            if (error) {
                error->Offset = offset;
                error->Message = "process record at offset " + std::to_string(offset) + ": " +
                                 std::to_string(left) + " bytes left, less than a " +
                                 std::to_string(PROCESS_EVENT_SIZE) + "-byte record";
            }
            return false;
        }
        ProcessRecord record = DecodeProcessRecord(bytes.subspan(offset, PROCESS_EVENT_SIZE));
        if (records) records->push_back(std::move(record));
        offset += PROCESS_EVENT_SIZE;
    }
    return true;
}

}  // namespace quorvel::client
