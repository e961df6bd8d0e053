// The registry monitor's callback through the user-mode kernel: the driver
// loaded, then notifications of fuzzed classes whose parameter records (in
// user memory or the kernel's) hold fuzzed words, and in chosen places null,
// a live key object, a freed one, a slot holding either, a counted name with
// fuzzed length and characters, or an address that faults. Afterwards every
// queued record is polled and must walk as a well-formed stream, and the
// unload must leave nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "client/RegistryStream.h"
#include "platform/sim/registry/registry.h"
#include "platform/sim/sim.h"
#include "registrymonitor/RegistryMonitor.h"

namespace {

constexpr size_t kRecordBytes = 64;
constexpr size_t kPollBytes = 2 * 1024 * 1024;  // more than any record the pool allows
constexpr LONG kReported[] = {
    RegNtPreDeleteKey,         RegNtPreSetValueKey,   RegNtPreDeleteValueKey, RegNtPreEnumerateKey,
    RegNtPreEnumerateValueKey, RegNtPreQueryKey,      RegNtPreQueryValueKey,  RegNtPostCreateKey,
    RegNtPostOpenKey,          RegNtPreKeyHandleClose};

// Reads the input front to back; past its end, zeros.
struct Input {
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
    uint8_t Byte() { return At < Size ? Data[At++] : 0; }
    void Bytes(void* to, size_t count) {
        for (size_t i = 0; i < count; ++i) static_cast<uint8_t*>(to)[i] = Byte();
    }
    bool Done() const { return At >= Size; }
};

// User memory: the record, a counted name and its characters, a slot for a
// key object pointer, and a last page that faults.
struct UserArea {
    uint8_t* Base = nullptr;
    uint8_t* Record() const { return Base; }
    UNICODE_STRING* Name() const { return reinterpret_cast<UNICODE_STRING*>(Base + 256); }
    uint8_t* Characters() const { return Base + 512; }
    void** Slot() const { return reinterpret_cast<void**>(Base + 1024); }
    uint8_t* Faulting() const { return Base + 3 * sim::kPageSize; }
};

void Fail() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size};
    sim::ResetKernel();
    // Nonpaged pool is finite: a block past 1 MiB fails, as it would on a
    // real machine, and the driver's answer to that is what is checked.
    sim::PoolFailWhen([](POOL_TYPE, SIZE_T bytes, ULONG) { return bytes > (SIZE_T{1} << 20); });
    HANDLE key = nullptr;
    if (sim::reg::CreateKey(nullptr, u"\\REGISTRY\\MACHINE\\SOFTWARE", &key) != STATUS_SUCCESS) {
        Fail();
    }
    // A key object that no longer exists: created, deleted and closed.
    HANDLE gone = nullptr;
    sim::reg::CreateKey(nullptr, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Gone", &gone);
    void* freedKey = sim::reg::KeyObjectOf(gone);
    sim::reg::DeleteKey(gone);
    sim::reg::CloseKey(gone);
    void* liveKey = sim::reg::KeyObjectOf(key);

    sim::Driver* driver = nullptr;
    if (sim::LoadDriver(RegistryDriverEntry, u"QuorvelRegistryMonitor", &driver) !=
        STATUS_SUCCESS) {
        Fail();
    }
    HANDLE client = nullptr;
    if (sim::ClientOpen(QUORVEL_REGISTRY_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                        sim::Token::Administrator, &client) != STATUS_SUCCESS) {
        Fail();
    }
    UserArea user;
    user.Base = static_cast<uint8_t*>(sim::UserAlloc(4 * sim::kPageSize));
    sim::UserProtect(user.Faulting(), sim::kPageSize, sim::PageAccess::NoAccess);
    auto* poll = static_cast<uint8_t*>(sim::UserAlloc(kPollBytes));
    alignas(void*) uint8_t kernelRecord[kRecordBytes];
    sim::WaitForDpcs();

    for (int notification = 0; notification < 8 && !input.Done(); ++notification) {
        const uint8_t choice = input.Byte();
        LONG notifyClass = kReported[choice % std::size(kReported)];
        if (choice & 0x80) input.Bytes(&notifyClass, sizeof notifyClass);

        uint8_t record[kRecordBytes];
        input.Bytes(record, sizeof record);
        UNICODE_STRING name;
        input.Bytes(&name, offsetof(UNICODE_STRING, Buffer));
        name.Buffer = reinterpret_cast<PWCH>(user.Characters());
        *user.Name() = name;
        input.Bytes(user.Characters(), 256);
        *user.Slot() = (input.Byte() & 1) ? liveKey : freedKey;
        // Each pointer-sized word of the record: as fuzzed, or one of the
        // addresses a caller might hand over.
        const uint8_t where = input.Byte();
        for (size_t word = 0; word < 6; ++word) {
            void* pointer = nullptr;
            switch (input.Byte() % 9) {
                case 0:
                    continue;
                case 1:
                    pointer = nullptr;
                    break;
                case 2:
                    pointer = liveKey;
                    break;
                case 3:
                    pointer = freedKey;
                    break;
                case 4:
                    pointer = user.Slot();
                    break;
                case 5:
                    pointer = user.Name();
                    break;
                case 6:
                    pointer = user.Characters();
                    break;
                case 7:
                    pointer = user.Faulting();
                    break;
                case 8:
                    pointer = reinterpret_cast<void*>(uintptr_t{0xFFFFFFFF} & ~uintptr_t{3});
                    break;
            }
            std::memcpy(record + word * sizeof(void*), &pointer, sizeof pointer);
        }
        void* argument = nullptr;
        switch (where % 3) {
            case 0:
                std::memcpy(user.Record(), record, sizeof record);
                argument = user.Record();
                break;
            case 1:
                std::memcpy(kernelRecord, record, sizeof record);
                argument = kernelRecord;
                break;
            case 2:
                argument = user.Faulting();
                break;
        }
        // The callback never fails an operation, whatever it was handed.
        if (sim::reg::DeliverNotification(notifyClass, argument) != STATUS_SUCCESS) Fail();
    }

    // Whatever was queued comes out as whole, well-formed records.
    for (;;) {
        ULONG_PTR delivered = 0;
        const NTSTATUS status = sim::ClientDeviceIoControl(
            client, IOCTL_QUORVEL_GET_REGEVENTS, nullptr, 0, poll, kPollBytes, &delivered);
        if (status != STATUS_SUCCESS) Fail();
        if (delivered == 0) break;
        std::vector<quorvel::client::RegistryRecord> records;
        quorvel::client::StreamError error;
        if (!quorvel::client::WalkRegistryStream(std::span(poll, delivered), &records, &error)) {
            Fail();
        }
    }
    sim::UserFree(poll);
    sim::UserFree(user.Base);
    if (sim::ClientClose(client) != STATUS_SUCCESS) Fail();
    if (!sim::UnloadDriver(driver).empty()) Fail();
    if (sim::PoolUsageForTag(REGISTRY_MONITOR_POOL_TAG).Blocks != 0) Fail();
    sim::reg::CloseKey(key);
    return 0;
}
