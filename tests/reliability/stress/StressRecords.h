// What the stress producers make and how a record is known again wherever it
// turns up (a client's buffer, a block the driver frees): each set value
// carries its producer and sequence number in its data, each process start
// or exit is its identifier and flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/basetypes.h"

namespace quorvel::reliability {

struct ValueId {
    uint32_t Producer = 0;
    uint32_t Sequence = 0;
    auto operator<=>(const ValueId&) const = default;
};

struct ProcessEventId {
    uint32_t ProcessId = 0;
    bool Create = false;
    auto operator<=>(const ProcessEventId&) const = default;
};

// The producers' processes and keys, and the value each one sets.
ULONG ProducerProcess(uint32_t producer);
std::u16string ProducerKeyPath(uint32_t producer);
inline constexpr char16_t kValueName[] = u"V";
// Producer and sequence, then a tail whose length and bytes follow from both.
std::vector<uint8_t> ValueData(ValueId id);
// The longest record a producer's value makes.
size_t LongestValueRecord();

// The image every churned process runs.
inline constexpr char16_t kChurnImage[] = u"\\Device\\HarddiskVolume2\\Stress\\churn.exe";

// The registry record at the start of bytes, when one stands there whole
// within available bytes: its length, and the value when it is a producer's
// set value exactly as produced (class, process, type, name and data).
struct RegistryRecordView {
    size_t Length = 0;
    std::optional<ValueId> Value;
};
std::optional<RegistryRecordView> ViewRegistryRecord(const uint8_t* bytes, size_t available);

// The process event a record reports, when it is a churned process's start
// or exit exactly as made (parent System, the churn image).
std::optional<ProcessEventId> ViewProcessRecord(const uint8_t* record);
// The identifier and flag alone, from the first bytes of a record cut short.
std::optional<ProcessEventId> ViewProcessRecordStart(const uint8_t* record, size_t available);

}  // namespace quorvel::reliability
