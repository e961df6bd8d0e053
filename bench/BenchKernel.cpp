/*
 * Sets up and tears down the simulated kernel the benchmarks run in, and makes the keys and
 * records they feed it. The constructor goes through keys, driver, client and buffer in that order
 * and stops at the first failure, with the reason in error_. Close undoes whatever was reached, so
 * it also serves a half-built object. In between, QueueRecordOfShape fills the driver's queue
 * directly, and Poll and Drain empty it through the client handle.
 */
#include "bench/BenchKernel.h"
// The driver's own routines, measured directly.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "registrymonitor/RegistryMonitor.h"

namespace quorvel::bench {

// Every benchmark runs without the pool's fill: it is the user-mode kernel's
// debugging aid, not work of the drivers, and both sides of a ratio would
// pay it. A benchmark that wants it back sets it for its own run.
const bool g_poolUnfilled = [] {
    sim::SetPoolFill(false);
    return true;
}();

bool QuickRun() {
    static const bool quick = std::getenv("QUORVEL_BENCH_QUICK") != nullptr;
    return quick;
}

std::u16string KeyPathOfLength(size_t units, std::u16string_view tag) {
    std::u16string path = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Bench\\";
    path += tag;
    if (path.size() > units) throw std::invalid_argument("key path too short for its prefix");
    // With the tag P1 the path starts at 35 units, so a length of 80 needs 45 letters: a to z,
    // then a to s.
    for (char16_t letter = u'a'; path.size() < units; letter = letter == u'z' ? u'a' : letter + 1) {
        path += letter;
    }
    return path;
}

HANDLE CreateKeyPath(std::u16string_view path) {
    HANDLE key = nullptr;
    size_t end = std::u16string_view(u"\\REGISTRY\\MACHINE").size();
    for (;;) {
        // The search starts past the separator after MACHINE, so the first prefix of a longer path
        // is \REGISTRY\MACHINE\SOFTWARE. At the last component find gives npos and substr takes
        // the whole path.
        end = path.find(u'\\', end + 1);
        const std::u16string_view prefix = path.substr(0, end);
        HANDLE next = nullptr;
        if (sim::reg::CreateKey(nullptr, prefix, &next) != STATUS_SUCCESS) {
            if (key != nullptr) sim::reg::CloseKey(key);
            return nullptr;
        }
        // The parent's handle is held until its child exists; only the last key's handle is left
        // for the caller.
        if (key != nullptr) sim::reg::CloseKey(key);
        key = next;
        if (end == std::u16string_view::npos) return key;
    }
}

RegistryKernel::RegistryKernel(const std::vector<std::u16string>& keyPaths) {
    sim::ResetKernel();
    for (const std::u16string& path : keyPaths) {
        HANDLE key = CreateKeyPath(path);
        if (key == nullptr) {
            error_ = "cannot create a benchmark key";
            return;
        }
        keys_.push_back(key);
    }
    if (sim::LoadDriver(RegistryDriverEntry, u"QuorvelRegistryMonitor", &driver_) !=
        STATUS_SUCCESS) {
        error_ = "the registry monitor did not load";
        return;
    }
    if (sim::ClientOpen(QUORVEL_REGISTRY_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                        sim::Token::Administrator, &client_) != STATUS_SUCCESS) {
        client_ = nullptr;
        error_ = "cannot open the registry monitor's link";
        return;
    }
    buffer_ = static_cast<uint8_t*>(sim::UserAlloc(kPollBufferBytes));
    // The purge timer's first expiry comes at once; let it pass before timing.
    sim::WaitForDpcs();
}

void RegistryKernel::Close() {
    if (client_ != nullptr) {
        // Polling needs the client handle and the buffer, so this comes before either is released.
        Drain();
        sim::ClientClose(client_);
        client_ = nullptr;
    }
    if (buffer_ != nullptr) {
        sim::UserFree(buffer_);
        buffer_ = nullptr;
    }
    if (driver_ != nullptr) {
        const std::vector<std::string> left = sim::UnloadDriver(driver_);
        driver_ = nullptr;
        // An earlier error is kept, and of several leftovers the first is reported.
        if (!left.empty() && error_.empty()) error_ = "the registry monitor left " + left.front();
    }
    for (HANDLE key : keys_) sim::reg::CloseKey(key);
    // With the pointers nulled and the keys cleared, a second Close does nothing; RegistryBench's
    // destructor calls it once and the base destructor again.
    keys_.clear();
}

int64_t RegistryKernel::Poll() {
    ULONG_PTR information = 0;
    const NTSTATUS status = sim::ClientDeviceIoControl(
        client_, IOCTL_QUORVEL_GET_REGEVENTS, nullptr, 0, buffer_, kPollBufferBytes, &information);
    return NT_SUCCESS(status) ? static_cast<int64_t>(information) : -1;
}

uint64_t RegistryKernel::Drain() {
    uint64_t records = 0;
    for (;;) {
        const int64_t bytes = Poll();
        if (bytes <= 0) return records;
        records += CountRecords(buffer_, static_cast<size_t>(bytes));
    }
}

uint64_t CountRecords(const uint8_t* bytes, size_t length) {
    uint64_t records = 0;
    size_t offset = 0;
    // The bytes must end with a whole record: offset may reach length but not pass it, as the
    // subtraction is unsigned.
    while (length - offset >= REGISTRY_EVENT_HEADER_SIZE) {
        ULONG sizes[2];  // DataSize, NameSize
        std::memcpy(sizes, bytes + offset + 28, sizeof sizes);
        offset += REGISTRY_EVENT_HEADER_SIZE + size_t{sizes[0]} + sizes[1];
        ++records;
    }
    return records;
}

UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING string;
    // Length is in bytes and counts no NUL, 160 for 80 units; a USHORT has room for up to 32767
    // units.
    string.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    string.MaximumLength = string.Length;
    string.Buffer = text.data();
    return string;
}

RecordShape RecordShapes::Next() {
    // xorshift64*: fixed, cheap, and good enough to spread the sizes.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t draw = state_ * 0x2545F4914F6CDD1Dull;
    RecordShape shape;
    // The remainder is 0 to 80, so names have 40 to 120 units; an upper half of 100 gives 40 + 19
    // = 59.
    shape.NameUnits = 40 + (draw >> 32) % 81;
    shape.DataBytes = (draw >> 8) % 65;
    return shape;
}

bool QueueRecordOfShape(const RecordShape& shape) {
    static const std::u16string kLetters = [] {
        std::u16string letters = u"\\REGISTRY\\USER\\S-1-5-21\\Software\\";
        while (letters.size() < 120) letters += static_cast<char16_t>(u'A' + letters.size() % 26);
        return letters;
    }();
    // kLetters has 120 units, the longest name Next draws; substr would quietly shorten a larger
    // request.
    std::u16string name = kLetters.substr(0, shape.NameUnits);
    const UNICODE_STRING keyName = Counted(name);
    PVOID data = nullptr;
    if (shape.DataBytes != 0) {
        data = ExAllocatePoolWithTag(NonPagedPool, shape.DataBytes, kRegistryTag);
        if (data == nullptr) return false;
        std::memset(data, 0x5A, shape.DataBytes);
    }
    LARGE_INTEGER arrival;
    arrival.QuadPart = sim::ClockNow();
    RegistryEvent* record = BuildRegistryEvent(
        shape.DataBytes != 0 ? RegNtPreSetValueKey : RegNtPreQueryValueKey, &arrival, &keyName,
        shape.DataBytes != 0 ? REG_BINARY : 0, data, static_cast<ULONG>(shape.DataBytes));
    if (record == nullptr) return false;
    // An accepted record belongs to the queue; a refused one is still this function's to free.
    if (!QueueRegistryEvent(record)) {
        FreeRegistryEvent(record);
        return false;
    }
    return true;
}

}  // namespace quorvel::bench
