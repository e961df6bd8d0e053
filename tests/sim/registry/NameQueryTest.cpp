// Key object names through the object manager's two-pass name query, and the
// faults a test can put on it.
#include <stdexcept>

#include "sim/registry/Recorder.h"

namespace quorvel::simtest {
namespace {

const std::u16string kPath = u"\\REGISTRY\\USER\\S-1-5-21\\Software\\Quorvel";

// Holds the status of both passes and the reported length. Name stays empty unless the second pass
// succeeds.
struct NameAnswer {
    NTSTATUS First = 0;
    ULONG Needed = 0;
    NTSTATUS Second = 0;
    std::u16string Name;
};

// Asks as a driver does: a zero-length probe, then a buffer of the length
// the probe reported (or of a fixed size when it reported none).
NameAnswer AskName(PVOID object) {
    NameAnswer answer;
    answer.First = ObQueryNameString(object, nullptr, 0, &answer.Needed);
    const ULONG length = answer.Needed ? answer.Needed : 4096;
    // 64-bit elements give the structure its alignment, and the extra one covers the remainder: a
    // length of 90 gives 12 elements, or 96 bytes. The call is still told the exact length.
    std::vector<uint64_t> storage(length / sizeof(uint64_t) + 1);
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(storage.data());
    ULONG returned = 0;
    answer.Second = ObQueryNameString(object, info, length, &returned);
    if (answer.Second == STATUS_SUCCESS) {
        // Length counts bytes, so it is divided to get characters, and no terminator is relied on.
        answer.Name.assign(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
    }
    return answer;
}

class NameQueryTest : public RegistryTest {
protected:
    // Makes the path one level at a time and leaves only the last key open. object_ is the key
    // object behind key_, the same kind of pointer the callbacks receive.
    void SetUp() override {
        RegistryTest::SetUp();
        HANDLE user = Create(u"\\REGISTRY\\USER");
        HANDLE step = nullptr;
        ASSERT_EQ(sim::reg::CreateKey(user, u"S-1-5-21", &step), STATUS_SUCCESS);
        Close(step);
        ASSERT_EQ(sim::reg::CreateKey(user, u"S-1-5-21\\Software", &step), STATUS_SUCCESS);
        Close(step);
        Close(user);
        key_ = Create(kPath);
        object_ = sim::reg::KeyObjectOf(key_);
        ASSERT_NE(object_, nullptr);
    }
    // Close expects success, so every test must end with key_ open. It goes before the base class
    // unloads the driver and checks for leftovers.
    void TearDown() override {
        Close(key_);
        RegistryTest::TearDown();
    }
    HANDLE key_ = nullptr;
    PVOID object_ = nullptr;
};

TEST_F(NameQueryTest, TwoPassesGiveTheLengthThenTheFullName) {
    const NameAnswer answer = AskName(object_);
    EXPECT_EQ(answer.First, STATUS_INFO_LENGTH_MISMATCH);
    // A lower bound only: the length must cover the structure and the characters, and may include
    // more.
    EXPECT_GE(answer.Needed, sizeof(OBJECT_NAME_INFORMATION) + kPath.size() * sizeof(WCHAR));
    EXPECT_EQ(answer.Second, STATUS_SUCCESS);
    EXPECT_EQ(answer.Name, kPath);
    EXPECT_EQ(sim::reg::KeyPathOf(key_), kPath);

    // The name follows a rename, of the key or of a key above it.
    HANDLE software = nullptr;
    ASSERT_EQ(sim::reg::OpenKey(nullptr, u"\\REGISTRY\\USER\\S-1-5-21\\Software", &software),
              STATUS_SUCCESS);
    ASSERT_EQ(sim::reg::RenameKey(software, u"Programs"), STATUS_SUCCESS);
    ASSERT_EQ(sim::reg::RenameKey(key_, u"Q"), STATUS_SUCCESS);
    const NameAnswer renamed = AskName(object_);
    EXPECT_EQ(renamed.Name, u"\\REGISTRY\\USER\\S-1-5-21\\Programs\\Q");
    // Programs is as long as Software, so the whole difference comes from Quorvel becoming Q: 6
    // characters, or 12 bytes.
    EXPECT_LT(renamed.Needed, answer.Needed);
    Close(software);
}

TEST_F(NameQueryTest, FaultsChangeTheAnswerOfOnePassOfOneKeyObject) {
    HANDLE sameKey = nullptr;
    ASSERT_EQ(sim::reg::OpenKey(nullptr, kPath, &sameKey), STATUS_SUCCESS);
    // A second open of the same key gives a second key object, which lets the test show that a
    // fault does not spread to the key's other objects.
    const PVOID otherObject = sim::reg::KeyObjectOf(sameKey);
    struct Case {
        const char* what;
        NTSTATUS first;
        NTSTATUS second;
    } cases[] = {
        {"first pass succeeds", STATUS_SUCCESS, STATUS_SUCCESS},
        {"first pass buffer too small", STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS},
        {"first pass unsuccessful", STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
        {"second pass fails", STATUS_INFO_LENGTH_MISMATCH, STATUS_INSUFFICIENT_RESOURCES},
        {"second pass overflows", STATUS_INFO_LENGTH_MISMATCH, STATUS_BUFFER_OVERFLOW},
        {"both passes fail", STATUS_ACCESS_DENIED, STATUS_KEY_DELETED},
        {"the real answers", STATUS_INFO_LENGTH_MISMATCH, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each call replaces the fault of the case before it, so nothing is cleared between cases.
        sim::reg::SetNameQueryFault(object_, c.first, c.second);
        const NameAnswer answer = AskName(object_);
        EXPECT_EQ(answer.First, c.first);
        EXPECT_EQ(answer.Second, c.second);
        EXPECT_EQ(answer.Name, c.second == STATUS_SUCCESS ? kPath : u"");
        // Another key object of the same key answers as always.
        const NameAnswer other = AskName(otherObject);
        EXPECT_EQ(other.First, STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(other.Name, kPath);
    }

    // The callbacks meet the fault too, in their own name queries.
    sim::reg::SetNameQueryFault(object_, STATUS_SUCCESS, STATUS_SUCCESS);
    Recorder::Instance().Clear();
    ASSERT_EQ(sim::reg::SetValue(key_, u"V", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(sim::reg::SetValue(sameKey, u"V", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    const auto log = Recorder::Instance().Take();
    // Two sets give two entries each: 0 and 1 belong to key_, 2 and 3 to sameKey.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].FirstNameStatus, STATUS_SUCCESS);
    EXPECT_EQ(log[0].KeyPath, u"");
    EXPECT_EQ(log[2].FirstNameStatus, STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(log[2].KeyPath, kPath);

    sim::reg::ClearNameQueryFaults();
    EXPECT_EQ(AskName(object_).Name, kPath);
    // This fault is still in place when TearDown closes key_, and that close must succeed all the
    // same.
    sim::reg::SetNameQueryFault(object_, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL);
    Close(sameKey);
}

TEST_F(NameQueryTest, AFaultEndsWithItsKeyObjectAndWithAReset) {
    // A fault belongs to one key object: a later object at the same address
    // must not inherit it.
    HANDLE other = nullptr;
    ASSERT_EQ(sim::reg::OpenKey(nullptr, kPath, &other), STATUS_SUCCESS);
    sim::reg::SetNameQueryFault(sim::reg::KeyObjectOf(other), STATUS_UNSUCCESSFUL,
                                STATUS_UNSUCCESSFUL);
    Close(other);
    // Repeated opening and closing gives the allocator chances to hand out the old address again.
    // Each new object must answer with the real name.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(sim::reg::OpenKey(nullptr, kPath, &other), STATUS_SUCCESS);
        EXPECT_EQ(AskName(sim::reg::KeyObjectOf(other)).Name, kPath);
        Close(other);
    }
    sim::reg::SetNameQueryFault(object_, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL);
    // RestartKernel runs only the base class's teardown and setup, so key_ has to be closed by
    // hand first. object_ is stale from here on.
    Close(key_);
    RestartKernel();
    // Cuts the path before "\S-1", leaving "\REGISTRY\USER". Storing the handle in key_ gives
    // TearDown an open key to close.
    key_ = Create(kPath.substr(0, kPath.find(u"\\S-1")));
    EXPECT_EQ(AskName(sim::reg::KeyObjectOf(key_)).Name, u"\\REGISTRY\\USER");
}

// A valid address that is no key object and a null pointer must both be refused with an exception,
// not stored as a fault.
TEST_F(NameQueryTest, OnlyLiveKeyObjectsTakeFaults) {
    int notAnObject = 0;
    EXPECT_THROW(sim::reg::SetNameQueryFault(&notAnObject, STATUS_SUCCESS, STATUS_SUCCESS),
                 std::invalid_argument);
    EXPECT_THROW(sim::reg::SetNameQueryFault(nullptr, STATUS_SUCCESS, STATUS_SUCCESS),
                 std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::simtest
