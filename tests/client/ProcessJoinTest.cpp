// The process join: which process instance each event belongs to, by time,
// through id reuse, late registry records, processes that ran before the
// capture and processes whose start was never seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/ProcessJoin.h"

namespace quorvel::client {
namespace {

TimeStamp At(int second, int ms = 0) {
    return TimeStamp{2026, 3, 1, 13, 0, static_cast<int16_t>(second), static_cast<int16_t>(ms), 0};
}

enum class Kind { Registry, Close, Start, Exit };

struct Step {
    Kind What;
    uint32_t Pid;
    int Second;
    int Ms;
    const char16_t* Image;  // start and exit records: the record's path
    uint32_t Parent;
    // What the join must make of it: the image (nullptr: unknown) and the
    // instance, by a label: steps with one label share a key, steps with
    // different labels never do.
    const char* WantImage;
    const char* Instance;
};

constexpr const char16_t* kNotepadImage = u"\\Device\\HarddiskVolume2\\Windows\\notepad.exe";
constexpr const char16_t* kCalc = u"\\Device\\HarddiskVolume2\\Windows\\calc.exe";
constexpr const char16_t* kShell = u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe";
constexpr const char* kNotepad8 = "\\Device\\HarddiskVolume2\\Windows\\notepad.exe";
constexpr const char* kCalc8 = "\\Device\\HarddiskVolume2\\Windows\\calc.exe";
constexpr const char* kShell8 = "\\Device\\HarddiskVolume2\\Windows\\explorer.exe";

Event Make(const Step& s) {
    Event e;
    e.RecordTime = At(s.Second, s.Ms);
    e.ProcessId = s.Pid;
    if (s.What == Kind::Registry || s.What == Kind::Close) {
        e.Source = EventSource::Registry;
        e.Operation = s.What == Kind::Close ? "RegNtPreKeyHandleClose" : "RegNtPreSetValueKey";
        return e;
    }
    e.Source = EventSource::Process;
    e.Create = s.What == Kind::Start ? 1 : 0;
    e.ParentId = s.Parent;
    e.RawPath = s.Image ? s.Image : u"";
    for (char16_t c : e.RawPath) e.Path.push_back(static_cast<char>(c));
    return e;
}

struct Case {
    const char* Name;
    std::vector<ListedProcess> Listed;
    std::vector<Step> Steps;  // in the order the client receives them
};

std::vector<Case> Cases() {
    return {
        {"an id reused never mixes two programs, whatever order the records come in",
         {{800, 4, kShell, At(0)}},
         {
             {Kind::Start, 1000, 10, 0, kNotepadImage, 800, kNotepad8, "notepad"},
             {Kind::Exit, 1000, 11, 0, kNotepadImage, 800, kNotepad8, "notepad"},
             {Kind::Start, 1000, 12, 0, kCalc, 800, kCalc8, "calc"},
             // Registry records of notepad's last second come after all that.
             {Kind::Registry, 1000, 10, 500, nullptr, 0, kNotepad8, "notepad"},
             {Kind::Registry, 1000, 11, 0, nullptr, 0, kNotepad8, "notepad"},
             {Kind::Registry, 1000, 12, 0, nullptr, 0, kCalc8, "calc"},
             {Kind::Registry, 1000, 12, 300, nullptr, 0, kCalc8, "calc"},
             // Between notepad's exit and calc's start the id named a
             // process the client never saw start: neither program.
             {Kind::Registry, 1000, 11, 500, nullptr, 0, nullptr, "between"},
             {Kind::Registry, 1000, 11, 700, nullptr, 0, nullptr, "between"},
         }},
        {"processes running before the capture come from the list",
         {{800, 4, kShell, At(0)}, {4, 0, u"", At(0)}},
         {
             {Kind::Registry, 800, 5, 0, nullptr, 0, kShell8, "shell"},
             {Kind::Registry, 4, 5, 0, nullptr, 0, "System", "system"},
             // Stamped before the listed process was created: another one.
             {Kind::Registry, 800, -1, 0, nullptr, 0, nullptr, "earlier"},
             {Kind::Exit, 800, 9, 0, kShell, 4, kShell8, "shell"},
             {Kind::Registry, 800, 9, 1, nullptr, 0, nullptr, "after"},
         }},
        {"unknown only when neither the records nor the list know",
         {},
         {
             {Kind::Registry, 2000, 5, 0, nullptr, 0, nullptr, "unseen"},
             {Kind::Registry, 4, 5, 0, nullptr, 0, "System", "system"},
             // Its exit names the image; the events before it stay one instance.
             {Kind::Exit, 2000, 6, 0, kCalc, 4, kCalc8, "unseen"},
             {Kind::Registry, 2000, 5, 900, nullptr, 0, kCalc8, "unseen"},
             {Kind::Registry, 2000, 7, 0, nullptr, 0, nullptr, "next"},
         }},
        {"a listed process whose start record also comes is one process",
         {{1200, 800, kNotepadImage, At(3, 990)}},
         {
             {Kind::Registry, 1200, 4, 500, nullptr, 0, kNotepad8, "listed"},
             {Kind::Start, 1200, 4, 0, kNotepadImage, 800, kNotepad8, "listed"},
             {Kind::Exit, 1200, 8, 0, kNotepadImage, 800, kNotepad8, "listed"},
             {Kind::Start, 1200, 20, 0, kCalc, 800, kCalc8, "later"},
         }},
        {"a key close just after the exit is the process's handle rundown",
         {},
         {
             {Kind::Start, 1400, 10, 0, kNotepadImage, 0, kNotepad8, "notepad"},
             {Kind::Exit, 1400, 11, 0, kNotepadImage, 0, kNotepad8, "notepad"},
             // The kernel closes the handles it left open after the exit.
             {Kind::Close, 1400, 11, 200, nullptr, 0, kNotepad8, "notepad"},
             {Kind::Close, 1400, 13, 0, nullptr, 0, kNotepad8, "notepad"},
             // Later, or anything but a close: a process never seen starting.
             {Kind::Close, 1400, 13, 500, nullptr, 0, nullptr, "after"},
             {Kind::Registry, 1400, 13, 600, nullptr, 0, nullptr, "after"},
         }},
        {"two starts of one id in one millisecond get two keys",
         {},
         {
             {Kind::Start, 1300, 2, 0, kNotepadImage, 0, kNotepad8, "first"},
             {Kind::Exit, 1300, 2, 0, kNotepadImage, 0, kNotepad8, "first"},
             {Kind::Start, 1300, 2, 0, kCalc, 0, kCalc8, "second"},
             {Kind::Registry, 1300, 2, 0, nullptr, 0, kCalc8, "second"},
         }},
    };
}

TEST(ProcessJoin, EachEventFindsItsProcessInstance) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        ProcessJoin join;
        join.AddListed(c.Listed);
        std::map<std::string, std::string> keyOf;  // label -> key
        for (size_t i = 0; i < c.Steps.size(); ++i) {
            const Step& s = c.Steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            Event e = Make(s);
            join.Annotate(e);
            if (s.WantImage) {
                ASSERT_TRUE(e.Image.has_value());
                EXPECT_EQ(*e.Image, s.WantImage);
            } else {
                EXPECT_FALSE(e.Image.has_value()) << *e.Image;
            }
            EXPECT_EQ(e.ProcessKey.rfind(std::to_string(s.Pid) + ":", 0), 0u) << e.ProcessKey;
            auto [it, fresh] = keyOf.emplace(s.Instance, e.ProcessKey);
            EXPECT_EQ(it->second, e.ProcessKey) << "instance " << s.Instance;
            if (fresh) {
                for (const auto& [label, key] : keyOf) {
                    if (label != s.Instance) {
                        EXPECT_NE(key, e.ProcessKey) << label;
                    }
                }
            }
        }
    }
}

// A start's parent is the parent instance at the child's start: the child's
// exit names it even after the parent's id went to another program.
TEST(ProcessJoin, ParentIsTheInstanceThatStartedTheChild) {
    ProcessJoin join;
    join.AddListed({{500, 4, kShell, At(0)}});
    Event start = Make({Kind::Start, 1400, 1, 0, kNotepadImage, 500, nullptr, ""});
    join.Annotate(start);
    ASSERT_TRUE(start.ParentImage.has_value());
    EXPECT_EQ(*start.ParentImage, kShell8);
    EXPECT_EQ(start.ParentKey, "500:2026-03-01T13:00:00.000");
    EXPECT_EQ(start.ProcessKey, "1400:2026-03-01T13:00:01.000");

    Event shellExit = Make({Kind::Exit, 500, 2, 0, kShell, 4, nullptr, ""});
    join.Annotate(shellExit);
    Event reuse = Make({Kind::Start, 500, 3, 0, kCalc, 4, nullptr, ""});
    join.Annotate(reuse);
    Event childExit = Make({Kind::Exit, 1400, 4, 0, kNotepadImage, 500, nullptr, ""});
    join.Annotate(childExit);
    ASSERT_TRUE(childExit.ParentImage.has_value());
    EXPECT_EQ(*childExit.ParentImage, kShell8);
    EXPECT_EQ(childExit.ParentKey, start.ParentKey);

    // A child whose start was never seen: its parent id may have been taken
    // over since, so only a listed parent is named.
    Event orphanExit = Make({Kind::Exit, 1500, 5, 0, kNotepadImage, 500, nullptr, ""});
    join.Annotate(orphanExit);
    EXPECT_FALSE(orphanExit.ParentImage.has_value());
    EXPECT_FALSE(orphanExit.ParentKey.has_value());

    // A listed child names its listed parent only when the parent is older.
    ProcessJoin listed;
    listed.AddListed(
        {{600, 4, kShell, At(5)}, {700, 600, kNotepadImage, At(2)}, {710, 600, kCalc, At(6)}});
    std::map<uint32_t, std::optional<std::string>> parentOf;
    for (const ProcessInstance* p : listed.Instances()) parentOf[p->ProcessId] = p->ParentKey;
    EXPECT_FALSE(parentOf[700].has_value());
    EXPECT_EQ(parentOf[710], "600:2026-03-01T13:00:05.000");
}

// A time ms milliseconds after 13:00:00.
TimeStamp AtMs(int64_t ms) {
    const int64_t s = ms / 1000;
    return TimeStamp{2026,
                     3,
                     1,
                     static_cast<int16_t>(13 + s / 3600),
                     static_cast<int16_t>(s / 60 % 60),
                     static_cast<int16_t>(s % 60),
                     static_cast<int16_t>(ms % 1000),
                     0};
}

Event Record(Kind what, uint32_t pid, int64_t ms, uint32_t parent = 800) {
    Event e = Make({what, pid, 0, 0, kNotepadImage, parent, nullptr, ""});
    e.RecordTime = AtMs(ms);
    return e;
}

// A long run holds the processes that may still act, not every one it saw:
// 10^5 short-lived children of a running shell, ids reused, each with a
// registry record, ten milliseconds apart.
TEST(ProcessJoin, ForgetsEndedProcessesPastTheWindow) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept for the tree" : "forgotten");
        ProcessJoin join;
        join.KeepForgotten(keep);
        join.AddListed({{800, 4, kShell, At(0)}});
        constexpr int kStarts = 100'000;
        size_t peak = 0;
        for (int i = 0; i < kStarts; ++i) {
            const uint32_t pid = 1000 + 4 * static_cast<uint32_t>(i % 4096);
            const int64_t ms = 1000 + int64_t{i} * 10;
            for (Event e : {Record(Kind::Start, pid, ms), Record(Kind::Registry, pid, ms + 1),
                            Record(Kind::Exit, pid, ms + 2)}) {
                join.Annotate(e);
                ASSERT_EQ(e.ProcessKey, std::to_string(pid) + ":" + KeyTime(AtMs(ms)));
            }
            peak = std::max(peak, join.Retained());
        }
        // The window's worth of processes at one every 10 ms, and the shell.
        EXPECT_LE(peak, static_cast<size_t>(kForgetAfterMs / 10 + 50));
        const ProcessCounts n = join.Counts();
        EXPECT_EQ(n.Listed, 1u);
        EXPECT_EQ(n.Started, static_cast<uint64_t>(kStarts));
        EXPECT_EQ(n.Ended, static_cast<uint64_t>(kStarts));
        EXPECT_EQ(join.Instances().size(), keep ? kStarts + 1u : join.Retained());
    }
}

// Inside the window a late record still finds its ended process; a parent
// outlived by its child stays until the child is forgotten.
TEST(ProcessJoin, LateRecordsInsideTheWindowStillJoin) {
    ProcessJoin join;
    join.AddListed({{800, 4, kShell, At(0)}});
    const auto annotate = [&](Event e) {
        join.Annotate(e);
        return e;
    };
    annotate(Record(Kind::Start, 1000, 1000));        // parent, ends at once
    annotate(Record(Kind::Start, 1100, 1500, 1000));  // its child runs on
    annotate(Record(Kind::Exit, 1000, 2000));
    annotate(Record(Kind::Start, 1200, 3000));
    annotate(Record(Kind::Exit, 1200, 4000));
    // Both streams move on to just inside the window after 1200's exit.
    const int64_t edge = 4000 + 2000 + kForgetAfterMs - 2000;
    annotate(Record(Kind::Registry, 900, edge));
    annotate(Record(Kind::Start, 1300, edge));
    // The key closes of the handle rundown, and a record that came late.
    Event close = annotate(Record(Kind::Close, 1200, 5500));
    ASSERT_TRUE(close.Image.has_value());
    EXPECT_EQ(close.ProcessKey, "1200:" + KeyTime(AtMs(3000)));
    Event late = annotate(Record(Kind::Registry, 1200, 3500));
    EXPECT_EQ(late.ProcessKey, close.ProcessKey);
    // Far past every exit: the ended ones are forgotten, the running child
    // keeps its parent, whose image its exit still names.
    const auto holds = [&](uint32_t pid) {
        const auto all = join.Instances();
        return std::any_of(all.begin(), all.end(),
                           [&](const ProcessInstance* p) { return p->ProcessId == pid; });
    };
    annotate(Record(Kind::Registry, 900, edge + 60'000));
    EXPECT_TRUE(holds(1200));  // the process stream has not moved on yet
    annotate(Record(Kind::Start, 1400, edge + 60'000));
    EXPECT_FALSE(holds(1200));
    EXPECT_TRUE(holds(1000));
    Event childExit = annotate(Record(Kind::Exit, 1100, edge + 60'001, 1000));
    ASSERT_TRUE(childExit.ParentImage.has_value());
    EXPECT_EQ(*childExit.ParentImage, kNotepad8);
    EXPECT_EQ(childExit.ParentKey, "1000:" + KeyTime(AtMs(1000)));
    annotate(Record(Kind::Registry, 900, edge + 120'000));
    annotate(Record(Kind::Start, 1500, edge + 120'000));
    EXPECT_FALSE(holds(1000));
    // Left: the shell, the registry-only 900, and the running 1300, 1400, 1500.
    EXPECT_EQ(join.Retained(), 5u);
    EXPECT_EQ(join.Counts().Ended, 3u);
}

}  // namespace
}  // namespace quorvel::client
