// The ECS mapping of events made by hand, with and without the fields the
// analyst client adds (image, parent_image, process_key, flags,
// display_path, times with offsets): what a SIEM reads of each.
#include <gtest/gtest.h>

#include "client/EcsJson.h"
#include "client/EcsRegistry.h"
#include "client/EventObjects.h"

namespace quorvel::client {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(Ecs, TimestampIsUtcFromTheOffsetAndNothingForNoMoment) {
    const struct {
        const char* Time;
        const char* Utc;  // null: no @timestamp
        bool OffsetKnown;
    } cases[] = {
        {"2026-03-01T13:00:09.200+01:00", "2026-03-01T12:00:09.200Z", true},
        {"2026-03-01T13:00:12.2000000+01:00", "2026-03-01T12:00:12.2000000Z", true},
        {"2026-01-01T00:30:00.000+01:00", "2025-12-31T23:30:00.000Z", true},
        {"2024-02-28T22:00:00.5-05:30", "2024-02-29T03:30:00.5Z", true},
        {"2026-03-01T13:00:09.200Z", "2026-03-01T13:00:09.200Z", true},
        // Local time of an unknown offset: read as UTC.
        {"2026-03-01T13:00:09.200", "2026-03-01T13:00:09.200Z", false},
        {"2026-03-01T13:00:09", "2026-03-01T13:00:09Z", false},
        {"2026-13-01T00:00:00.000", nullptr, false},
        {"2026-02-29T00:00:00.000", nullptr, false},
        {"2026-03-01T24:00:00.000", nullptr, false},
        {"2026-03-01T13:00:09.", nullptr, false},
        {"2026-03-01T13:00:09.200+1:00", nullptr, false},
        {"2026-03-01T13:00:09.200 local", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        bool known = !c.OffsetKnown;
        const auto utc = UtcTimestamp(c.Time, &known);
        if (c.Utc) {
            EXPECT_EQ(utc, std::optional<std::string>(c.Utc)) << c.Time;
            EXPECT_EQ(known, c.OffsetKnown) << c.Time;
        } else {
            EXPECT_FALSE(utc) << c.Time << " -> " << *utc;
        }
    }
}

TEST(Ecs, Base64IsTheStandardAlphabetWithPadding) {
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x10", 4), "//4AEA=="},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(Base64(bytes), text) << text;
}

TEST(Ecs, RegistryPathsTakeTheHiveNamesPeopleType) {
    const std::pair<const char*, const char*> cases[] = {
        {"\\REGISTRY\\MACHINE\\SOFTWARE\\x", "HKLM\\SOFTWARE\\x"},
        {"\\registry\\machine\\system", "HKLM\\system"},
        {"\\REGISTRY\\MACHINE", "HKLM"},
        {"\\REGISTRY\\USER\\S-1-5-18\\Software", "HKU\\S-1-5-18\\Software"},
        {"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\.txt", "HKCR\\.txt"},
        {"\\REGISTRY\\MACHINEX\\a", "\\REGISTRY\\MACHINEX\\a"},
        {"\\REGISTRY\\A", "\\REGISTRY\\A"},
        {"", ""},
        // As display_path shows it: the current configuration is a link
        // the kernel's path has already followed.
        {"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\x",
         "HKLM\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\x"},
        {"\\REGISTRY\\USER\\S-1-5-18\\Caf\xc3\xa9", "HKU\\S-1-5-18\\Caf\xc3\xa9"},
    };
    // An event without display_path (an older line) gets the same form.
    for (const auto& [kernel, display] : cases) {
        const ordered_json event = {{"operation", "RegNtPostOpenKey"}, {"path", kernel}};
        EXPECT_EQ(RegistryPathOf(event).Path, display) << kernel;
    }
}

TEST(Ecs, EveryRegistryOperationHasItsEventType) {
    const std::pair<const char*, const char*> cases[] = {
        {"RegNtPostCreateKey", "creation"},     {"RegNtPreDeleteKey", "deletion"},
        {"RegNtPreDeleteValueKey", "deletion"}, {"RegNtPreSetValueKey", "change"},
        {"RegNtPreRenameKey", "change"},        {"RegNtPreSetInformationKey", "change"},
        {"RegNtPostOpenKey", "access"},         {"RegNtPreQueryValueKey", "access"},
        {"RegNtPreEnumerateKey", "access"},     {"RegNtPreKeyHandleClose", "access"},
    };
    for (const auto& [operation, type] : cases) {
        EXPECT_STREQ(EcsRegistryEventType(operation), type) << operation;
    }
}

ordered_json SetValue(const std::string& path) {
    return test::SetValueObject(732, path, "2026-03-01T13:00:09.200");
}

TEST(Ecs, ARegistryEventWithoutTheAnalystFields) {
    const json ecs = EcsJson(SetValue("\\REGISTRY\\MACHINE\\SYSTEM\\Svc\\Start"), 7, {});
    EXPECT_EQ(ecs["@timestamp"], "2026-03-01T13:00:09.200Z");
    EXPECT_EQ(ecs["ecs"]["version"], kEcsVersion);
    EXPECT_EQ(ecs["event"]["kind"], "event");
    EXPECT_EQ(ecs["event"]["category"], json({"registry"}));
    EXPECT_EQ(ecs["event"]["type"], json({"change"}));
    EXPECT_EQ(ecs["event"]["action"], "RegNtPreSetValueKey");
    EXPECT_EQ(ecs["event"]["code"], "1");
    EXPECT_EQ(ecs["event"]["sequence"], 7);
    EXPECT_EQ(ecs["process"], json({{"pid", 732}}));
    EXPECT_EQ(
        ecs["registry"],
        json({{"path", "HKLM\\SYSTEM\\Svc\\Start"},
              {"hive", "HKLM"},
              {"key", "SYSTEM\\Svc"},
              {"value", "Start"},
              {"data", {{"type", "REG_DWORD"}, {"strings", {"16"}}, {"bytes", "EAAAAA=="}}}}));
    EXPECT_EQ(ecs["host"], json({{"architecture", "x86"},
                                 {"os", {{"type", "windows"}, {"family", "windows"}}}}));
    EXPECT_EQ(ecs["message"], "REG_DWORD 16 (0x00000010)");
    // Its time names no offset: @timestamp reads it as UTC, and says so.
    EXPECT_EQ(ecs["tags"], json({"time_offset_unknown"}));
}

TEST(Ecs, TheAnalystFieldsFlowInWhereEventsCarryThem) {
    ordered_json e = SetValue("\\REGISTRY\\MACHINE\\SOFTWARE\\Run");
    e["time"] = "2026-03-01T13:00:12.2000000+01:00";
    e["display_path"] = "HKLM\\SOFTWARE\\Run";
    e["image"] = "\\Device\\HarddiskVolume2\\Windows\\System32\\reg.exe";
    e["display_image"] = "C:\\Windows\\System32\\reg.exe";
    e["process_key"] = "4420@133541748120000000";
    e["flags"] = {"default_value", "path_truncated"};
    const json ecs = EcsJson(e, 1, {"WS-0042"});
    EXPECT_EQ(ecs["@timestamp"], "2026-03-01T12:00:12.2000000Z");
    EXPECT_EQ(ecs["process"], json({{"pid", 732},
                                    {"name", "reg.exe"},
                                    {"executable", "C:\\Windows\\System32\\reg.exe"},
                                    {"entity_id", "4420@133541748120000000"}}));
    // The default value: the path is the key's.
    EXPECT_EQ(ecs["registry"]["path"], "HKLM\\SOFTWARE\\Run\\(Default)");
    EXPECT_EQ(ecs["registry"]["key"], "SOFTWARE\\Run");
    EXPECT_EQ(ecs["registry"]["value"], "(Default)");
    EXPECT_EQ(ecs["tags"], json({"default_value", "path_truncated"}));
    EXPECT_EQ(ecs["host"]["name"], "WS-0042");
    EXPECT_EQ(ecs["host"]["hostname"], "WS-0042");
}

TEST(Ecs, DataOfEachKindAsTheRegistryFieldsHoldIt) {
    const struct {
        const char* Kind;
        json Data;
        const char* Hex;
        json Expected;  // registry.data without its type
    } cases[] = {
        {"text",
         "Sample",
         "530061006d0070006c0065000000",
         {{"strings", {"Sample"}}, {"bytes", "UwBhAG0AcABsAGUAAAA="}}},
        {"strings",
         {"Tcpip", "", "Afd"},
         "54000000",
         {{"strings", {"Tcpip", "", "Afd"}}, {"bytes", "VAAAAA=="}}},
        {"number",
         "18446744073709551615",
         "ffffffffffffffff",
         {{"strings", {"18446744073709551615"}}, {"bytes", "//////////8="}}},
        {"hex", "0102", "0102", {{"bytes", "AQI="}}},
        {"none", nullptr, "", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Kind);
        ordered_json e = SetValue("\\REGISTRY\\MACHINE\\k\\v");
        e["info_name"] = "REG_X";
        e["data_kind"] = c.Kind;
        e["data_hex"] = c.Hex;
        if (c.Data.is_null()) {
            e.erase("data");
        } else {
            e["data"] = c.Data;
        }
        json expected = c.Expected;
        expected["type"] = "REG_X";
        EXPECT_EQ(json(EcsJson(e, 1, {})["registry"]["data"]), expected);
    }
    // A query names no data type: its Info word is an information class.
    ordered_json query = SetValue("\\REGISTRY\\MACHINE\\k\\v");
    query["operation"] = "RegNtPreQueryValueKey";
    query["info_name"] = "KeyValuePartialInformation";
    for (const char* field : {"data_kind", "data", "data_hex"}) query.erase(field);
    const json ecs = EcsJson(query, 1, {});
    EXPECT_EQ(ecs["event"]["type"], json({"access"}));
    EXPECT_EQ(ecs["registry"]["value"], "v");
    EXPECT_FALSE(ecs["registry"].contains("data"));
    // A key operation has no value.
    query["operation"] = "RegNtPostOpenKey";
    EXPECT_EQ(json(EcsJson(query, 1, {})["registry"]),
              json({{"path", "HKLM\\k\\v"}, {"hive", "HKLM"}, {"key", "k\\v"}}));
}

TEST(Ecs, ProcessAndDebugEvents) {
    ordered_json start = {{"schema_version", 1},
                          {"source", "process"},
                          {"time", "2026-03-01T13:00:08.000"},
                          {"pid", 4156},
                          {"operation", "ProcessStart"},
                          {"parent_pid", 3188},
                          {"create", 1},
                          {"path", "\\Device\\HarddiskVolume2\\Windows\\System32\\cmd.exe"},
                          {"detail", "parent 3188"}};
    json ecs = EcsJson(start, 1, {});
    EXPECT_EQ(ecs["event"]["category"], json({"process"}));
    EXPECT_EQ(ecs["event"]["type"], json({"start"}));
    EXPECT_EQ(ecs["event"]["provider"], "QuorvelProcessMonitor");
    EXPECT_EQ(ecs["process"], json({{"pid", 4156},
                                    {"name", "cmd.exe"},
                                    {"executable", start["path"]},
                                    {"parent", {{"pid", 3188}}}}));
    EXPECT_FALSE(ecs.contains("registry"));

    ordered_json exit = start;
    exit["operation"] = "ProcessExit";
    exit["create"] = 0;
    exit["process_key"] = "4156@1";
    exit["parent_image"] = "\\Device\\HarddiskVolume2\\Windows\\explorer.exe";
    ecs = EcsJson(exit, 2, {});
    EXPECT_EQ(ecs["event"]["type"], json({"end"}));
    EXPECT_EQ(ecs["process"]["entity_id"], "4156@1");
    EXPECT_EQ(
        ecs["process"]["parent"],
        json({{"pid", 3188}, {"name", "explorer.exe"}, {"executable", exit["parent_image"]}}));

    const ordered_json debug = {{"schema_version", 1},
                                {"source", "debug"},
                                {"time", "2026-03-01T13:00:45.000"},
                                {"operation", "DebugPrint"},
                                {"line", "QuorvelRegistryMonitor: WARNING purge"}};
    ecs = EcsJson(debug, 3, {});
    EXPECT_EQ(ecs["event"]["category"], json({"driver"}));
    EXPECT_EQ(ecs["event"]["type"], json({"info"}));
    EXPECT_EQ(ecs["event"]["dataset"], "quorvel.debug");
    EXPECT_EQ(ecs["message"], "QuorvelRegistryMonitor: WARNING purge");
    EXPECT_FALSE(ecs.contains("process"));

    // Time fields out of their range: no @timestamp, and a tag says why.
    start["time"] = "2026-02-30T13:00:08.000";
    ecs = EcsJson(start, 4, {});
    EXPECT_FALSE(ecs.contains("@timestamp"));
    EXPECT_EQ(ecs["tags"], json({"time_unparsed"}));
}

}  // namespace
}  // namespace quorvel::client
