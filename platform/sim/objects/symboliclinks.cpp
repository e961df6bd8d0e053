// Symbolic links: IoCreateSymbolicLink, IoDeleteSymbolicLink, and the walk
// from a name a client opens to the object it leads to.
#include "platform/sim/objects/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// A symbolic link: a name that leads to another name, resolved at each open.
class SymbolicLinkHeader final : public ObjectHeader {
public:
    explicit SymbolicLinkHeader(std::u16string_view target)
        : ObjectHeader(ObjectKind::SymbolicLink), Target(target) {}
    PVOID Body() override { return &body_; }

    const std::u16string Target;

private:
    ULONG_PTR body_[2]{};
};

}  // namespace

ObjectHeader* ResolveLinks(std::u16string_view path, NTSTATUS* status) {
    std::u16string current(path);
    // "\\.\X" is how Win32 callers write "\??\X".
    if (current.rfind(u"\\\\.\\", 0) == 0) current = u"\\??\\" + current.substr(4);
    // Links may lead to links; a loop ends here rather than never.
    for (int depth = 0; depth < 32; ++depth) {
        ObjectHeader* object = ReferenceName(current, status);
        if (object == nullptr) return nullptr;
        if (object->Kind != ObjectKind::SymbolicLink) return object;
        current = static_cast<SymbolicLinkHeader*>(object)->Target;
        ReleaseReference(object);
    }
    *status = STATUS_OBJECT_PATH_NOT_FOUND;
    return nullptr;
}

}  // namespace sim::detail

using namespace sim::detail;

// The target is not looked at until a client opens the link.
NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    RequireDocumentedIrql("IoCreateSymbolicLink");
    NTSTATUS status = STATUS_SUCCESS;
    if (RoutineFault("IoCreateSymbolicLink", &status)) return status;
    auto* link = new SymbolicLinkHeader(ViewOf(DeviceName));
    link->Creator = CurrentDriver();
    RegisterObject(link);
    status = InsertName(ViewOf(SymbolicLinkName), link);
    // From here on the name alone keeps a link alive.
    ReleaseReference(link);
    return status;
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    RequireDocumentedIrql("IoDeleteSymbolicLink");
    NTSTATUS status = STATUS_SUCCESS;
    ObjectHeader* object = ReferenceName(ViewOf(SymbolicLinkName), &status);
    if (object == nullptr) return status;
    if (object->Kind != ObjectKind::SymbolicLink) {
        ReleaseReference(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    RemoveNameIf(object->Name, object);
    ReleaseReference(object);
    return STATUS_SUCCESS;
}
