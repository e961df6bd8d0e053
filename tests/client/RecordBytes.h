// Crafted record bytes for the client's tests, laid out by hand from the
// wire format so that the decoders are checked against it, not against
// themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/Records.h"

namespace quorvel::client::test {

inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline TimeStamp SampleTime() { return TimeStamp{2026, 3, 1, 13, 5, 9, 7, 0}; }

inline void PutTime(std::vector<uint8_t>& out, const TimeStamp& t) {
    for (int16_t f :
         {t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds, t.Weekday}) {
        Put16(out, static_cast<uint16_t>(f));
    }
}

struct RegistryBytes {
    int32_t NotifyClass = 1;
    uint32_t ProcessId = 1234;
    uint32_t Info = 0;
    std::u16string Name = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Test";
    std::vector<uint8_t> Data;
    // Overrides of the size fields, to craft malformed records.
    int64_t NameSize = -1;
    int64_t DataSize = -1;
    bool Terminate = true;  // write the NUL unit after the name
    TimeStamp Time = SampleTime();

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out;
        Put32(out, static_cast<uint32_t>(NotifyClass));
        PutTime(out, Time);
        Put32(out, ProcessId);
        Put32(out, Info);
        const uint32_t nameBytes = static_cast<uint32_t>(Name.size() * 2 + (Terminate ? 2 : 0));
        Put32(out,
              DataSize >= 0 ? static_cast<uint32_t>(DataSize) : static_cast<uint32_t>(Data.size()));
        Put32(out, NameSize >= 0 ? static_cast<uint32_t>(NameSize) : nameBytes);
        for (char16_t u : Name) Put16(out, u);
        if (Terminate) Put16(out, 0);
        out.insert(out.end(), Data.begin(), Data.end());
        return out;
    }
};

struct ProcessBytes {
    uint32_t ParentId = 612;
    uint32_t ProcessId = 4242;
    uint8_t Create = 1;
    std::u16string ImagePath = u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe";
    TimeStamp Time = SampleTime();

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out;
        PutTime(out, Time);
        Put32(out, ParentId);
        Put32(out, ProcessId);
        out.push_back(Create);
        out.insert(out.end(), 7, 0);
        for (char16_t u : ImagePath) Put16(out, u);
        out.resize(2080, 0);
        return out;
    }
};

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
    std::vector<uint8_t> out;
    for (char16_t u : text) Put16(out, u);
    return out;
}

}  // namespace quorvel::client::test
