// System time, interrupt time, the local-time bias and the clock-read hook.
#include "platform/sim/executive/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/sim/executive/internal.h"
#include "platform/sim/executive/threadstate.h"
#include "platform/sim/verifier/internal.h"

namespace sim {

const LONGLONG kDefaultSystemTime = SystemTimeFromUtc(2026, 3, 1, 12, 0, 0);

}  // namespace sim

namespace sim::detail {
namespace {

std::atomic<bool> g_virtual{true};
std::atomic<LONGLONG> g_systemTime{kDefaultSystemTime};
std::atomic<LONGLONG> g_interruptTime{0};
// Host mode: readings are offsets from these bases.
std::atomic<LONGLONG> g_hostSystemBase{0};
std::atomic<LONGLONG> g_hostInterruptBase{0};
std::atomic<LONGLONG> g_hostSteadyBase{0};
std::atomic<LONGLONG> g_bias{0};

std::mutex g_hookLock;
std::function<void()> g_hook;
std::atomic<bool> g_hookSet{false};

LONGLONG SteadyTicks() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

LONGLONG HostElapsed() { return SteadyTicks() - g_hostSteadyBase.load(); }

}  // namespace

LONGLONG InterruptTimeNow() {
    if (g_virtual.load(std::memory_order_acquire)) return g_interruptTime.load();
    return g_hostInterruptBase.load() + HostElapsed();
}

void MoveVirtualClocks(LONGLONG ticks) {
    g_systemTime.fetch_add(ticks);
    g_interruptTime.fetch_add(ticks);
}

void ResetClock() {
    g_virtual.store(true);
    g_systemTime.store(kDefaultSystemTime);
    g_interruptTime.store(0);
    g_bias.store(0);
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_hook = nullptr;
    g_hookSet.store(false);
}

}  // namespace sim::detail

namespace sim {

using namespace sim::detail;

void ClockUseVirtual(LONGLONG systemTime) {
    if (!g_virtual.load()) g_interruptTime.store(InterruptTimeNow());
    g_systemTime.store(systemTime);
    g_virtual.store(true, std::memory_order_release);
}

void ClockFollowHost() {
    if (!g_virtual.load()) return;
    g_hostSteadyBase.store(SteadyTicks());
    g_hostSystemBase.store(g_systemTime.load());
    g_hostInterruptBase.store(g_interruptTime.load());
    g_virtual.store(false, std::memory_order_release);
}

bool ClockIsVirtual() { return g_virtual.load(); }

LONGLONG ClockNow() {
    if (g_virtual.load(std::memory_order_acquire)) return g_systemTime.load();
    return g_hostSystemBase.load() + HostElapsed();
}

void ClockSetSystemTime(LONGLONG systemTime) {
    if (g_virtual.load()) {
        g_systemTime.store(systemTime);
    } else {
        g_hostSystemBase.store(systemTime - HostElapsed());
    }
}

void SetTimeZoneBias(LONGLONG biasTicks) { g_bias.store(biasTicks); }

LONGLONG TimeZoneBias() { return g_bias.load(); }

void SetClockReadHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_hook = std::move(hook);
    g_hookSet.store(static_cast<bool>(g_hook), std::memory_order_release);
}

}  // namespace sim

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    sim::detail::RequireDocumentedIrql("KeQuerySystemTime");
    const LONGLONG now = sim::ClockNow();
    if (sim::detail::g_hookSet.load(std::memory_order_acquire)) {
        sim::detail::ThreadState& thread = sim::detail::CurrentThread();
        if (!thread.InClockHook) {
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(sim::detail::g_hookLock);
                hook = sim::detail::g_hook;
            }
            if (hook) {
                thread.InClockHook = true;
                hook();
                thread.InClockHook = false;
            }
        }
    }
    CurrentTime->QuadPart = now;
}

VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    sim::detail::RequireDocumentedIrql("ExSystemTimeToLocalTime");
    LocalTime->QuadPart = SystemTime->QuadPart - sim::TimeZoneBias();
}
