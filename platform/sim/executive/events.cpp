// Named notification events: IoCreateNotificationEvent, KeSetEvent and
// KeClearEvent, and the client's open and wait. A set releases every thread
// waiting at that moment, even when a clear follows at once (a pulse): each
// set starts a new generation, and a waiter wakes when the generation moves.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/sim/objects/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

static_assert(sizeof(KEVENT) == 8 + sizeof(LIST_ENTRY), "KEVENT is a dispatcher header");

class EventObject final : public ObjectHeader {
public:
    explicit EventObject(bool signalled) : ObjectHeader(ObjectKind::Event), signalled_(signalled) {
        // A named event goes when its last handle does.
        Temporary = true;
        Mirror();
    }

    PVOID Body() override { return &body_; }

    LONG Set() {
        bool previous = false;
        bool waited = false;
        {
            std::lock_guard lock(lock_);
            previous = signalled_;
            signalled_ = true;
            ++generation_;
            waited = waiters_ != 0;
            Mirror();
        }
        // Nobody waiting: no wake to hand out.
        if (waited) changed_.notify_all();
        return previous ? 1 : 0;
    }

    void Clear() {
        std::lock_guard lock(lock_);
        signalled_ = false;
        Mirror();
    }

    bool Wait(uint32_t timeoutMs) {
        std::unique_lock lock(lock_);
        if (signalled_) return true;
        // A zero timeout only tests the state, as the kernel's waits do.
        if (timeoutMs == 0) return false;
        const uint64_t generation = generation_;
        ++waiters_;
        return Finish(lock, generation, timeoutMs);
    }

    // A wait in two halves: a waiter from the first, so that a set between
    // them releases it as it would a thread blocked all along. False when
    // the event is signalled already: nothing to finish.
    bool Begin(uint64_t* generation) {
        std::lock_guard lock(lock_);
        if (signalled_) return false;
        *generation = generation_;
        ++waiters_;
        return true;
    }

    bool End(uint64_t generation, uint32_t timeoutMs) {
        std::unique_lock lock(lock_);
        return Finish(lock, generation, timeoutMs);
    }

    // Until the generation moves or the timeout passes; the waiter leaves.
    bool Finish(std::unique_lock<std::mutex>& lock, uint64_t generation, uint32_t timeoutMs) {
        const bool released = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                [&] { return generation_ != generation; });
        --waiters_;
        return released;
    }

    size_t Waiters() {
        std::lock_guard lock(lock_);
        return waiters_;
    }

private:
    // The dispatcher header as a debugger would read it: type 0
    // (notification), size in 32-bit words, the signal state, an empty wait
    // list.
    void Mirror() {
        auto* bytes = reinterpret_cast<uint8_t*>(&body_);
        bytes[0] = 0;
        bytes[2] = static_cast<uint8_t>(sizeof(KEVENT) / sizeof(LONG));
        const LONG state = signalled_ ? 1 : 0;
        std::memcpy(bytes + 4, &state, sizeof state);
        InitializeListHead(reinterpret_cast<LIST_ENTRY*>(bytes + 8));
    }

    KEVENT body_{};
    std::mutex lock_;
    std::condition_variable changed_;
    bool signalled_;
    uint64_t generation_ = 0;
    size_t waiters_ = 0;
};

EventObject* EventOf(PRKEVENT event, const char* routine) {
    ObjectHeader* object = LookupObject(event);
    if (object == nullptr || object->Kind != ObjectKind::Event) {
        VerifierStop("not an event object", routine);
    }
    return static_cast<EventObject*>(object);
}

// The event behind a client handle, referenced; null with the status.
EventObject* ReferenceClientEvent(HANDLE handle, NTSTATUS* status) {
    ObjectHeader* object = IsKernelHandle(handle) ? nullptr : ReferenceHandle(handle, nullptr);
    if (object == nullptr) {
        *status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    if (object->Kind != ObjectKind::Event) {
        DereferenceObject(object);
        *status = STATUS_OBJECT_TYPE_MISMATCH;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return static_cast<EventObject*>(object);
}

}  // namespace
}  // namespace sim::detail

using namespace sim::detail;

PKEVENT NTAPI IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle) {
    RequireDocumentedIrql("IoCreateNotificationEvent");
    NTSTATUS status = STATUS_SUCCESS;
    if (RoutineFault("IoCreateNotificationEvent", &status)) return nullptr;
    const std::u16string_view name = ViewOf(EventName);
    std::lock_guard lock(TemporaryObjectLock());
    ObjectHeader* event = ReferenceName(name, &status);
    if (event == nullptr) {
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) return nullptr;
        // A new event starts signalled.
        auto* created = new EventObject(true);
        created->Creator = CurrentDriver();
        RegisterObject(created);
        if (!NT_SUCCESS(InsertName(name, created))) {
            ReleaseReference(created);
            return nullptr;
        }
        event = created;
    } else if (event->Kind != ObjectKind::Event) {
        ReleaseReference(event);
        return nullptr;
    }
    *EventHandle = CreateHandle(event, EVENT_ALL_ACCESS, HandleTable::Kernel);
    ReleaseReference(event);  // the handle keeps it
    return static_cast<PKEVENT>(event->Body());
}

LONG NTAPI KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    RequireDocumentedIrql("KeSetEvent");
    if (Wait) RequireDocumentedIrql("KeSetEvent (Wait TRUE)");
    return EventOf(Event, "KeSetEvent")->Set();
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
    RequireDocumentedIrql("KeClearEvent");
    EventOf(Event, "KeClearEvent")->Clear();
}

namespace sim {

NTSTATUS ClientOpenEvent(std::u16string_view name, HANDLE* handle) {
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    std::lock_guard lock(TemporaryObjectLock());
    ObjectHeader* event = ReferenceName(name, &status);
    if (event == nullptr) return status;
    if (event->Kind != ObjectKind::Event) {
        ReleaseReference(event);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *handle = CreateHandle(event, SYNCHRONIZE | EVENT_MODIFY_STATE, HandleTable::Client);
    ReleaseReference(event);
    return STATUS_SUCCESS;
}

NTSTATUS ClientWaitEvent(HANDLE handle, uint32_t timeoutMs) {
    NTSTATUS status = STATUS_SUCCESS;
    EventObject* event = ReferenceClientEvent(handle, &status);
    if (event == nullptr) return status;
    const bool released = event->Wait(timeoutMs);
    DereferenceObject(event);
    return released ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS ClientBeginWaitEvent(HANDLE handle, ClientEventWait* wait) {
    if (wait == nullptr || wait->Event != nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    EventObject* event = ReferenceClientEvent(handle, &status);
    if (event == nullptr) return status;
    wait->Signalled = !event->Begin(&wait->Generation);
    // The reference holds the event until the wait ends.
    wait->Event = event;
    return STATUS_SUCCESS;
}

NTSTATUS ClientEndWaitEvent(ClientEventWait* wait, uint32_t timeoutMs) {
    if (wait == nullptr || wait->Event == nullptr) return STATUS_INVALID_PARAMETER;
    auto* event = static_cast<EventObject*>(wait->Event);
    const bool released = wait->Signalled || event->End(wait->Generation, timeoutMs);
    DereferenceObject(event);
    *wait = ClientEventWait{};
    return released ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

size_t ClientEventWaiters(HANDLE handle) {
    NTSTATUS status = STATUS_SUCCESS;
    EventObject* event = ReferenceClientEvent(handle, &status);
    if (event == nullptr) return 0;
    const size_t waiters = event->Waiters();
    DereferenceObject(event);
    return waiters;
}

}  // namespace sim
