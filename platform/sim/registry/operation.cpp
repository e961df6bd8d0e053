// What every registry operation on an open key does around its own work.
#include "platform/sim/registry/operation.h"

#include "platform/sim/verifier/internal.h"

namespace sim::reg::cm {

void CheckCaller(const char* routine) {
    sim::detail::RequirePassiveCaller(routine);
    sim::detail::RequireNoSpinLock(routine);
}

KeyOperation::KeyOperation(const char* routine, HANDLE handle) {
    CheckCaller(routine);
    handleStatus_ = ReferenceKeyHandle(handle, &object_);
}

KeyOperation::~KeyOperation() {
    if (object_) sim::detail::DereferenceObject(object_);
}

void KeyOperation::NotifyPost(LONG postClass, PVOID preRecord, NTSTATUS status) {
    REG_POST_OPERATION_INFORMATION post{};
    post.Object = Body();
    post.Status = status;
    post.PreInformation = preRecord;
    post.ReturnStatus = status;
    // A post callback reports; it does not change the outcome.
    Notify(postClass, &post);
}

}  // namespace sim::reg::cm
