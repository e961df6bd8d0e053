#include "client/RegistryStream.h"

#include <bit>
#include <cstring>

#include "client/TimeStampOf.h"
#include "registrymonitor/RegistryEvent.h"

namespace quorvel::client {

static_assert(std::endian::native == std::endian::little,
              "records are little-endian and copied out as they are");

namespace {

bool Fail(StreamError* error, uint64_t offset, const std::string& what) {
    if (error) {
        error->Offset = offset;
        error->Message = "registry record at offset " + std::to_string(offset) + ": " + what;
    }
    return false;
}

}  // namespace

bool WalkRegistryStream(std::span<const uint8_t> bytes, std::vector<RegistryRecord>* records,
                        StreamError* error) {
    const uint64_t total = bytes.size();
    uint64_t offset = 0;
    while (offset < total) {
        const uint64_t left = total - offset;
        if (left < REGISTRY_EVENT_HEADER_SIZE) {
            return Fail(error, offset,
                        std::to_string(left) + " bytes left, less than the " +
                            std::to_string(REGISTRY_EVENT_HEADER_SIZE) + "-byte fixed part");
        }
        // The record may start at any byte: copy the fixed part out whole.
        RegistryEvent header;
        std::memcpy(&header, bytes.data() + offset, REGISTRY_EVENT_HEADER_SIZE);

        if (header.NameSize < 2) {
            return Fail(error, offset,
                        "NameSize " + std::to_string(header.NameSize) + " is below 2");
        }
        if (header.NameSize % 2 != 0) {
            return Fail(error, offset, "NameSize " + std::to_string(header.NameSize) + " is odd");
        }
        if (header.NameSize > REGISTRY_EVENT_MAX_NAME_SIZE) {
            return Fail(error, offset,
                        "NameSize " + std::to_string(header.NameSize) + " is above " +
                            std::to_string(REGISTRY_EVENT_MAX_NAME_SIZE));
        }
        // 64-bit sum: a huge DataSize must not wrap into a short record.
        const uint64_t length =
            uint64_t{REGISTRY_EVENT_HEADER_SIZE} + header.NameSize + header.DataSize;
        if (length > left) {
            return Fail(error, offset,
                        "record of " + std::to_string(length) + " bytes (NameSize " +
                            std::to_string(header.NameSize) + ", DataSize " +
                            std::to_string(header.DataSize) + ") runs past the end of the " +
                            std::to_string(total) + " delivered bytes");
        }

        const uint8_t* name = bytes.data() + offset + REGISTRY_EVENT_HEADER_SIZE;
        const size_t units = header.NameSize / 2;
        std::u16string text(units, u'\0');
        std::memcpy(text.data(), name, header.NameSize);
        if (text.back() != u'\0') {
            return Fail(error, offset, "name does not end in a NUL unit");
        }
        text.pop_back();

        RegistryRecord record;
        record.Offset = offset;
        record.NotifyClass = header.NotifyClass;
        record.Time = TimeStampOf(header.Time);
        record.ProcessId = header.ProcessId;
        record.Info = header.Info;
        record.Name = std::move(text);
        const uint8_t* data = name + header.NameSize;
        record.Data.assign(data, data + header.DataSize);
        if (records) records->push_back(std::move(record));
        offset += length;
    }
    return true;
}

}  // namespace quorvel::client
