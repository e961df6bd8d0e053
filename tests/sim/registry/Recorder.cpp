/*
 * Loads a small driver whose registry callback turns each notification into a Notification record
 * in one log shared by the whole process. For each call the callback decodes the argument by its
 * class, asks for the key's name, runs the test's hook, looks up the answer and only then appends
 * the record. One lock guards the log and the hook, while the answers are atomics read without it.
 * RegistryTest resets the kernel and the recorder before loading the driver, and unloads the
 * driver after the test.
 */
#include "sim/registry/Recorder.h"

#include <cstring>

namespace quorvel::simtest {
namespace {

constexpr ULONG kRecorderTag = 0x74736554;  // "Test"
// Filled in by RecorderEntry and needed again by RecorderUnload. There is a single one, so only
// one recorder driver can be loaded at a time.
LARGE_INTEGER recorderCookie;

// Copies the text, so a Notification can be read after the callback has returned. Length is in
// bytes, and a null string gives an empty one.
std::u16string FromCounted(PCUNICODE_STRING string) {
    if (!string) return {};
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// The key object's full name, asked the way a driver asks: length first.
void QueryKeyName(PVOID object, Notification* n) {
    ULONG needed = 0;
    n->FirstNameStatus = ObQueryNameString(object, nullptr, 0, &needed);
    n->NeededLength = needed;
    // Only a length mismatch with a length leads to the second pass. After any other answer, such
    // as an injected success, KeyPath stays empty and FirstNameStatus tells why.
    if (n->FirstNameStatus != STATUS_INFO_LENGTH_MISMATCH || needed == 0) return;
    auto* info = static_cast<POBJECT_NAME_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, needed, kRecorderTag));
    if (!info) return;
    // needed is overwritten by this call, which is why the probe's length was saved in
    // NeededLength beforehand.
    n->SecondNameStatus = ObQueryNameString(object, info, needed, &needed);
    if (NT_SUCCESS(n->SecondNameStatus)) n->KeyPath = FromCounted(&info->Name);
    ExFreePoolWithTag(info, kRecorderTag);
}

void ReadPost(PVOID argument, Notification* n) {
    auto* post = static_cast<PREG_POST_OPERATION_INFORMATION>(argument);
    n->ObjectField = n->Object = post->Object;
    n->Status = post->Status;
    // Only the pointer to the pre record is kept. The object inside it is read now, while the
    // record still exists.
    n->PreInformation = post->PreInformation;
    // Every pre record of these classes starts with its Object.
    if (post->PreInformation) n->PreObject = *static_cast<PVOID*>(post->PreInformation);
}

// The class alone decides which structure the argument is cast to, so a wrong pairing would
// misread memory. Strings and data are copied out; object pointers are kept as plain addresses.
void ReadRecord(LONG notifyClass, PVOID argument, Notification* n) {
    switch (notifyClass) {
        case RegNtPreDeleteKey:
        case RegNtPreKeyHandleClose:
            n->ObjectField = n->Object = static_cast<PREG_DELETE_KEY_INFORMATION>(argument)->Object;
            break;
        case RegNtPreSetValueKey: {
            auto* r = static_cast<PREG_SET_VALUE_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            n->ValueName = FromCounted(r->ValueName);
            n->TitleIndex = r->TitleIndex;
            n->Type = r->Type;
            n->DataSize = r->DataSize;
            const auto* bytes = static_cast<const uint8_t*>(r->Data);
            // With a size of 0 the data pointer may be null, as in the tests that set an empty
            // REG_NONE value, and Data stays empty.
            if (r->DataSize) n->Data.assign(bytes, bytes + r->DataSize);
            break;
        }
        case RegNtPreDeleteValueKey: {
            auto* r = static_cast<PREG_DELETE_VALUE_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            n->ValueName = FromCounted(r->ValueName);
            break;
        }
        case RegNtPreSetInformationKey: {
            auto* r = static_cast<PREG_SET_INFORMATION_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            // Keeps the class and the length of the information but not its bytes.
            n->InfoClass = r->KeySetInformationClass;
            n->DataSize = r->KeySetInformationLength;
            break;
        }
        case RegNtPreRenameKey: {
            auto* r = static_cast<PREG_RENAME_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            n->NewName = FromCounted(r->NewName);
            break;
        }
        case RegNtPreEnumerateKey: {
            auto* r = static_cast<PREG_ENUMERATE_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            n->Index = r->Index;
            n->InfoClass = r->KeyInformationClass;
            break;
        }
        case RegNtPreEnumerateValueKey: {
            auto* r = static_cast<PREG_ENUMERATE_VALUE_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            n->Index = r->Index;
            n->InfoClass = r->KeyValueInformationClass;
            break;
        }
        case RegNtPreQueryKey: {
            auto* r = static_cast<PREG_QUERY_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            n->InfoClass = r->KeyInformationClass;
            break;
        }
        case RegNtPreQueryValueKey: {
            auto* r = static_cast<PREG_QUERY_VALUE_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            n->ValueName = FromCounted(r->ValueName);
            n->InfoClass = r->KeyValueInformationClass;
            break;
        }
        case RegNtPreQueryMultipleValueKey: {
            auto* r = static_cast<PREG_QUERY_MULTIPLE_VALUE_KEY_INFORMATION>(argument);
            n->ObjectField = n->Object = r->Object;
            for (ULONG i = 0; i < r->EntryCount; ++i) {
                n->MultipleNames.push_back(FromCounted(r->ValueEntries[i].ValueName));
            }
            break;
        }
        case RegNtPreCreateKey:
        case RegNtPreOpenKey:
            // No key object exists yet, so Object is left unset and the callback skips the name
            // query.
            n->CompleteName =
                FromCounted(static_cast<PREG_PRE_CREATE_KEY_INFORMATION>(argument)->CompleteName);
            break;
        case RegNtPostCreateKey:
        case RegNtPostOpenKey: {
            auto* r = static_cast<PREG_POST_CREATE_KEY_INFORMATION>(argument);
            n->CompleteName = FromCounted(r->CompleteName);
            n->Status = r->Status;
            n->ObjectField = r->Object;
            // Here the record's Object points to the object pointer, one level more than in the
            // other classes. ObjectField keeps the raw field, and Object the key object itself, or
            // null when there is none.
            n->Object = r->Object ? *static_cast<PVOID*>(r->Object) : nullptr;
            break;
        }
        default:
            // Relies on the enumeration placing these post classes next to each other. The post
            // create and open classes have their own record and are handled above.
            if (notifyClass >= RegNtPostDeleteKey && notifyClass <= RegNtPostKeyHandleClose) {
                ReadPost(argument, n);
            }
            break;  // a class the recorder does not know: class and argument only
    }
}

NTSTATUS NTAPI RecorderCallback(PVOID context, PVOID argument1, PVOID argument2) {
    (void)context;
    // The class arrives as a number carried in a pointer argument.
    const auto notifyClass = static_cast<LONG>(reinterpret_cast<LONG_PTR>(argument1));
    Notification n;
    n.Class = notifyClass;
    n.Argument = argument2;
    n.ProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
    ReadRecord(notifyClass, argument2, &n);
    // The name is asked before the hook runs, so KeyPath shows the key as it was before anything
    // the hook does.
    if (n.Object) QueryKeyName(n.Object, &n);
    Recorder& recorder = Recorder::Instance();
    recorder.RunHook(n);
    // Read after the hook, so a hook that calls Refuse can still change the answer to this very
    // notification.
    const NTSTATUS answer = recorder.AnswerFor(notifyClass);
    // Recorded last, so operations that a hook starts and waits for appear in the log before the
    // notification that triggered them.
    recorder.Record(std::move(n));
    return answer;
}

VOID NTAPI RecorderUnload(PDRIVER_OBJECT driverObject) {
    (void)driverObject;
    CmUnRegisterCallback(recorderCookie);
}

NTSTATUS NTAPI RecorderEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    (void)registryPath;
    driverObject->DriverUnload = RecorderUnload;
    return CmRegisterCallback(RecorderCallback, nullptr, &recorderCookie);
}

}  // namespace

Recorder& Recorder::Instance() {
    // The language builds a local static once even if several threads arrive together.
    static Recorder recorder;
    return recorder;
}

void Recorder::Record(Notification notification) {
    std::lock_guard lock(lock_);
    log_.push_back(std::move(notification));
}

std::vector<Notification> Recorder::Take() {
    std::lock_guard lock(lock_);
    // Swaps in an empty log under the lock, so a record added by another thread lands in this
    // batch or the next, never in both.
    return std::exchange(log_, {});
}

std::vector<LONG> Recorder::TakeClasses() {
    std::vector<LONG> classes;
    for (const auto& n : Take()) classes.push_back(n.Class);
    return classes;
}

void Recorder::Clear() { Take(); }

// at throws for a class outside the table. The answer stays in force until Reset.
void Recorder::Refuse(LONG notifyClass, NTSTATUS status) { answers_.at(notifyClass) = status; }

NTSTATUS Recorder::AnswerFor(LONG notifyClass) const {
    // The range is checked by hand because the index below is not. Classes outside the table are
    // allowed through.
    if (notifyClass < 0 || notifyClass >= MaxRegNtNotifyClass) return STATUS_SUCCESS;
    return answers_[notifyClass].load();
}

void Recorder::SetHook(std::function<void(const Notification&)> hook) {
    std::lock_guard lock(lock_);
    hook_ = std::move(hook);
}

void Recorder::RunHook(const Notification& notification) {
    std::function<void(const Notification&)> hook;
    {
        std::lock_guard lock(lock_);
        // The hook is copied under the lock and called without it. Its own registry operations
        // come back through RunHook and Record, even from other threads, and would block if the
        // lock were still held.
        hook = hook_;
    }
    if (hook) hook(notification);
}

void Recorder::Reset() {
    std::lock_guard lock(lock_);
    log_.clear();
    hook_ = nullptr;
    for (auto& answer : answers_) answer = STATUS_SUCCESS;
}

void RegistryTest::SetUp() {
    // The kernel and recorder are reset before the driver loads, so no refusal, hook or record
    // from an earlier test meets the new callback.
    sim::ResetKernel();
    Recorder::Instance().Reset();
    ASSERT_EQ(sim::LoadDriver(RecorderEntry, u"\\Driver\\RegistryRecorder", &driver_),
              STATUS_SUCCESS);
}

void RegistryTest::TearDown() {
    // Drops the hook first, since it may refer to locals of a test that has ended.
    Recorder::Instance().Reset();
    if (driver_) {
        // Whatever the unload reports as left behind fails the test, with the list in the message.
        const std::vector<std::string> leftovers = sim::UnloadDriver(driver_);
        EXPECT_TRUE(leftovers.empty()) << testing::PrintToString(leftovers);
    }
    driver_ = nullptr;
}

void RegistryTest::RestartKernel() {
    // The qualified names bypass overrides in derived fixtures. Those must close their own handles
    // before calling this and open new ones after it.
    RegistryTest::TearDown();
    RegistryTest::SetUp();
}

// A failure is reported but does not stop the test, and the caller gets the handle as CreateKey
// left it.
HANDLE RegistryTest::Create(std::u16string_view path) {
    HANDLE key = nullptr;
    const NTSTATUS status = sim::reg::CreateKey(nullptr, path, &key);
    EXPECT_EQ(status, STATUS_SUCCESS)
        << "creating " << testing::PrintToString(std::u16string(path));
    return key;
}

void RegistryTest::Close(HANDLE key) { EXPECT_EQ(sim::reg::CloseKey(key), STATUS_SUCCESS); }

// Widens char by char without decoding, so it is right for ASCII only.
std::u16string U16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace quorvel::simtest
