// PsLookupProcessByProcessId: from a process identifier to a referenced
// process object, which the caller releases with ObfDereferenceObject.
#include "platform/sim/processes/table.h"
#include "platform/sim/verifier/internal.h"

NTSTATUS NTAPI PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process) {
    sim::detail::RequireDocumentedIrql("PsLookupProcessByProcessId");
    if (Process == nullptr) {
        sim::VerifierStop("invalid parameter",
                          "PsLookupProcessByProcessId with no Process pointer");
    }
    // Identifiers are 32-bit values carried in a handle-sized word.
    const auto raw = reinterpret_cast<ULONG_PTR>(ProcessId);
    const auto processId = static_cast<ULONG>(raw);
    if (processId != raw) {
        return STATUS_INVALID_CID;
    }
    sim::ps::ProcessObject* process = sim::ps::ReferenceProcess(processId);
    if (process == nullptr) {
        return STATUS_INVALID_CID;
    }
    *Process = process->Body();
    return STATUS_SUCCESS;
}
