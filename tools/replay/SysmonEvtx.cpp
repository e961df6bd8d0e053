// Sysmon events in a Windows event log file (.evtx): libevtx reads the
// records and renders each as its event XML, of which the reader process
// sends only the fields (tools/replay/EventXml.h).
// libevtx.h includes libbfio.h for its file-IO-handle routines, which the
// replay does not use and Debian's libevtx-dev does not ship.
#include <libevtx/features.h>
#if !__has_include(<libbfio.h>)
#undef LIBEVTX_HAVE_BFIO
#endif
#include <libevtx.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "tools/replay/BoundedChild.h"
#include "tools/replay/EventXml.h"
#include "tools/replay/EvtxLayout.h"
#include "tools/replay/Readers.h"
#include "tools/replay/SysmonEvent.h"

namespace quorvel::replay {

namespace {

std::string EvtxMessage(libevtx_error_t* error) {
    if (error == nullptr) return "unknown libevtx error";
    char text[512] = {};
    libevtx_error_sprint(error, text, sizeof(text));
    libevtx_error_free(&error);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

struct FileCloser {
    void operator()(libevtx_file_t* file) const {
        libevtx_file_close(file, nullptr);
        libevtx_file_free(&file, nullptr);
    }
};

struct RecordFreer {
    void operator()(libevtx_record_t* record) const { libevtx_record_free(&record, nullptr); }
};

bool RecordXml(libevtx_record_t* record, std::string* xml, std::string* message) {
    libevtx_error_t* error = nullptr;
    size_t size = 0;
    if (libevtx_record_get_utf8_xml_string_size(record, &size, &error) != 1 || size == 0) {
        *message = EvtxMessage(error);
        return false;
    }
    xml->assign(size, '\0');
    if (libevtx_record_get_utf8_xml_string(record, reinterpret_cast<uint8_t*>(xml->data()), size,
                                           &error) != 1) {
        *message = EvtxMessage(error);
        return false;
    }
    while (!xml->empty() && xml->back() == '\0') xml->pop_back();
    return true;
}

// In the reader process: every record's fields, in order.
bool SendRecordFields(const std::string& path, uint64_t records, const ChildSend& send,
                      std::string* error) {
    libevtx_error_t* evtxError = nullptr;
    libevtx_file_t* rawFile = nullptr;
    if (libevtx_file_initialize(&rawFile, &evtxError) != 1) {
        *error = path + ": " + EvtxMessage(evtxError);
        return false;
    }
    if (libevtx_file_open(rawFile, path.c_str(), LIBEVTX_OPEN_READ, &evtxError) != 1) {
        libevtx_file_free(&rawFile, nullptr);
        *error = path + ": not a readable event log file: " + EvtxMessage(evtxError);
        return false;
    }
    const std::unique_ptr<libevtx_file_t, FileCloser> file(rawFile);

    int count = 0;
    if (libevtx_file_get_number_of_records(file.get(), &count, &evtxError) != 1) {
        *error = path + ": " + EvtxMessage(evtxError);
        return false;
    }
    if (static_cast<uint64_t>(count) != records) {
        *error = path + ": libevtx reads " + std::to_string(count) + " of the " +
                 std::to_string(records) + " records the file holds";
        return false;
    }
    std::string xml;
    std::vector<EventField> fields;
    std::string message;
    for (int index = 0; index < count; ++index) {
        const std::string origin = path + ":record " + std::to_string(index + 1);
        libevtx_record_t* rawRecord = nullptr;
        if (libevtx_file_get_record_by_index(file.get(), index, &rawRecord, &evtxError) != 1) {
            *error = origin + ": " + EvtxMessage(evtxError);
            return false;
        }
        const std::unique_ptr<libevtx_record_t, RecordFreer> record(rawRecord);
        if (!RecordXml(record.get(), &xml, &message)) {
            *error = origin + ": no event XML: " + message;
            return false;
        }
        const bool event = ReadEventXml(xml, &fields);
        EncodeEventFields(event, fields, &message);
        if (!send(message)) {
            *error = origin + ": the replay stopped reading";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadSysmonEvtx(const std::string& path, const EvtxReaderLimits& limits, LogContent* log,
                    std::string* error) {
    // libevtx takes a damaged chunk for an empty one, and sizes its tables by
    // the chunk's own counts: the layout is checked first, a chunk at a time.
    std::ifstream file(path, std::ios::binary);
    std::error_code sizeError;
    const uint64_t size = std::filesystem::file_size(path, sizeError);
    if (!file || sizeError) {
        *error = path + ": cannot open the file";
        return false;
    }
    EvtxLayout layout;
    std::string damage;
    if (!CheckEvtxLayout(file, size, &layout, &damage)) {
        *error = path + ": not a readable event log file: " + damage;
        return false;
    }
    // Even a sound layout can carry binary XML that leads libevtx astray (a
    // crafted count makes it ask for gigabytes): it reads in a process of its
    // own, bounded in CPU time and address space (not in wall-clock time: a
    // busy machine must not turn a sound log into a refusal).
    ChildBounds bounds;
    bounds.ExtraMemoryBytes = uint64_t{limits.MemoryMiB} << 20;
    bounds.CpuSeconds =
        limits.CpuSeconds != 0
            ? limits.CpuSeconds
            : 30 + static_cast<uint32_t>(std::min<uint64_t>(size >> 20, 1u << 20) * 2);
    bounds.WallSeconds = std::max<uint32_t>(600, bounds.CpuSeconds * 10);
    bounds.CpuOption = "--evtx-cpu-seconds";
    bounds.MemoryOption = "--evtx-memory-mib";
    int index = 0;
    log->Counts.RecordName = "EVTX records";
    log->Counts.EventName = "Sysmon events";
    std::vector<EventField> fields;
    const auto receive = [&](std::string_view message) {
        // The one that takes the steps needs no more.
        if (log->Stop) return false;
        ++index;
        ++log->Counts.Records;
        const std::string origin = path + ":record " + std::to_string(index);
        bool event = false;
        if (!DecodeEventFields(message, &event, &fields)) {
            *error = origin + ": the reader process sent a damaged record";
            return false;
        }
        if (!event) {
            *error = origin + ": the event XML does not read as an <Event>";
            return false;
        }
        // A field named twice: the last one counts.
        const auto lookup = [&fields](std::string_view name) -> std::optional<std::string> {
            for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
                if (it->Name == name) return it->Value;
            }
            return std::nullopt;
        };
        return AppendSysmonSteps(lookup, origin, log, error);
    };
    std::string failure;
    const bool read = RunBounded(
        bounds,
        [&](const ChildSend& send, std::string* childError) {
            return SendRecordFields(path, layout.Records, send, childError);
        },
        receive, &failure);
    if (log->Stop) return true;
    if (!read && !failure.empty()) {
        // The child's own errors already name the file.
        *error = failure.rfind(path, 0) == 0 ? failure
                                             : path + ": not a readable event log file: " + failure;
    }
    return read;
}

}  // namespace quorvel::replay
