// Timers and DPCs. Timers run on interrupt time. In virtual time they expire
// only as a test advances the clock; following the host clock, a timer thread
// expires them. Every DPC runs at dispatch level on the kernel's DPC thread,
// never in the thread that set the timer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/sim/executive/clock.h"
#include "platform/sim/executive/internal.h"
#include "platform/sim/executive/threadstate.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

struct DpcState {
    PKDEFERRED_ROUTINE Routine = nullptr;
    PVOID Context = nullptr;
    DriverRecord* Driver = nullptr;
    bool Queued = false;
    PVOID Argument1 = nullptr;
    PVOID Argument2 = nullptr;
};

struct TimerState {
    bool Set = false;
    LONGLONG Due = 0;  // interrupt time
    LONG PeriodMs = 0;
    PKDPC Dpc = nullptr;
    DriverRecord* Driver = nullptr;
};

struct Scheduler {
    std::mutex Lock;
    std::condition_variable DpcQueued;
    std::condition_variable DpcsIdle;
    std::condition_variable TimersChanged;
    std::unordered_map<PKDPC, DpcState> Dpcs;
    std::unordered_map<PKTIMER, TimerState> Timers;
    std::deque<PKDPC> Queue;
    PKDPC Running = nullptr;
    // Mirrors of the queue's state for the spins below, written under Lock.
    std::atomic<bool> Queued{false};  // the queue holds a DPC
    std::atomic<bool> Busy{false};    // a DPC is queued or running
    bool DpcThreadStarted = false;
    bool TimerThreadStarted = false;
};

// Caller holds s.Lock.
void PublishLocked(Scheduler& s) {
    s.Queued.store(!s.Queue.empty(), std::memory_order_release);
    s.Busy.store(!s.Queue.empty() || s.Running != nullptr, std::memory_order_release);
}

// Timer expiries in virtual time come in bursts, each waited for by the
// thread that advanced the clock: both sides spin this long before they
// sleep, so that a burst does not pay two wake-ups per DPC.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

template <typename Done>
void SpinFor(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    unsigned spins = 0;
    while (!done()) {
        if (++spins % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
}

Scheduler& S() {
    static Scheduler* scheduler = new Scheduler;  // lives as long as its threads
    return *scheduler;
}

void DpcThreadMain() {
    Scheduler& s = S();
    ThreadState& thread = CurrentThread();
    thread.IsDpcThread = true;
    std::unique_lock<std::mutex> lock(s.Lock);
    for (;;) {
        s.DpcQueued.wait(lock, [&] { return !s.Queue.empty(); });
        PKDPC dpc = s.Queue.front();
        s.Queue.pop_front();
        DpcState& state = s.Dpcs[dpc];
        state.Queued = false;
        const DpcState run = state;
        s.Running = dpc;
        PublishLocked(s);
        lock.unlock();
        thread.Irql = DISPATCH_LEVEL;
        {
            DriverCall call(run.Driver, "DPC routine");
            run.Routine(dpc, run.Context, run.Argument1, run.Argument2);
        }
        thread.Irql = PASSIVE_LEVEL;
        lock.lock();
        if (run.Driver != nullptr) run.Driver->QueuedDpcs.fetch_sub(1);
        s.Running = nullptr;
        PublishLocked(s);
        if (s.Queue.empty()) {
            s.DpcsIdle.notify_all();
            lock.unlock();
            SpinFor([&] { return s.Queued.load(std::memory_order_acquire); });
            lock.lock();
        }
    }
}

// Caller holds s.Lock. A DPC already queued is not queued again.
void QueueDpcLocked(Scheduler& s, PKDPC dpc, LONGLONG expiry) {
    auto it = s.Dpcs.find(dpc);
    if (it == s.Dpcs.end()) VerifierStop("DPC not initialised", "timer expiry");
    DpcState& state = it->second;
    if (state.Queued) return;
    state.Queued = true;
    state.Argument1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(expiry & 0xFFFFFFFF));
    state.Argument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((expiry >> 32) & 0xFFFFFFFF));
    if (state.Driver != nullptr) state.Driver->QueuedDpcs.fetch_add(1);
    s.Queue.push_back(dpc);
    PublishLocked(s);
    if (!s.DpcThreadStarted) {
        s.DpcThreadStarted = true;
        std::thread(DpcThreadMain).detach();
    }
    s.DpcQueued.notify_one();
}

// Caller holds s.Lock: expire one timer whose due time has come.
void ExpireLocked(Scheduler& s, PKTIMER timer, TimerState& state) {
    const LONGLONG expiry = state.Due;
    if (state.PeriodMs > 0) {
        // The next expiry is one period on, and never in the past: a timer
        // first due long ago does not catch up.
        const LONGLONG period = static_cast<LONGLONG>(state.PeriodMs) * kTicksPerMillisecond;
        const LONGLONG now = InterruptTimeNow();
        state.Due = (state.Due > now ? state.Due : now) + period;
    } else {
        state.Set = false;
        if (state.Driver != nullptr) state.Driver->SetTimers.fetch_sub(1);
    }
    (void)timer;
    if (state.Dpc != nullptr) QueueDpcLocked(s, state.Dpc, expiry);
}

// Caller holds s.Lock: the timer due first, or null.
PKTIMER EarliestLocked(Scheduler& s, LONGLONG* due) {
    PKTIMER best = nullptr;
    for (auto& [timer, state] : s.Timers) {
        if (state.Set && (best == nullptr || state.Due < *due)) {
            best = timer;
            *due = state.Due;
        }
    }
    return best;
}

void TimerThreadMain() {
    Scheduler& s = S();
    std::unique_lock<std::mutex> lock(s.Lock);
    for (;;) {
        if (ClockIsVirtual()) {
            s.TimersChanged.wait_for(lock, std::chrono::milliseconds(50));
            continue;
        }
        LONGLONG due = 0;
        PKTIMER timer = EarliestLocked(s, &due);
        const LONGLONG now = InterruptTimeNow();
        if (timer != nullptr && due <= now) {
            ExpireLocked(s, timer, s.Timers[timer]);
            continue;
        }
        const LONGLONG waitTicks = timer == nullptr ? 50 * kTicksPerMillisecond : due - now;
        s.TimersChanged.wait_for(lock, std::chrono::microseconds(waitTicks / 10 + 1));
    }
}

void StartTimerThreadLocked(Scheduler& s) {
    if (!s.TimerThreadStarted) {
        s.TimerThreadStarted = true;
        std::thread(TimerThreadMain).detach();
    }
}

}  // namespace

bool TimerOrDpcLivesIn(const void* begin, size_t bytes, std::string* what) {
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.Lock);
    auto inside = [&](const void* p) {
        return p >= begin && static_cast<const char*>(p) < static_cast<const char*>(begin) + bytes;
    };
    for (auto& [timer, state] : s.Timers) {
        if (state.Set && inside(timer)) {
            if (what) *what = "a set timer";
            return true;
        }
    }
    for (auto& [dpc, state] : s.Dpcs) {
        if ((state.Queued || s.Running == dpc) && inside(dpc)) {
            if (what) *what = "a queued or running DPC";
            return true;
        }
    }
    return false;
}

void CancelTimersOf(DriverRecord* driver) {
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.Lock);
    for (auto& [timer, state] : s.Timers) {
        if (state.Set && state.Driver == driver) {
            state.Set = false;
            driver->SetTimers.fetch_sub(1);
        }
    }
}

void ResetTimers() {
    sim::WaitForDpcs();
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.Timers.clear();
    s.Dpcs.clear();
}

}  // namespace sim::detail

namespace sim {

using namespace sim::detail;

void WaitForDpcs() {
    Scheduler& s = S();
    if (CurrentThread().IsDpcThread) VerifierStop("waiting for DPCs inside a DPC", "WaitForDpcs");
    SpinFor([&] { return !s.Busy.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lock(s.Lock);
    s.DpcsIdle.wait(lock, [&] { return s.Queue.empty() && s.Running == nullptr; });
}

void ClockAdvance(LONGLONG ticks) {
    if (!ClockIsVirtual()) VerifierStop("clock", "ClockAdvance needs the virtual clock");
    if (ticks < 0) VerifierStop("clock", "ClockAdvance cannot go back");
    Scheduler& s = S();
    const LONGLONG target = InterruptTimeNow() + ticks;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.Lock);
            LONGLONG due = 0;
            PKTIMER timer = EarliestLocked(s, &due);
            const LONGLONG now = InterruptTimeNow();
            if (timer == nullptr || due > target) {
                MoveVirtualClocks(target - now);
                return;
            }
            if (due > now) MoveVirtualClocks(due - now);
            ExpireLocked(s, timer, s.Timers[timer]);
        }
        WaitForDpcs();
    }
}

}  // namespace sim

using namespace sim::detail;

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    sim::detail::RequireDocumentedIrql("KeInitializeDpc");
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.Lock);
    DpcState& state = s.Dpcs[Dpc];
    if (state.Queued || s.Running == Dpc) {
        sim::VerifierStop("DPC initialised while queued or running", "KeInitializeDpc");
    }
    state = DpcState{DeferredRoutine, DeferredContext, CurrentDriver(), false, nullptr, nullptr};
    RtlZeroMemory(Dpc, sizeof *Dpc);
}

VOID NTAPI KeFlushQueuedDpcs(VOID) {
    RequireDocumentedIrql("KeFlushQueuedDpcs");
    sim::WaitForDpcs();
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer) {
    sim::detail::RequireDocumentedIrql("KeInitializeTimer");
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.Lock);
    TimerState& state = s.Timers[Timer];
    if (state.Set) sim::VerifierStop("timer initialised while set", "KeInitializeTimer");
    state = TimerState{};
    state.Driver = CurrentDriver();
    RtlZeroMemory(Timer, sizeof *Timer);
}

BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    RequireDocumentedIrql("KeSetTimerEx");
    if (Period < 0) sim::VerifierStop("negative timer period", "KeSetTimerEx");
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.Lock);
    auto it = s.Timers.find(Timer);
    if (it == s.Timers.end()) sim::VerifierStop("timer not initialised", "KeSetTimerEx");
    if (Dpc != nullptr && s.Dpcs.find(Dpc) == s.Dpcs.end()) {
        sim::VerifierStop("DPC not initialised", "KeSetTimerEx");
    }
    TimerState& state = it->second;
    const BOOLEAN wasSet = state.Set;
    const LONGLONG now = InterruptTimeNow();
    // Negative: relative interval; otherwise an absolute system time.
    const LONGLONG due =
        DueTime.QuadPart < 0 ? now - DueTime.QuadPart : now + (DueTime.QuadPart - sim::ClockNow());
    if (!wasSet) {
        state.Driver = CurrentDriver();
        if (state.Driver != nullptr) state.Driver->SetTimers.fetch_add(1);
    }
    state.Set = true;
    state.Due = due;
    state.PeriodMs = Period;
    state.Dpc = Dpc;
    // A due time already past expires at once.
    if (due <= now) ExpireLocked(s, Timer, state);
    StartTimerThreadLocked(s);
    s.TimersChanged.notify_all();
    return wasSet;
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    RequireDocumentedIrql("KeCancelTimer");
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.Lock);
    auto it = s.Timers.find(Timer);
    if (it == s.Timers.end() || !it->second.Set) return FALSE;
    it->second.Set = false;
    if (it->second.Driver != nullptr) it->second.Driver->SetTimers.fetch_sub(1);
    s.TimersChanged.notify_all();
    return TRUE;
}
