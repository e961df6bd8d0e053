/*
 * Builds the registry values the stress producers set and recognises them again from raw bytes. A
 * value's first eight data bytes hold its producer and sequence, and the process, key path, tail
 * length and tail bytes are all computed from those two. A reader therefore takes the identity out
 * of the record, regenerates what it should hold and compares, with no shared table. Process
 * records are matched by parent and image path, then reduced to identifier and flag.
 */
#include "reliability/stress/StressRecords.h"

#include <cstring>

#include "platform/registryclasses.h"
#include "platform/sim/processes/processes.h"
#include "processmonitor/ProcessEvent.h"
#include "registrymonitor/RegistryEvent.h"

namespace quorvel::reliability {
namespace {

constexpr size_t kLongestTail = 96;

// Copies instead of casting, since a record's data follows a name of any even size and may not be
// 4-byte aligned. The caller checks the bounds.
uint32_t Word(const uint8_t* bytes, size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

std::u16string ValueRecordName(uint32_t producer) {
    return ProducerKeyPath(producer) + u"\\" + kValueName;
}

}  // namespace

// Producers 1, 5 and 9 all map to process 2004.
ULONG ProducerProcess(uint32_t producer) { return 2000 + 4 * (producer % 4); }

std::u16string ProducerKeyPath(uint32_t producer) {
    const std::string number = std::to_string(producer);
    return u"\\REGISTRY\\MACHINE\\SOFTWARE\\Stress\\P" +
           std::u16string(number.begin(), number.end());
}

std::vector<uint8_t> ValueData(ValueId id) {
    // The tail is 0 to 96 bytes: producer 3, sequence 20 gives 143 % 97 = 46, so 54 bytes in all.
    std::vector<uint8_t> data(8 + (id.Sequence * 7 + id.Producer) % (kLongestTail + 1));
    std::memcpy(data.data(), &id.Producer, 4);
    std::memcpy(data.data() + 4, &id.Sequence, 4);
    for (size_t j = 8; j < data.size(); ++j) {
        data[j] = static_cast<uint8_t>(id.Producer * 31 + id.Sequence + j);
    }
    return data;
}

size_t LongestValueRecord() {
    // Producers up to 99: the longest name has two digits.
    return REGISTRY_EVENT_HEADER_SIZE + (ValueRecordName(99).size() + 1) * 2 + 8 + kLongestTail;
}

std::optional<RegistryRecordView> ViewRegistryRecord(const uint8_t* bytes, size_t available) {
    if (available < REGISTRY_EVENT_HEADER_SIZE) return std::nullopt;
    const uint32_t dataSize = Word(bytes, offsetof(RegistryEvent, DataSize));
    const uint32_t nameSize = Word(bytes, offsetof(RegistryEvent, NameSize));
    // The size is in bytes and includes the terminating null, so 2 is an empty name.
    if (nameSize < 2 || nameSize % 2 != 0 || nameSize > REGISTRY_EVENT_MAX_NAME_SIZE) {
        return std::nullopt;
    }
    // Summed in 64 bits, so a huge DataSize cannot wrap round and pass the check below.
    const uint64_t length = uint64_t{REGISTRY_EVENT_HEADER_SIZE} + nameSize + dataSize;
    if (length > available) return std::nullopt;
    RegistryRecordView view{static_cast<size_t>(length), std::nullopt};

    const uint8_t* name = bytes + REGISTRY_EVENT_HEADER_SIZE;
    const uint8_t* data = name + nameSize;
    // A whole record of another kind still yields its length, with no Value. The test for 8 bytes
    // must precede reading the id.
    if (static_cast<LONG>(Word(bytes, 0)) != RegNtPreSetValueKey ||
        Word(bytes, offsetof(RegistryEvent, Info)) != REG_BINARY || dataSize < 8) {
        return view;
    }
    const ValueId id{Word(data, 0), Word(data, 4)};
    const std::u16string expectedName = ValueRecordName(id.Producer);
    const std::vector<uint8_t> expectedData = ValueData(id);
    // Sizes are compared before bytes, so neither memcmp runs past the regenerated copy.
    if (Word(bytes, offsetof(RegistryEvent, ProcessId)) != ProducerProcess(id.Producer) ||
        nameSize != (expectedName.size() + 1) * 2 ||
        std::memcmp(name, expectedName.c_str(), nameSize) != 0 || dataSize != expectedData.size() ||
        std::memcmp(data, expectedData.data(), dataSize) != 0) {
        return view;
    }
    view.Value = id;
    return view;
}

std::optional<ProcessEventId> ViewProcessRecordStart(const uint8_t* record, size_t available) {
    if (available < offsetof(ProcessEvent, Create) + 1) return std::nullopt;
    const uint8_t create = record[offsetof(ProcessEvent, Create)];
    // Any flag but 0 or 1 is rejected.
    if (create > 1) return std::nullopt;
    return ProcessEventId{Word(record, offsetof(ProcessEvent, ProcessId)), create == 1};
}

// Takes no length: the caller must hold all PROCESS_EVENT_SIZE bytes.
std::optional<ProcessEventId> ViewProcessRecord(const uint8_t* record) {
    const std::u16string_view image(kChurnImage);
    std::u16string path(PROCESS_EVENT_IMAGE_PATH_UNITS, u'\0');
    std::memcpy(path.data(), record + offsetof(ProcessEvent, ImagePath),
                PROCESS_EVENT_IMAGE_PATH_UNITS * 2);
    // A path that fills the field without a null is kept whole.
    path.resize(path.find(u'\0') == std::u16string::npos ? path.size() : path.find(u'\0'));
    if (Word(record, offsetof(ProcessEvent, ParentId)) != sim::ps::kSystemProcessId ||
        path != image) {
        return std::nullopt;
    }
    return ViewProcessRecordStart(record, PROCESS_EVENT_SIZE);
}

}  // namespace quorvel::reliability
