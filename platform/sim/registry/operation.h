// Private to the configuration manager: what every registry operation does
// around its own work. The parameter records, and everything they point to,
// live in the operation's frame for the whole call.
#pragma once

#include <array>
#include <string>

#include "platform/sim/registry/store.h"

namespace sim::reg::cm {

// A counted string over characters the operation owns; at most
// kMaxCountedUnits units (callers check).
inline UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING counted;
    counted.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    counted.MaximumLength = counted.Length;
    counted.Buffer = text.data();
    return counted;
}

// Registry operations run at passive level with no spin lock held.
void CheckCaller(const char* routine);

// Scratch output buffer of an enumeration or query record. The operation
// answers through its C++ outputs; the record's buffer only has to be memory
// the operation owns, and ResultLength gets the size of the answer.
struct InfoBuffer {
    std::array<uint8_t, 256> Bytes{};
    ULONG ResultLength = 0;
    ULONG Length() const { return static_cast<ULONG>(Bytes.size()); }
};

// One operation on an open key handle. The key object stays referenced from
// the handle lookup to the end of the call, so a callback may use it even
// while another thread closes the handle.
class KeyOperation {
public:
    KeyOperation(const char* routine, HANDLE handle);
    ~KeyOperation();
    KeyOperation(const KeyOperation&) = delete;
    KeyOperation& operator=(const KeyOperation&) = delete;

    NTSTATUS HandleStatus() const { return handleStatus_; }
    PVOID Body() const { return object_->Body(); }
    const KeyPtr& Key() const { return object_->Key(); }

    // The pre-notification; then the work, unless a callback refused the
    // operation; then the post-notification with the outcome (the refusal's
    // status included).
    template <typename Work>
    NTSTATUS Run(LONG preClass, PVOID preRecord, LONG postClass, Work&& work) {
        CountOperation();
        NTSTATUS status = Notify(preClass, preRecord);
        if (NT_SUCCESS(status)) status = work();
        NotifyPost(postClass, preRecord, status);
        return status;
    }

    void NotifyPost(LONG postClass, PVOID preRecord, NTSTATUS status);

private:
    KeyObject* object_ = nullptr;
    NTSTATUS handleStatus_;
};

}  // namespace sim::reg::cm
