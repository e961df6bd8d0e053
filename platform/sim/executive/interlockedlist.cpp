// The executive's interlocked list routines: each one locked step.
#include "platform/sim/executive/spinlock.h"
#include "platform/sim/verifier/internal.h"

namespace {

// The kernel takes the lock itself at raised IRQL; no driver code runs under it.
class ListLock {
public:
    ListLock(PKSPIN_LOCK lock, const char* routine) : lock_(lock), routine_(routine) {
        sim::detail::ThreadState& thread = sim::detail::CurrentThread();
        if (thread.Irql > DISPATCH_LEVEL) {
            sim::VerifierStop("called at too high an IRQL", routine);
        }
        sim::detail::LockWord(lock_, routine_);
    }
    ~ListLock() { sim::detail::UnlockWord(lock_, routine_); }

private:
    PKSPIN_LOCK lock_;
    const char* routine_;
};

// The links an operation is about to change must point back where they
// should, as the kernel's own list checks demand. Only the neighbours the
// operation touches anyway are read: under a contended lock every other
// entry would be one more cache line fetched from another processor.
void CheckBackLink(PLIST_ENTRY from, PLIST_ENTRY to, const char* routine) {
    if (to == nullptr || to->Blink != from) sim::VerifierStop("corrupted list head", routine);
}

void CheckForwardLink(PLIST_ENTRY to, PLIST_ENTRY from, const char* routine) {
    if (from == nullptr || from->Flink != to) sim::VerifierStop("corrupted list head", routine);
}

}  // namespace

PLIST_ENTRY FASTCALL ExfInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                  PKSPIN_LOCK Lock) {
    sim::detail::RequireDocumentedIrql("ExfInterlockedInsertHeadList");
    ListLock guard(Lock, "ExfInterlockedInsertHeadList");
    CheckBackLink(ListHead, ListHead->Flink, "ExfInterlockedInsertHeadList");
    PLIST_ENTRY first = ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    return first == ListHead ? nullptr : first;
}

PLIST_ENTRY FASTCALL ExfInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                  PKSPIN_LOCK Lock) {
    sim::detail::RequireDocumentedIrql("ExfInterlockedInsertTailList");
    ListLock guard(Lock, "ExfInterlockedInsertTailList");
    CheckForwardLink(ListHead, ListHead->Blink, "ExfInterlockedInsertTailList");
    PLIST_ENTRY last = ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    return last == ListHead ? nullptr : last;
}

PLIST_ENTRY FASTCALL ExfInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    sim::detail::RequireDocumentedIrql("ExfInterlockedRemoveHeadList");
    ListLock guard(Lock, "ExfInterlockedRemoveHeadList");
    PLIST_ENTRY first = ListHead->Flink;
    CheckBackLink(ListHead, first, "ExfInterlockedRemoveHeadList");
    if (first == ListHead) {
        return nullptr;
    }
    CheckBackLink(first, first->Flink, "ExfInterlockedRemoveHeadList");
    return RemoveHeadList(ListHead);
}
