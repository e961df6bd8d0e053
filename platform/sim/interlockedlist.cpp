// The executive's interlocked list routines: each one locked step.
#include "platform/sim/spinlock.h"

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

void CheckLinked(PLIST_ENTRY head, const char* routine) {
    if (head->Flink == nullptr || head->Blink == nullptr || head->Flink->Blink != head ||
        head->Blink->Flink != head) {
        sim::VerifierStop("corrupted list head", routine);
    }
}

}  // namespace

PLIST_ENTRY FASTCALL ExfInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                  PKSPIN_LOCK Lock) {
    ListLock guard(Lock, "ExfInterlockedInsertHeadList");
    CheckLinked(ListHead, "ExfInterlockedInsertHeadList");
    PLIST_ENTRY first = ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    return first == ListHead ? nullptr : first;
}

PLIST_ENTRY FASTCALL ExfInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                  PKSPIN_LOCK Lock) {
    ListLock guard(Lock, "ExfInterlockedInsertTailList");
    CheckLinked(ListHead, "ExfInterlockedInsertTailList");
    PLIST_ENTRY last = ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    return last == ListHead ? nullptr : last;
}

PLIST_ENTRY FASTCALL ExfInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    ListLock guard(Lock, "ExfInterlockedRemoveHeadList");
    CheckLinked(ListHead, "ExfInterlockedRemoveHeadList");
    if (IsListEmpty(ListHead)) {
        return nullptr;
    }
    return RemoveHeadList(ListHead);
}
