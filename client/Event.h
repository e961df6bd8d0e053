// A decoded event, ready for any output format: the common columns (time,
// pid, operation, path, detail) and what each source adds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/Records.h"
#include "client/ValueData.h"

namespace quorvel::client {

enum class EventSource { Registry, Process, Debug };

struct Event {
    EventSource Source = EventSource::Registry;
    // ISO 8601: local time with its offset, or UTC with Z (--utc); local
    // time alone where the offset cannot be known. Decoders write the local
    // time; the output adds the offset (client/TimeZoneOffset.h).
    std::string Time;
    // The moment as local time and as UTC (100 ns since 1601), where known.
    std::optional<int64_t> LocalTicks;
    std::optional<int64_t> UtcTicks;
    uint32_t ProcessId = 0;
    std::string Operation;  // class name, ProcessStart/ProcessExit, DebugPrint
    std::string Path;       // UTF-8 of RawPath
    std::u16string RawPath;
    // Path as people type it: HKLM\... (set by the decoder), C:\... (by
    // the output, which knows the drive letters).
    std::string DisplayPath;
    std::string Detail;  // for people; the table's last column

    // Registry records.
    int32_t NotifyClass = 0;
    uint32_t Info = 0;
    std::string InfoName;
    uint32_t DataSize = 0;
    bool HasValue = false;  // a set-value record: Value is its data
    DecodedValue Value;

    // Process records.
    uint32_t ParentId = 0;
    uint32_t Create = 0;

    // Debug lines.
    std::string Line;

    // Registry and process records: the record's own time stamp, and what
    // the record itself shows lost or in doubt (RecordFlags.h).
    TimeStamp RecordTime;
    std::vector<std::string> Flags;
    // Filled in by the process join (ProcessJoin.h): the image of the
    // process that made the event (nullopt: unknown), for process events the
    // parent's, and reuse-safe keys of both.
    std::optional<std::string> Image;
    std::optional<std::string> ParentImage;
    std::string ProcessKey;
    std::optional<std::string> ParentKey;
};

Event DescribeRegistryRecord(const RegistryRecord& record);
Event DescribeProcessRecord(const ProcessRecord& record);
// A driver's debug line, seen at the given local time.
Event DescribeDebugLine(const std::string& time, const std::string& line);

// The detail of a set value as the table shows it; long hex is cut to
// maxHexBytes (0: never cut).
std::string ValueDetail(uint32_t type, const DecodedValue& value, uint32_t dataSize,
                        size_t maxHexBytes);

// Text for a table or CSV cell: control characters as \n, \t, \xNN.
std::string EscapeControl(const std::string& text);

}  // namespace quorvel::client
