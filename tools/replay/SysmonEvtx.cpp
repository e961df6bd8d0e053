// Sysmon events in a Windows event log file (.evtx): libevtx reads the
// records and renders each as its event XML; libxml2 reads the XML.
// libevtx.h includes libbfio.h for its file-IO-handle routines, which the
// replay does not use and Debian's libevtx-dev does not ship.
#include <libevtx/features.h>
#if !__has_include(<libbfio.h>)
#undef LIBEVTX_HAVE_BFIO
#endif
#include <libevtx.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "tools/replay/BoundedChild.h"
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

struct DocumentFreer {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

std::string NodeText(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

bool HasName(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Channel and EventID from <System>, every <Data Name="..."> of <EventData>.
void CollectFields(xmlNode* event, std::map<std::string, std::string, std::less<>>* fields) {
    for (xmlNode* part = event->children; part; part = part->next) {
        if (HasName(part, "System")) {
            for (xmlNode* item = part->children; item; item = item->next) {
                if (HasName(item, "Channel") || HasName(item, "EventID")) {
                    (*fields)[reinterpret_cast<const char*>(item->name)] = NodeText(item);
                }
            }
        } else if (HasName(part, "EventData")) {
            for (xmlNode* data = part->children; data; data = data->next) {
                if (!HasName(data, "Data")) continue;
                xmlChar* name = xmlGetProp(data, reinterpret_cast<const xmlChar*>("Name"));
                if (name) {
                    (*fields)[reinterpret_cast<const char*>(name)] = NodeText(data);
                    xmlFree(name);
                }
            }
        }
    }
}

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

// In the reader process: every record's event XML, in order.
bool SendRecordXml(const std::string& path, uint64_t records, const ChildSend& send,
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
    for (int index = 0; index < count; ++index) {
        const std::string origin = path + ":record " + std::to_string(index + 1);
        libevtx_record_t* rawRecord = nullptr;
        if (libevtx_file_get_record_by_index(file.get(), index, &rawRecord, &evtxError) != 1) {
            *error = origin + ": " + EvtxMessage(evtxError);
            return false;
        }
        const std::unique_ptr<libevtx_record_t, RecordFreer> record(rawRecord);
        std::string message;
        if (!RecordXml(record.get(), &xml, &message)) {
            *error = origin + ": no event XML: " + message;
            return false;
        }
        if (!send(xml)) {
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
    const auto receive = [&](std::string_view xml) {
        // The one that takes the steps needs no more.
        if (log->Stop) return false;
        ++index;
        ++log->Counts.Records;
        const std::string origin = path + ":record " + std::to_string(index);
        const std::unique_ptr<xmlDoc, DocumentFreer> document(
            xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
        xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
        if (root == nullptr || !HasName(root, "Event")) {
            *error = origin + ": the event XML does not read as an <Event>";
            return false;
        }
        std::map<std::string, std::string, std::less<>> fields;
        CollectFields(root, &fields);
        const auto lookup = [&fields](std::string_view name) -> std::optional<std::string> {
            const auto it = fields.find(name);
            if (it == fields.end()) return std::nullopt;
            return it->second;
        };
        return AppendSysmonSteps(lookup, origin, log, error);
    };
    std::string failure;
    const bool read = RunBounded(
        bounds,
        [&](const ChildSend& send, std::string* childError) {
            return SendRecordXml(path, layout.Records, send, childError);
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
