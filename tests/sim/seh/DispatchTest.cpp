// Exceptions in image code: raised statuses and faults reach the __try frames
// on the fs:[0] chain through _except_handler3, in the order and with the
// unwinding the x86 kernel gives them, beside the compiled-in guard, on the
// test thread, the DPC thread and a client thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/seh/seh.h"
#include "platform/sim/testing.h"
#include "sim/SimTest.h"
#include "sim/seh/ImageFrame.h"

namespace quorvel::simtest {
namespace {

using sim::seh::ExceptionPointers;

constexpr uint32_t kAccessViolation = 0xC0000005;
// This is the exception code that follows an attempt to continue a noncontinuable exception.
// sim::seh::kNoncontinuable, used below, is a flag in the record and not this code.
constexpr uint32_t kNoncontinuable = 0xC0000025;
constexpr size_t kPage = 4096;

// A page that faults on every access, the pattern it holds once readable.
class BadPage {
public:
    // The pattern has to be written before the protection is removed, since afterwards a write
    // would fault. Each byte keeps the low eight bits of i * 7 + 1, so byte 0 holds 1 and byte 37
    // holds 4 (260 - 256).
    BadPage() {
        page_ = static_cast<unsigned char*>(
            mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (size_t i = 0; i < kPage; ++i) page_[i] = static_cast<unsigned char>(i * 7 + 1);
        mprotect(page_, kPage, PROT_NONE);
    }
    ~BadPage() { munmap(page_, kPage); }
    unsigned char* Address() const { return page_; }
    // Takes the address as the 32-bit value found in exception records and registers; the end of
    // the page is exclusive.
    bool Contains(uint32_t address) const {
        return address >= reinterpret_cast<uintptr_t>(page_) &&
               address < reinterpret_cast<uintptr_t>(page_) + kPage;
    }
    // Grants reading only, which is enough for an interrupted load or copy from the page to run
    // again; a write would still fault.
    void MakeReadable() const { mprotect(page_, kPage, PROT_READ); }

private:
    unsigned char* page_;
};

// The C library's copy, called as a routine (not inlined into the body).
void* (*volatile g_copy)(void*, const void*, size_t) = &std::memcpy;

void CopyFrom(const BadPage& page, unsigned char* into, size_t length) {
    g_copy(into, page.Address(), length);
}
void CopyTo(const BadPage& page, const unsigned char* from, size_t length) {
    g_copy(page.Address(), from, length);
}

// What a filter saw.
struct Seen {
    // The two bool defaults are the failing answers, so a test whose filter never ran cannot pass
    // its checks on them by accident.
    uint32_t Code = 0;
    uint32_t Flags = 0;
    uint32_t Information[2] = {};
    bool InFaultHandler = true;
    bool BelowTheFault = false;
};

// Has to be called from within the filter, because both the fault handler query and the address of
// the local describe the stack in use at that moment.
Seen Observe(const ExceptionPointers& pointers) {
    const sim::seh::ExceptionRecord& record = RecordOf(pointers);
    Seen seen;
    seen.Code = record.ExceptionCode;
    seen.Flags = record.ExceptionFlags;
    seen.Information[0] = record.ExceptionInformation[0];
    seen.Information[1] = record.ExceptionInformation[1];
    seen.InFaultHandler = sim::seh::InFaultHandler();
    // The filter runs on the faulting thread's stack, below where it faulted.
    volatile int here = 0;
    // The x86 stack grows downward, so a filter called on the faulting stack has locals at
    // addresses lower than the Esp saved at the fault.
    seen.BelowTheFault = reinterpret_cast<uintptr_t>(&here) < ContextOf(pointers).Esp;
    return seen;
}

class SehTest : public SimTest {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so the base fixture is not set up and the test body
        // does not run.
        if (!sim::seh::Supported()) GTEST_SKIP() << "image code runs only in the i386 build";
        SimTest::SetUp();
    }

    // Runs the frame as the kernel runs a driver routine; its answer.
    static int RunImage(ImageFrame& frame) {
        // The result stays -1 if the frame never returns an answer.
        int result = -1;
        sim::test::RunAsDriverRoutine("image routine", [&] { result = frame.Call(); });
        // Whether the body returned or a handler took the exception, every registration must be
        // unlinked again by now, which leaves the end marker at the head of the chain.
        EXPECT_EQ(sim::seh::ExceptionListHead(), sim::seh::kEndOfList);
        return result;
    }
};

// How a body gets its exception: raised, or a fault in a routine it calls.
enum class Cause { Raise, ReadFault, WriteFault };
const Cause kCauses[] = {Cause::Raise, Cause::ReadFault, Cause::WriteFault};
const char* Name(Cause cause) {
    switch (cause) {
        case Cause::Raise:
            return "raise";
        case Cause::ReadFault:
            return "read fault";
        case Cause::WriteFault:
            return "write fault";
    }
    return "?";
}
constexpr uint32_t kRaised = 0xE0000042;

// The function has the same name as the enum and hides it, so declarations have to say enum Cause.
// Cause::Raise still works, because lookup before :: ignores functions. The two faults happen
// inside the C library's copy, not in the body itself.
void Cause(enum Cause cause, const BadPage& page) {
    unsigned char buffer[64] = {};
    switch (cause) {
        case Cause::Raise:
            ExRaiseStatus(static_cast<NTSTATUS>(kRaised));
            break;
        case Cause::ReadFault:
            CopyFrom(page, buffer, sizeof buffer);
            break;
        case Cause::WriteFault:
            CopyTo(page, buffer, sizeof buffer);
            break;
    }
}

TEST_F(SehTest, FiltersSeeTheExceptionAndTheHandlerRuns) {
    for (const enum Cause cause : kCauses) {
        SCOPED_TRACE(Name(cause));
        BadPage page;
        Seen seen;
        bool after = false;
        ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
            seen = Observe(pointers);
            return sim::seh::kExecuteHandler;
        });
        frame.Body = [&] {
            Cause(cause, page);
            after = true;
        };
        EXPECT_EQ(RunImage(frame), kExcept0);
        EXPECT_FALSE(after);
        // For a fault this shows that the signal handler has already been left when the filter
        // runs; the dispatch happens on the thread's ordinary stack.
        EXPECT_FALSE(seen.InFaultHandler);
        EXPECT_TRUE(seen.BelowTheFault);
        if (cause == Cause::Raise) {
            EXPECT_EQ(seen.Code, kRaised);
            // ExRaiseStatus marks its exception as one that cannot be continued, while the faults
            // below carry no flags and may be resumed.
            EXPECT_TRUE(seen.Flags & sim::seh::kNoncontinuable);
        } else {
            EXPECT_EQ(seen.Code, kAccessViolation);
            EXPECT_EQ(seen.Flags, 0u);
            // For an access violation the first parameter is 0 for a read and 1 for a write, and
            // the second is the address touched. That address is only checked to lie in the page,
            // since the copy routine may start at any byte of its range.
            EXPECT_EQ(seen.Information[0], cause == Cause::WriteFault ? 1u : 0u);
            EXPECT_TRUE(page.Contains(seen.Information[1])) << std::hex << seen.Information[1];
        }
    }
}

TEST_F(SehTest, AnInnerFilterDeclinesAndTheOuterFrameCatches) {
    for (const enum Cause cause : kCauses) {
        SCOPED_TRACE(Name(cause));
        BadPage page;
        std::vector<std::string> log;
        // Declining leaves the search going up the chain, so the outer filter is asked about the
        // same exception, with its code unchanged.
        ImageFrame inner = ImageFrame::Except([&](const ExceptionPointers&) {
            log.push_back("inner filter");
            return sim::seh::kFilterContinueSearch;
        });
        inner.Body = [&] { Cause(cause, page); };
        ImageFrame outer = ImageFrame::Except([&](const ExceptionPointers& pointers) {
            log.push_back("outer filter " + std::to_string(RecordOf(pointers).ExceptionCode));
            return sim::seh::kExecuteHandler;
        });
        outer.Body = [&] {
            inner.Call();
            log.push_back("inner returned");
        };
        EXPECT_EQ(RunImage(outer), kExcept0);
        const uint32_t code = cause == Cause::Raise ? kRaised : kAccessViolation;
        // "inner returned" must be missing: the outer handler abandons the rest of its body,
        // including the call that was in progress.
        EXPECT_EQ(log, (std::vector<std::string>{"inner filter",
                                                 "outer filter " + std::to_string(code)}));
    }
}

TEST_F(SehTest, TheInnerLevelOfOneFrameCatchesBeforeItsOuterLevel) {
    struct Case {
        int32_t Inner;
        int Expected;
        std::vector<std::string> Log;
    };
    // The result tells which level's handler ran: kExcept1 is the inner one and kExcept0 the
    // outer. If the inner filter accepts, the outer filter must not be asked at all, so the first
    // log has a single entry.
    const Case cases[] = {
        {sim::seh::kExecuteHandler, kExcept1, {"inner"}},
        {sim::seh::kFilterContinueSearch, kExcept0, {"inner", "outer"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        ImageFrame frame = ImageFrame::ExceptInsideExcept(
            [&](const ExceptionPointers&) {
                log.push_back("outer");
                return sim::seh::kExecuteHandler;
            },
            [&](const ExceptionPointers&) {
                log.push_back("inner");
                return c.Inner;
            });
        frame.Body = [] { ExRaiseStatus(static_cast<NTSTATUS>(kRaised)); };
        EXPECT_EQ(RunImage(frame), c.Expected);
        EXPECT_EQ(log, c.Log);
    }
}

// Both phases: every filter up to the one that takes the exception runs
// before any __finally block on the way to it.
TEST_F(SehTest, FinallyBlocksRunDuringTheUnwindAfterTheFilters) {
    for (const enum Cause cause : kCauses) {
        SCOPED_TRACE(Name(cause));
        BadPage page;
        {
            std::vector<std::string> log;
            // Both levels belong to one registration here, so the order has to come from the scope
            // levels within the frame and not from the walk along the chain.
            ImageFrame frame = ImageFrame::FinallyInsideExcept(
                [&](const ExceptionPointers&) {
                    log.push_back("filter");
                    return sim::seh::kExecuteHandler;
                },
                [&] { log.push_back("finally"); });
            frame.Body = [&] { Cause(cause, page); };
            EXPECT_EQ(RunImage(frame), kExcept0);
            EXPECT_EQ(log, (std::vector<std::string>{"filter", "finally"})) << "one frame";
        }
        {
            std::vector<std::string> log;
            // The innermost frame has no filter, so the search passes over it in silence. Its
            // block runs last in the log, though it is nearest to the exception, because unwinding
            // begins only once the outer filter has accepted.
            ImageFrame inner = ImageFrame::Finally([&] { log.push_back("inner finally"); });
            inner.Body = [&] { Cause(cause, page); };
            ImageFrame middle = ImageFrame::Except([&](const ExceptionPointers&) {
                log.push_back("middle filter");
                return sim::seh::kFilterContinueSearch;
            });
            middle.Body = [&] { inner.Call(); };
            ImageFrame outer = ImageFrame::Except([&](const ExceptionPointers&) {
                log.push_back("outer filter");
                return sim::seh::kExecuteHandler;
            });
            outer.Body = [&] { middle.Call(); };
            EXPECT_EQ(RunImage(outer), kExcept0);
            EXPECT_EQ(log,
                      (std::vector<std::string>{"middle filter", "outer filter", "inner finally"}))
                << "three frames";
        }
    }
}

TEST_F(SehTest, ContinueExecutionResumesTheFaultingCopy) {
    BadPage page;
    int filters = 0;
    unsigned char copy[256] = {};
    ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
        ++filters;
        // A fault anywhere else is handled instead of continued. The test then fails with
        // kExcept0, where continuing would repeat the same fault forever.
        if (!page.Contains(RecordOf(pointers).ExceptionInformation[1])) {
            return sim::seh::kExecuteHandler;
        }
        page.MakeReadable();
        return sim::seh::kFilterContinueExecution;
    });
    bool finished = false;
    frame.Body = [&] {
        CopyFrom(page, copy, sizeof copy);
        finished = true;
    };
    EXPECT_EQ(RunImage(frame), kBodyReturned);
    // One call is enough because the 256 bytes lie within a single page. A second would mean that
    // the copy faulted again after the page was made readable.
    EXPECT_EQ(filters, 1);
    EXPECT_TRUE(finished);
    for (size_t i = 0; i < sizeof copy; ++i) {
        // Checking every byte shows that the copy resumed with its registers intact: a lost
        // pointer or count would leave a gap or shift the pattern.
        ASSERT_EQ(copy[i], static_cast<unsigned char>(i * 7 + 1)) << "byte " << i;
    }
}

// The faulting load runs again with the register the filter mended.
TEST_F(SehTest, ContinueExecutionResumesWithTheContextTheFilterChanged) {
    BadPage page;
    const uint32_t good = 0x5EC0DE;
    ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
        sim::seh::Context& context = ContextOf(pointers);
        // The faulting load keeps its address in Eax. If the register does not point into the
        // page, there is nothing to mend and the frame handles the exception.
        if (!page.Contains(context.Eax)) return sim::seh::kExecuteHandler;
        // The page stays unreadable; only the saved register changes. The load can therefore
        // succeed only if the changed context is written back to the thread, and it then yields
        // the value of good.
        context.Eax = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&good));
        return sim::seh::kFilterContinueExecution;
    });
    uint32_t value = 0;
    frame.Body = [&] { value = ImageLoad(page.Address()); };
    EXPECT_EQ(RunImage(frame), kBodyReturned);
    EXPECT_EQ(value, good);
}

TEST_F(SehTest, ContinuingARaisedStatusRaisesNoncontinuable) {
    std::vector<uint32_t> codes;
    uint32_t cause = 0;
    ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
        const sim::seh::ExceptionRecord& record = RecordOf(pointers);
        codes.push_back(record.ExceptionCode);
        // The first call asks to continue an exception that is marked noncontinuable. The
        // dispatcher answers with a second exception, which comes to this same filter and is
        // handled there.
        if (record.ExceptionCode == kRaised) return sim::seh::kFilterContinueExecution;
        // The new record links to the one that caused it, so the original status can still be read
        // from the second exception.
        cause = reinterpret_cast<const sim::seh::ExceptionRecord*>(
                    static_cast<uintptr_t>(record.ExceptionRecord))
                    ->ExceptionCode;
        return sim::seh::kExecuteHandler;
    });
    frame.Body = [] { ExRaiseStatus(static_cast<NTSTATUS>(kRaised)); };
    EXPECT_EQ(RunImage(frame), kExcept0);
    EXPECT_EQ(codes, (std::vector<uint32_t>{kRaised, kNoncontinuable}));
    EXPECT_EQ(cause, kRaised);
}

TEST_F(SehTest, FiltersThatDeclineEverywhereBugcheck) {
    for (const enum Cause cause : kCauses) {
        SCOPED_TRACE(Name(cause));
        // The statement runs in a child process, so the bugcheck ends only the child and the loop
        // can go on to the next cause. The outer frame has just a __finally block and offers no
        // filter, so nothing takes the exception.
        EXPECT_DEATH(
            {
                BadPage page;
                ImageFrame inner = ImageFrame::Except(
                    [](const ExceptionPointers&) { return sim::seh::kFilterContinueSearch; });
                inner.Body = [&] { Cause(cause, page); };
                ImageFrame outer = ImageFrame::Finally([] {});
                outer.Body = [&] { inner.Call(); };
                RunImage(outer);
            },
            "BUGCHECK 0x0000001E");
    }
}

// Between two image frames, the guard gets what the inner one declines, after
// the inner one's unwind; the outer one sees only what comes after the guard.
TEST_F(SehTest, AGuardBetweenImageFramesGetsWhatTheInnerOneDeclines) {
    for (const enum Cause cause : kCauses) {
        SCOPED_TRACE(Name(cause));
        BadPage page;
        std::vector<std::string> log;
        ImageFrame inner = ImageFrame::FinallyInsideExcept(
            [&](const ExceptionPointers&) {
                log.push_back("inner filter");
                return sim::seh::kFilterContinueSearch;
            },
            [&] { log.push_back("inner finally"); });
        inner.Body = [&] { Cause(cause, page); };
        ImageFrame outer = ImageFrame::Except([&](const ExceptionPointers& pointers) {
            log.push_back("outer filter " + std::to_string(RecordOf(pointers).ExceptionCode));
            return sim::seh::kExecuteHandler;
        });
        outer.Body = [&] {
            // The guard stands between the two registrations in call order. When it takes the
            // exception it must first unwind the inner frame, which is why "inner finally" comes
            // before the guard's entry in the log.
            GUARD_TRY(Guard)
            inner.Call();
            log.push_back("inner returned");
            GUARD_EXCEPT(Guard, Code)
            log.push_back("guard " + std::to_string(static_cast<uint32_t>(Code)));
            GUARD_END(Guard)
            ExRaiseStatus(STATUS_INVALID_PARAMETER);
        };
        // The status raised after GUARD_END is outside the guard, so it goes to the outer frame.
        // That filter must see only this second code, never the one the guard has dealt with.
        EXPECT_EQ(RunImage(outer), kExcept0);
        const uint32_t code = cause == Cause::Raise ? kRaised : kAccessViolation;
        EXPECT_EQ(log, (std::vector<std::string>{
                           "inner filter", "inner finally", "guard " + std::to_string(code),
                           "outer filter " +
                               std::to_string(static_cast<uint32_t>(STATUS_INVALID_PARAMETER))}));
    }
}

TEST_F(SehTest, AGuardOutsideEveryImageFrameCatchesWhatTheyDecline) {
    volatile NTSTATUS caught = STATUS_SUCCESS;
    bool finally = false;
    ImageFrame frame = ImageFrame::Finally([&] { finally = true; });
    frame.Body = [] { ExRaiseStatus(static_cast<NTSTATUS>(kRaised)); };
    sim::test::RunAsDriverRoutine("compiled-in routine", [&] {
        GUARD_TRY(Guard)
        frame.Call();
        GUARD_EXCEPT(Guard, Code)
        caught = Code;
        GUARD_END(Guard)
    });
    // The image frame has no filter, but the guard that catches the exception still has to run its
    // __finally block and unlink its registration.
    EXPECT_TRUE(finally);
    EXPECT_EQ(static_cast<uint32_t>(caught), kRaised);
    EXPECT_EQ(sim::seh::ExceptionListHead(), sim::seh::kEndOfList);
}

TEST_F(SehTest, AGuardInsideAnImageFrameCatchesFirst) {
    for (const enum Cause cause : kCauses) {
        SCOPED_TRACE(Name(cause));
        BadPage page;
        std::vector<std::string> log;
        ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
            log.push_back("filter " + std::to_string(RecordOf(pointers).ExceptionCode));
            return sim::seh::kExecuteHandler;
        });
        // The guard is entered inside the body and is therefore the innermost handler. The filter
        // of the surrounding frame must not even be asked about the first exception, so its only
        // entry is for the status raised after the guard ends.
        frame.Body = [&] {
            GUARD_TRY(Guard)
            Cause(cause, page);
            GUARD_EXCEPT(Guard, Code)
            log.push_back("guard " + std::to_string(static_cast<uint32_t>(Code)));
            GUARD_END(Guard)
            ExRaiseStatus(STATUS_INVALID_PARAMETER);
        };
        EXPECT_EQ(RunImage(frame), kExcept0);
        const uint32_t code = cause == Cause::Raise ? kRaised : kAccessViolation;
        EXPECT_EQ(
            log, (std::vector<std::string>{
                     "guard " + std::to_string(code),
                     "filter " + std::to_string(static_cast<uint32_t>(STATUS_INVALID_PARAMETER))}));
    }
}

// Exits at once without printing a bugcheck. If the dispatcher ever called it, the death test that
// installs it would fail for lack of the expected message.
int32_t ExitingHandler(sim::seh::ExceptionRecord*, void*, sim::seh::Context*, void*) {
    std::_Exit(3);
}

// A filter that faults itself is called again for its own fault, and again,
// until the stack is gone: the kernel's double fault, not a host crash.
TEST_F(SehTest, AFilterThatFaultsEveryTimeEndsInADoubleFault) {
    EXPECT_DEATH(
        {
            BadPage page;
            ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers&) {
                // Each run of the filter faults before it can answer, and the new fault leads back
                // to this frame, so the calls nest deeper until no stack is left.
                ImageLoad(page.Address());
                return sim::seh::kExecuteHandler;
            });
            frame.Body = [&] { ImageLoad(page.Address()); };
            // A thread's stack has known bounds, whatever the main thread's
            // limit is.
            std::thread([&] { RunImage(frame); }).join();
        },
        "BUGCHECK 0x0000007F \\(0x8,");
}

// Traps other than access faults reach the frames with the kernel's codes:
// a divide error, an invalid opcode, a breakpoint (reported at the int3, as
// the kernel reports it). Unhandled, each is the bug check that names it.
TEST_F(SehTest, EveryTrapInImageCodeHasTheKernelsExceptionCode) {
    // Trap is a plain function pointer, so the same routine can serve as the body of a frame and
    // be run with no frame around it.
    struct Case {
        const char* What;
        void (*Trap)();
        uint32_t Code;
        const char* Bugcheck;
    };
    const Case cases[] = {
        {"divide error", [] { ImageDivide(0); }, 0xC0000094, "BUGCHECK 0x0000001E \\(0xc0000094, "},
        {"invalid opcode", [] { ImageInvalidOpcode(); }, 0xC000001D,
         "BUGCHECK 0x0000001E \\(0xc000001d, "},
        {"breakpoint", [] { ImageBreakpoint(); }, 0x80000003,
         "BUGCHECK 0x0000001E \\(0x80000003, "},
    };
    // The range is needed for the death test in the loop, where the trap runs with no image frame
    // on the thread: only a registered range lets such a fault reach the dispatcher.
    sim::seh::AddImageRange(ImageCodeBegin(), ImageCodeEnd(), "QuorvelSehTest.sys");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Seen seen;
        uint32_t address = 0;
        uint32_t resumeAt = 0;
        ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
            seen = Observe(pointers);
            address = RecordOf(pointers).ExceptionAddress;
            resumeAt = ContextOf(pointers).Eip;
            return sim::seh::kExecuteHandler;
        });
        frame.Body = c.Trap;
        EXPECT_EQ(RunImage(frame), kExcept0);
        EXPECT_EQ(seen.Code, c.Code);
        EXPECT_EQ(seen.Flags, 0u);
        EXPECT_FALSE(seen.InFaultHandler);
        EXPECT_GE(address, ImageCodeBegin());
        EXPECT_LT(address, ImageCodeEnd());
        // Eip must name the trapping instruction itself. For a breakpoint the processor reports
        // the address after the one-byte int3, so the saved value has to be moved back by one.
        EXPECT_EQ(resumeAt, address);
        if (c.Code == 0x80000003) EXPECT_EQ(address, ImageBreakpointAddress());
        EXPECT_DEATH(sim::test::RunAsDriverRoutine("image routine", c.Trap), c.Bugcheck);
    }
    // Undone at the end so that faults in image code are again treated as the host's own when no
    // frame is present.
    sim::seh::RemoveImageRange(ImageCodeBegin(), ImageCodeEnd());
}

// Driver code that recurses past its stack: the handler runs on its own
// stack and reports the kernel's double fault.
TEST_F(SehTest, AStackOverflowInImageCodeIsADoubleFault) {
    EXPECT_DEATH(
        {
            ImageFrame frame = ImageFrame::Except(
                [](const ExceptionPointers&) { return sim::seh::kExecuteHandler; });
            frame.Body = [] { ImageRecurse(); };
            std::thread([&] { RunImage(frame); }).join();
        },
        "BUGCHECK 0x0000007F \\(0x8, 0x0, 0x0, 0x0\\)");
}

// A filter that faults is a nested exception: the dispatcher's own frame
// around the filter's call sends the new exception to the frames up to the
// one whose filter faulted, flagged as nested; that frame's filter sees it
// and may handle it.
TEST_F(SehTest, AFilterThatFaultsOnceHandlesItsOwnFaultAsNested) {
    BadPage page;
    int calls = 0;
    std::vector<Seen> seen;
    ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
        seen.push_back(Observe(pointers));
        // Only the first call faults, at an offset of 8 from the body's own fault. The address in
        // the second record then proves that it describes the filter's fault and not the first one
        // again.
        if (++calls == 1) ImageLoad(page.Address() + 8);
        return sim::seh::kExecuteHandler;
    });
    frame.Body = [&] { ImageLoad(page.Address()); };
    EXPECT_EQ(RunImage(frame), kExcept0);
    // Exactly two calls are expected: one for the body's fault, without the nested flag, and one
    // for the filter's own, with it. The second call accepts, which ends both exceptions.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Code, kAccessViolation);
    EXPECT_EQ(seen[0].Flags & sim::seh::kNestedCall, 0u);
    EXPECT_EQ(seen[1].Code, kAccessViolation);
    EXPECT_EQ(seen[1].Information[1],
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page.Address() + 8)));
    EXPECT_NE(seen[1].Flags & sim::seh::kNestedCall, 0u) << seen[1].Flags;
}

// A registration that is not on the thread's stack is never called.
TEST_F(SehTest, ARegistrationOffTheStackBugchecks) {
    EXPECT_DEATH(
        {
            static sim::seh::Registration offTheStack;
            sim::test::RunAsDriverRoutine("routine", [] {
                // The entry is well formed apart from its place: it ends the chain properly and
                // its handler is a real function. Static storage is what puts it outside the
                // stack, and it also lets the lambda use it without a capture.
                offTheStack.Next = sim::seh::kEndOfList;
                offTheStack.Handler =
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ExitingHandler));
                const uint32_t address =
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&offTheStack));
                // Storing into fs:[0] makes the entry the head of the thread's chain. The memory
                // clobber makes the compiler finish the writes to Next and Handler first, as it
                // cannot see that the assembly publishes them.
                __asm__ volatile("movl %0, %%fs:0" : : "r"(address) : "memory");
                ExRaiseStatus(static_cast<NTSTATUS>(kRaised));
            });
        },
        "BUGCHECK 0x0000001E \\(0xe0000042");
}

TEST_F(SehTest, AHandlerUnderASpinLockTakenInTheDriverStops) {
    EXPECT_DEATH(
        {
            BadPage page;
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            ImageFrame frame = ImageFrame::Except(
                [](const ExceptionPointers&) { return sim::seh::kExecuteHandler; });
            frame.Body = [&] {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                // The fault comes while the lock is held, and handling it would leave the body
                // without releasing the lock. The simulator stops with a message, although the
                // filter is willing to handle the exception.
                Cause(Cause::ReadFault, page);
            };
            RunImage(frame);
        },
        "exception while holding a spin lock");
}

TEST_F(SehTest, ARoutineThatLeavesARegistrationLinkedStops) {
    EXPECT_DEATH(
        {
            static sim::seh::Registration stale;
            sim::test::RunAsDriverRoutine("leaky routine", [] {
                // Linking to the present head keeps the chain intact, so the one thing wrong on
                // return is that the entry is still there.
                stale.Next = sim::seh::ExceptionListHead();
                stale.Handler = static_cast<uint32_t>(
                    reinterpret_cast<uintptr_t>(sim::seh::ExceptHandler3Address()));
                const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stale));
                __asm__ volatile("movl %0, %%fs:0" : : "r"(address) : "memory");
            });
        },
        "returned to the kernel with its exception registrations linked");
}

// A fault in image code itself reaches the dispatcher even with no image
// frame on the thread: the guard takes it, or the bugcheck names the image.
TEST_F(SehTest, AFaultInImageCodeIsDispatchedAndNamesTheImage) {
    BadPage page;
    sim::seh::AddImageRange(ImageCodeBegin(), ImageCodeEnd(), "QuorvelSehTest.sys");
    volatile NTSTATUS caught = STATUS_SUCCESS;
    // No ImageFrame is used here, so the registered range alone makes the fault an exception that
    // the guard can catch.
    sim::test::RunAsDriverRoutine("compiled-in routine", [&] {
        GUARD_TRY(Guard)
        ImageLoad(page.Address());
        GUARD_EXCEPT(Guard, Code)
        caught = Code;
        GUARD_END(Guard)
    });
    EXPECT_EQ(static_cast<uint32_t>(caught), kAccessViolation);
    // Without a guard the same load goes unhandled. The report gives the fault as an offset from
    // the registered image's name, since the raw address alone would not say which driver it was
    // in.
    EXPECT_DEATH(sim::test::RunAsDriverRoutine("image routine", [&] { ImageLoad(page.Address()); }),
                 "unhandled exception 0xC0000005 at QuorvelSehTest.sys\\+0x[0-9a-f]+\n"
                 "BUGCHECK 0x0000001E \\(0xc0000005, 0x[0-9a-f]+, 0x0, 0x[0-9a-f]+\\)");
    sim::seh::RemoveImageRange(ImageCodeBegin(), ImageCodeEnd());
    // Removed, the same fault with no frame is a crash of the host, as before.
    EXPECT_EXIT(sim::test::RunAsDriverRoutine("host routine", [&] { ImageLoad(page.Address()); }),
                ::testing::KilledBySignal(SIGSEGV), "");
}

// What a frame run on another thread reports.
struct Outcome {
    // The fields are filled on the other thread and compared on the test thread once the work
    // there is done. The -1 remains if the frame never ran.
    int Result = -1;
    uint32_t Code = 0;
    std::thread::id Thread;
};

// Calls the frame directly, because its callers are already being run by the simulator as driver
// routines. The outcome has to outlive the call, since both the filter and the code after the
// frame write to it.
void RunFaultingFrame(Outcome* outcome) {
    BadPage page;
    ImageFrame frame = ImageFrame::Except([&](const ExceptionPointers& pointers) {
        outcome->Code = RecordOf(pointers).ExceptionCode;
        return sim::seh::kExecuteHandler;
    });
    frame.Body = [&] { Cause(Cause::ReadFault, page); };
    outcome->Result = frame.Call();
    outcome->Thread = std::this_thread::get_id();
}

VOID NTAPI FaultingDpc(PKDPC, PVOID context, PVOID, PVOID) {
    RunFaultingFrame(static_cast<Outcome*>(context));
}

TEST_F(SehTest, AFaultOnTheDpcThreadIsCaughtThere) {
    Outcome outcome;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, FaultingDpc, &outcome);
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = 0;  // long past: expires at once
    KeSetTimerEx(&timer, due, 0, &dpc);
    // The wait comes before the checks because the DPC writes to outcome, and it also keeps the
    // local dpc, timer and outcome alive until the DPC has finished with them.
    sim::WaitForDpcs();
    EXPECT_EQ(outcome.Result, kExcept0);
    EXPECT_EQ(outcome.Code, kAccessViolation);
    // Shows that the fault really was handled on another thread, with a registration chain of its
    // own.
    EXPECT_NE(outcome.Thread, std::this_thread::get_id());
}

// A dispatch routine gets only the device and the request, with no context pointer, so its outcome
// goes through a global.
Outcome g_dispatchOutcome;

// The request is completed as usual after the fault was caught, so STATUS_SUCCESS at the client
// shows that the routine carried on past its exception. The IRP must not be touched after
// IoCompleteRequest, hence the constant in the return.
NTSTATUS NTAPI FaultingDeviceControl(PDEVICE_OBJECT, PIRP Irp) {
    RunFaultingFrame(&g_dispatchOutcome);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(SehTest, AFaultInADispatchRoutineOnAClientThreadIsCaughtThere) {
    sim::Driver* driver = LoadEcho();
    ASSERT_NE(driver, nullptr);
    // Only device control is replaced, and only after loading, so opening and closing the handle
    // still go through the driver's own routines.
    EchoDevice->DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FaultingDeviceControl;
    g_dispatchOutcome = Outcome{};
    // Starts as a failure, so the check below passes only if the request really came back
    // successful.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::thread client([&] {
        HANDLE handle = OpenEcho();
        ULONG_PTR information = 0;
        status = sim::ClientDeviceIoControl(handle, IOCTL_ECHO_ANY, nullptr, 0, nullptr, 0,
                                            &information);
        sim::ClientClose(handle);
    });
    // The id has to be read before the join, because a joined thread object no longer reports the
    // id of the thread it ran.
    const std::thread::id clientId = client.get_id();
    client.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(g_dispatchOutcome.Result, kExcept0);
    EXPECT_EQ(g_dispatchOutcome.Code, kAccessViolation);
    // The routine must have run on the client's own thread, as a driver's dispatch routine does
    // for the caller's request, and not on a worker thread.
    EXPECT_EQ(g_dispatchOutcome.Thread, clientId);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

}  // namespace
}  // namespace quorvel::simtest
