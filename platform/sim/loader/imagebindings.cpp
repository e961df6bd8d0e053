// The binding table. Each entry names the routine once: its address, and for
// stdcall and fastcall routines a check at compile time that the argument
// bytes of its signature are the N that the import definition declares; a
// routine of another calling convention than the entry says fails the build.
#include "platform/sim/loader/imagebindings.h"

#include <strings.h>

#include "platform/image/Signature.h"
#include "platform/kernel.h"
#include "platform/sim/loader/compilerhelpers.h"
#include "platform/sim/seh/seh.h"

namespace sim::detail {
namespace {

// The routine's address, once its argument bytes are the declared ones.
template <size_t Declared, size_t Signature>
const void* Checked(const void* routine) {
    // Both numbers are template arguments, so a mismatch stops the build and costs nothing at run
    // time. A wrong N would matter because the callee pops its own arguments, and the caller's
    // stack pointer would be off after the call.
    static_assert(Declared == Signature,
                  "the import definition's @N differs from the routine's argument bytes");
    return routine;
}

}  // namespace

#if defined(__i386__)

using quorvel::image::CdeclArgumentBytes;
using quorvel::image::FastcallArgumentBytes;
using quorvel::image::StdcallArgumentBytes;

// Takes the routine itself, not its name as text, so a binding to a routine that is not declared
// does not compile.
#define QV_ADDRESS(routine) reinterpret_cast<const void*>(&routine)
// Builds the stdcall decoration from the name and n: IoCreateDevice with 28 becomes
// "IoCreateDevice@28". The same n goes to Checked, so the decorated text and the signature cannot
// drift apart.
#define QV_STDCALL(module, routine, n)                                      \
    ImageBinding {                                                          \
        module, #routine, #routine "@" #n,                                  \
            Checked<n, StdcallArgumentBytes(&routine)>(QV_ADDRESS(routine)) \
    }
// Fastcall adds a leading @, as in "@IofCompleteRequest@8". Here n also counts the arguments
// passed in ECX and EDX, so it is not the number of bytes on the stack.
#define QV_FASTCALL(module, routine, n)                                      \
    ImageBinding {                                                           \
        module, #routine, "@" #routine "@" #n,                               \
            Checked<n, FastcallArgumentBytes(&routine)>(QV_ADDRESS(routine)) \
    }
// cdecl routines carry no N; the check is that they are cdecl.
#define QV_CDECL(module, routine)                                             \
    ImageBinding {                                                            \
        module, #routine, #routine,                                           \
            Checked<0, 0 * CdeclArgumentBytes(&routine)>(QV_ADDRESS(routine)) \
    }
// The compiler's 64-bit helpers: exported undecorated, callee-cleaned.
#define QV_HELPER(module, name, routine, n)                                                 \
    ImageBinding {                                                                          \
        module, name, name, Checked<n, StdcallArgumentBytes(&routine)>(QV_ADDRESS(routine)) \
    }
// For the shift helpers, which are declared without parameters because they take registers. There
// is no signature to compare, so nothing checks these entries at compile time.
#define QV_REGISTER_HELPER(module, name, routine) \
    ImageBinding { module, name, name, QV_ADDRESS(routine) }

// Built on the first call and shared from then on, so references into it stay valid while the
// program runs.
const std::vector<ImageBinding>& ImageBindings() {
    static constexpr const char* nt = "ntoskrnl.exe";
    static constexpr const char* hal = "hal.dll";
    // A new routine needs the macro of its calling convention and the byte count of its arguments,
    // each rounded up to 4 bytes. KeSetTimerEx has 20: timer 4, due time 8, period 4, DPC 4. The
    // _except_handler3 entry is written out because its address comes from a call, not from a
    // routine named here.
    static const std::vector<ImageBinding> table = {
        // Debug output, memory, structured exception handling, 64-bit helpers.
        QV_CDECL(nt, DbgPrint),
        QV_CDECL(nt, memcpy),
        QV_CDECL(nt, memset),
        ImageBinding{nt, "_except_handler3", "_except_handler3", seh::ExceptHandler3Address()},
        QV_HELPER(nt, "_alldiv", ImageAllDiv, 16),
        QV_HELPER(nt, "_allmul", ImageAllMul, 16),
        QV_HELPER(nt, "_allrem", ImageAllRem, 16),
        QV_REGISTER_HELPER(nt, "_allshl", ImageAllShl),
        QV_REGISTER_HELPER(nt, "_allshr", ImageAllShr),
        QV_HELPER(nt, "_aulldiv", ImageAullDiv, 16),
        QV_HELPER(nt, "_aullrem", ImageAullRem, 16),
        QV_REGISTER_HELPER(nt, "_aullshr", ImageAullShr),
        // I/O manager.
        QV_STDCALL(nt, IoCreateDevice, 28),
        QV_STDCALL(nt, IoDeleteDevice, 4),
        QV_STDCALL(nt, IoCreateSymbolicLink, 8),
        QV_STDCALL(nt, IoDeleteSymbolicLink, 4),
        QV_FASTCALL(nt, IofCompleteRequest, 8),
        QV_STDCALL(nt, IoCreateNotificationEvent, 8),
        // Configuration manager.
        QV_STDCALL(nt, CmRegisterCallback, 12),
        QV_STDCALL(nt, CmUnRegisterCallback, 8),
        // Process manager.
        QV_STDCALL(nt, PsSetCreateProcessNotifyRoutine, 8),
        QV_STDCALL(nt, PsGetCurrentProcessId, 0),
        QV_STDCALL(nt, PsLookupProcessByProcessId, 8),
        // Object manager.
        QV_STDCALL(nt, ObOpenObjectByPointer, 28),
        QV_STDCALL(nt, ObQueryNameString, 16),
        QV_FASTCALL(nt, ObfDereferenceObject, 4),
        QV_STDCALL(nt, ZwClose, 4),
        QV_STDCALL(nt, ZwSetSecurityObject, 12),
        // Memory manager.
        QV_STDCALL(nt, MmGetSystemRoutineAddress, 4),
        QV_STDCALL(nt, MmIsAddressValid, 4),
        QV_STDCALL(nt, ProbeForWrite, 12),
        // Executive.
        QV_STDCALL(nt, ExAllocatePoolWithTag, 12),
        QV_STDCALL(nt, ExFreePoolWithTag, 8),
        QV_FASTCALL(nt, ExfInterlockedInsertHeadList, 12),
        QV_FASTCALL(nt, ExfInterlockedInsertTailList, 12),
        QV_FASTCALL(nt, ExfInterlockedRemoveHeadList, 8),
        QV_STDCALL(nt, ExRaiseStatus, 4),
        QV_STDCALL(nt, ExSystemTimeToLocalTime, 8),
        // Kernel: DPCs, timers, events, time.
        QV_STDCALL(nt, KeInitializeDpc, 12),
        QV_STDCALL(nt, KeFlushQueuedDpcs, 0),
        QV_STDCALL(nt, KeInitializeTimer, 4),
        QV_STDCALL(nt, KeSetTimerEx, 20),
        QV_STDCALL(nt, KeCancelTimer, 4),
        QV_STDCALL(nt, KeSetEvent, 12),
        QV_STDCALL(nt, KeClearEvent, 4),
        QV_STDCALL(nt, KeQuerySystemTime, 4),
        // Run-time library.
        QV_STDCALL(nt, RtlInitUnicodeString, 8),
        QV_STDCALL(nt, RtlCopyUnicodeString, 8),
        QV_STDCALL(nt, RtlTimeToTimeFields, 8),
        QV_STDCALL(nt, RtlTimeToSecondsSince1970, 8),
        QV_STDCALL(nt, RtlCreateSecurityDescriptor, 8),
        QV_STDCALL(nt, RtlSetDaclSecurityDescriptor, 16),
        QV_STDCALL(nt, RtlCreateAcl, 12),
        QV_STDCALL(nt, RtlAddAccessAllowedAce, 16),
        QV_STDCALL(nt, RtlLengthSid, 4),
        // The HAL: the spin locks of i386.
        QV_FASTCALL(hal, KfAcquireSpinLock, 4),
        QV_FASTCALL(hal, KfReleaseSpinLock, 8),
    };
    return table;
}

#else

// Without i386 there is nothing to bind, so ResolveImageImport returns null for every import.
const std::vector<ImageBinding>& ImageBindings() {
    static const std::vector<ImageBinding> none;
    return none;
}

#endif

// Searches the table in order and returns the first match. The name is the undecorated one and
// must match in case, unlike the module. LoadDriverImage hands this lookup to MapPeImage as its
// import resolver.
const void* ResolveImageImport(std::string_view module, std::string_view name) {
    for (const ImageBinding& binding : ImageBindings()) {
        // The lengths are compared first because module need not be null-terminated, and
        // strncasecmp then reads no more than its size. It also keeps a prefix such as "hal" from
        // matching "hal.dll".
        if (module.size() != std::char_traits<char>::length(binding.Module) ||
            strncasecmp(module.data(), binding.Module, module.size()) != 0 ||
            name != binding.Name) {
            continue;
        }
        return binding.Address;
    }
    // Null covers both an unknown module and an unknown routine in a known one; the caller cannot
    // tell them apart.
    return nullptr;
}

}  // namespace sim::detail
