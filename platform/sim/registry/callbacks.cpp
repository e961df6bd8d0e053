// The configuration manager's callback registrations: CmRegisterCallback,
// CmUnRegisterCallback, and the call of every callback for one operation.
#include "platform/sim/executive/callbackchain.h"
#include "platform/sim/registry/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// As many as the real kernel takes.
constexpr size_t kMaxRegistryCallbacks = 100;

CallbackChain& Callbacks() {
    static CallbackChain* chain = new CallbackChain(kMaxRegistryCallbacks);
    return *chain;
}

// Cookies look like the real ones: large, unique, never reused.
std::atomic<LONGLONG> g_nextCookie{0x01D0000000000001};

}  // namespace

NTSTATUS CallRegistryCallbacks(LONG notifyClass, PVOID argument) {
    NTSTATUS result = STATUS_SUCCESS;
    Callbacks().ForEach([&](const CallbackBlock& block) {
        NTSTATUS status;
        {
            DriverCall call(block.Owner, "RegistryCallback");
            status = reinterpret_cast<PEX_CALLBACK_FUNCTION>(block.Routine)(
                block.Context, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(notifyClass)),
                argument);
        }
        // A failing callback fails the operation; later ones are not asked.
        if (!NT_SUCCESS(status)) {
            result = status;
            return false;
        }
        return true;
    });
    return result;
}

std::vector<LONGLONG> RegistryCallbackCookiesOf(DriverRecord* driver) {
    std::vector<LONGLONG> cookies;
    for (CallbackBlock* block : Callbacks().BlocksOf(driver)) cookies.push_back(block->Cookie);
    return cookies;
}

void UnregisterRegistryCallbacksOf(DriverRecord* driver) {
    for (CallbackBlock* block : Callbacks().BlocksOf(driver)) {
        if (Callbacks().Remove([&](const CallbackBlock& b) { return &b == block; }, nullptr)) {
            driver->RegistryCallbacks.fetch_sub(1);
        }
    }
}

void ResetRegistryCallbacks() { Callbacks().Reset(); }

}  // namespace sim::detail

namespace sim {

size_t RegisteredRegistryCallbacks() { return detail::Callbacks().Count(); }

}  // namespace sim

using namespace sim::detail;

NTSTATUS NTAPI CmRegisterCallback(PEX_CALLBACK_FUNCTION Function, PVOID Context,
                                  PLARGE_INTEGER Cookie) {
    RequireDocumentedIrql("CmRegisterCallback");
    if (Function == nullptr || Cookie == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (RoutineFault("CmRegisterCallback", &status)) return status;
    DriverRecord* owner = CurrentDriver();
    // The cookie is the caller's before the first call can come.
    const LONGLONG cookie = g_nextCookie.fetch_add(1);
    Cookie->QuadPart = cookie;
    if (owner != nullptr) owner->RegistryCallbacks.fetch_add(1);
    if (!Callbacks().Add(reinterpret_cast<void*>(Function), Context, owner, cookie)) {
        if (owner != nullptr) owner->RegistryCallbacks.fetch_sub(1);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI CmUnRegisterCallback(LARGE_INTEGER Cookie) {
    RequireDocumentedIrql("CmUnRegisterCallback");
    DriverRecord* owner = nullptr;
    const bool removed = Callbacks().Remove(
        [&](const CallbackBlock& block) { return block.Cookie == Cookie.QuadPart; }, &owner);
    if (!removed) return STATUS_INVALID_PARAMETER;
    if (owner != nullptr) owner->RegistryCallbacks.fetch_sub(1);
    return STATUS_SUCCESS;
}
