#include "ProcessMonitorTest.h"

namespace quorvel::test {

std::u16string ImagePathOfLength(size_t characters) {
    if (characters == 0) {
        return {};
    }
    std::u16string path = u"\\Device\\HarddiskVolume2\\Tools\\";
    const std::u16string_view suffix = u".exe";
    if (characters < path.size() + suffix.size()) {
        return std::u16string(characters, u'p');
    }
    // The filler counts up so that a cut is visible as the wrong character.
    while (path.size() + suffix.size() < characters) {
        path.push_back(static_cast<char16_t>(u'a' + path.size() % 26));
    }
    path += suffix;
    return path;
}

ProcessEvent RecordFromBytes(const void* bytes) {
    ProcessEvent record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

std::u16string ImagePathOf(const ProcessEvent& record) {
    std::u16string path;
    for (WCHAR unit : record.ImagePath) {
        if (unit == 0) break;
        path.push_back(unit);
    }
    return path;
}

std::vector<std::string> LinesContaining(std::string_view part) {
    std::vector<std::string> lines;
    for (std::string& line : sim::DebugLines()) {
        if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
}

void ProcessMonitorTest::SetUp() {
    ProcessMonitorKernelTest::SetUp();
    ASSERT_EQ(LoadProcessMonitor(&driver_), STATUS_SUCCESS);
    ASSERT_EQ(sim::ClientOpen(QUORVEL_PROCESS_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                              sim::Token::Administrator, &client_),
              STATUS_SUCCESS);
    buffer_ = static_cast<unsigned char*>(sim::UserAlloc(2 * sim::kPageSize));
    sim::ClearDebugLines();
}

void ProcessMonitorTest::TearDown() {
    if (buffer_ != nullptr) sim::UserFree(buffer_);
    if (client_ != nullptr) {
        EXPECT_EQ(sim::ClientClose(client_), STATUS_SUCCESS);
    }
    if (driver_ != nullptr && !unloaded_) {
        EXPECT_EQ(sim::UnloadDriver(driver_), std::vector<std::string>{});
    }
}

NTSTATUS LoadProcessMonitor(sim::Driver** driver, std::u16string_view name) {
    return form::LoadDriver(ProcessDriverEntry, "QuorvelProcessMonitor.sys", name, driver);
}

// Through the driver object, so that the image's device is found as well.
ProcessMonitorExtension* ProcessMonitorTest::Extension() const {
    return static_cast<ProcessMonitorExtension*>(
        sim::DriverObjectOf(driver_)->DeviceObject->DeviceExtension);
}

ULONG ProcessMonitorTest::QueuedEntries() const {
    ProcessMonitorExtension* extension = Extension();
    KIRQL irql;
    KeAcquireSpinLock(&extension->QueueLock, &irql);
    ULONG linked = 0;
    for (PLIST_ENTRY link = extension->QueueHead.Flink; link != &extension->QueueHead;
         link = link->Flink) {
        ++linked;
    }
    const ULONG counted = extension->QueuedCount;
    KeReleaseSpinLock(&extension->QueueLock, irql);
    EXPECT_EQ(linked, counted) << "QueuedCount disagrees with the list";
    return linked;
}

PollResult ProcessMonitorTest::Poll(void* output, ULONG length, ULONG code) {
    PollResult result;
    result.Information = 0xdeadbeef;
    result.Status =
        sim::ClientDeviceIoControl(client_, code, nullptr, 0, output, length, &result.Information);
    return result;
}

bool ProcessMonitorTest::PollRecord(ProcessEvent* record) {
    const PollResult result = Poll(buffer_, PROCESS_EVENT_SIZE);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    if (result.Status != STATUS_SUCCESS || result.Information == 0) {
        EXPECT_EQ(result.Information, 0u);
        return false;
    }
    EXPECT_EQ(result.Information, PROCESS_EVENT_SIZE);
    *record = RecordFromBytes(buffer_);
    return true;
}

std::vector<ProcessEvent> ProcessMonitorTest::Drain() {
    std::vector<ProcessEvent> records;
    ProcessEvent record;
    while (PollRecord(&record)) records.push_back(record);
    return records;
}

}  // namespace quorvel::test
