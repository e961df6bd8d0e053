// Times with their offset end to end (run, and decode finding the offset
// from the polls' UTC times), --sort time, and the analysts' filters on the
// built-in workload and on captures made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "QuorvelProcess.h"
#include "base/CivilTime.h"
#include "client/RawCapture.h"
#include "client/RecordBytes.h"

namespace quorvel::tools::test {
namespace {

using client::test::ProcessBytes;
using client::test::RegistryBytes;

// Reads one text field of each event. An event without the field gives an empty string, so the
// result keeps one entry per event and two lists can be compared by position. A field that holds a
// number makes value() throw; pids are therefore read directly.
std::vector<std::string> Field(const std::vector<nlohmann::json>& events, const char* name) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value(name, ""));
    return out;
}

// A record's local time on 29 March 2026, the day Utc() uses as well. The casts are needed because
// a braced list refuses to narrow an int to int16_t.
client::TimeStamp Local(int hour, int minute, int second, int ms) {
    return client::TimeStamp{2026,
                             3,
                             29,
                             static_cast<int16_t>(hour),
                             static_cast<int16_t>(minute),
                             static_cast<int16_t>(second),
                             static_cast<int16_t>(ms),
                             0};
}

// The time of a poll in UTC ticks. It shares its date with Local(), so the offset decode should
// find can be read off as the difference between the two clocks.
int64_t Utc(int hour, int minute, int second, int ms) {
    return base::TicksFromCivil(2026, 3, 29, hour, minute, second, ms);
}

// What one poll brought: the kind of record, the UTC time of the poll and the raw bytes. Bytes may
// hold several records one behind the other, as Concat joins them.
struct Frame {
    client::FrameKind Kind;
    int64_t PollUtc;
    std::vector<uint8_t> Bytes;
};

// Writes the frames in the order given and returns the path for a decode command line. The stream
// closes when the function returns, so the file is complete before another process opens it.
std::string WriteCapture(const ScratchDir& dir, const std::string& name,
                         const std::vector<Frame>& frames) {
    const std::string path = dir.File(name);
    // Binary mode keeps bytes that look like line ends as they are.
    std::ofstream out(path, std::ios::binary);
    client::RawCaptureWriter writer(out);
    for (const Frame& f : frames) {
        writer.Write(f.Kind, f.PollUtc, 0, static_cast<uint32_t>(f.Bytes.size()), f.Bytes);
    }
    return path;
}

// A registry record with only its time and process set. Tests that care about order pass different
// pids to tell the records apart.
std::vector<uint8_t> Registry(const client::TimeStamp& t, uint32_t pid = 1234) {
    RegistryBytes r;
    r.Time = t;
    r.ProcessId = pid;
    r.NotifyClass = 14;  // a close: no data
    return r.Bytes();
}

std::vector<uint8_t> Process(const client::TimeStamp& t, uint32_t pid = 4242) {
    ProcessBytes p;
    p.Time = t;
    p.ProcessId = pid;
    return p.Bytes();
}

#if defined(QUORVEL_HAVE_RUN)

TEST(TimeAndFilter, DecodeFindsTheOffsetTheRunHad) {
    ScratchDir dir;
    // One path serves all rounds: each run writes its capture there, and the decode that follows
    // reads that one.
    const std::string capture = dir.File("run.raw");
    // Offsets with 45 and 30 minutes, both ends of the accepted range and zero, so that rounding
    // to whole hours or dropping the sign would show.
    for (const char* tz : {"+05:45", "-03:30", "+14:00", "-12:00", "UTC"}) {
        for (bool utc : {false, true}) {
            SCOPED_TRACE(std::string(tz) + (utc ? " --utc" : ""));
            std::vector<std::string> run{"run",   "--tz",      tz,     "--format",
                                         "jsonl", "--raw-out", capture};
            // No --tz is passed here. The offset has to come out of the capture alone.
            std::vector<std::string> decode{"decode", capture, "--format", "jsonl"};
            if (utc) {
                run.push_back("--utc");
                decode.push_back("--utc");
            }
            // The run goes first, because it writes the capture that decode reads.
            const Outcome live = RunQuorvel(run);
            ASSERT_EQ(live.Exit, 0) << live.Err;
            const Outcome decoded = RunQuorvel(decode);
            EXPECT_EQ(decoded.Exit, 0) << decoded.Err;
            // The capture has no list of the processes running before it,
            // so only the run can name their images: compare the times.
            EXPECT_EQ(Field(JsonLines(decoded.Out), "time"), Field(JsonLines(live.Out), "time"));
            const auto events = JsonLines(live.Out);
            ASSERT_FALSE(events.empty());
            // A zone of UTC is still a local time and is written +00:00; only --utc writes Z.
            const std::string suffix =
                utc ? "Z" : (std::string(tz) == "UTC" ? std::string("+00:00") : std::string(tz));
            for (const std::string& time : Field(events, "time")) {
                // Date, T and time with milliseconds take 23 characters, 10 + 1 + 12, and the
                // offset follows. The length is asserted first because substr(23) throws on a
                // shorter string.
                ASSERT_EQ(time.size(), 23 + suffix.size()) << time;
                EXPECT_EQ(time.substr(23), suffix);
            }
        }
    }
}

// A process record made while the client was away for half an hour reaches
// it only then, in a poll of its own: it must not pull the offset down.
TEST(TimeAndFilter, DecodeKeepsTheOffsetOfARecordThatWaitedOutAPause) {
    ScratchDir dir;
    // The process starts 60 s in, at 17:31:00 local time, but the client polls again only after
    // the resume at 1800 s, 12:30:00 UTC. Taken alone, that poll shows a difference of 5 h 1 min,
    // which lies nearer to +05:00 than to +05:30. The registry records before and after the pause
    // show the true offset.
    const std::string scenario =
        dir.Write("pause.scn",
                  "timezone +05:30\nat 1\nset 4 HKLM\\SOFTWARE\\Z v REG_DWORD 1\nat 2\npause\n"
                  "at 60\nstart 1000 4 \\Device\\HarddiskVolume2\\x.exe\nat 1800\nresume\n"
                  "at 1801\nset 4 HKLM\\SOFTWARE\\Z v REG_DWORD 2\n");
    const std::string capture = dir.File("pause.raw");
    const Outcome live =
        RunQuorvel({"run", "--scenario", scenario, "--format", "jsonl", "--raw-out", capture});
    ASSERT_EQ(live.Exit, 0) << live.Err;
    // The record in the middle keeps the minute in which it was made, 17:31, and not the one in
    // which it was fetched.
    EXPECT_EQ(
        Field(JsonLines(live.Out), "time"),
        (std::vector<std::string>{"2026-03-01T17:30:01.000+05:30", "2026-03-01T17:31:00.000+05:30",
                                  "2026-03-01T18:00:01.000+05:30"}));
    EXPECT_EQ(Field(JsonLines(RunQuorvel({"decode", capture, "--format", "jsonl"}).Out), "time"),
              Field(JsonLines(live.Out), "time"));
}

TEST(TimeAndFilter, SortedOutputIsTheSameEventsInTimeOrder) {
    const Outcome plain = RunQuorvel({"run", "--format", "jsonl"});
    const Outcome sorted = RunQuorvel({"run", "--format", "jsonl", "--sort", "time"});
    ASSERT_EQ(sorted.Exit, 0) << sorted.Err;
    std::vector<std::string> times = Field(JsonLines(plain.Out), "time");
    // Guards the test itself: if the plain output were in order already, the check on the sorted
    // one would prove nothing.
    EXPECT_FALSE(std::is_sorted(times.begin(), times.end()));  // registry records come late
    // Times of one run have the same width and the same offset, so comparing them as text compares
    // them as times.
    EXPECT_TRUE(std::ranges::is_sorted(Field(JsonLines(sorted.Out), "time")));
    // Whole lines are compared after sorting both lists, so an event lost, doubled or altered by
    // --sort shows up while the order plays no part.
    std::vector<std::string> a = Lines(plain.Out), b = Lines(sorted.Out);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_NE(sorted.Err.find(" shown; sorted by time, 0 out of order"), std::string::npos)
        << sorted.Err;
}

// The built-in workload's user, whose hive HKCU is.
constexpr const char* kUser = "S-1-5-21-3623811015-3361044348-30300820-1013";

TEST(TimeAndFilter, FiltersTakeEitherFormAndShowTheTypedOne) {
    const std::string notepad =
        std::string("\\REGISTRY\\USER\\") + kUser + "\\Software\\Microsoft\\Notepad";
    const Outcome kernel = RunQuorvel({"run", "--format", "jsonl", "--path-prefix", notepad});
    ASSERT_EQ(kernel.Exit, 0) << kernel.Err;
    const auto events = JsonLines(kernel.Out);
    // An empty result would pass the loop below without checking anything.
    ASSERT_GE(events.size(), 4u);
    for (const auto& e : events) {
        // rfind with position 0 tries the start of the string only, so a result of 0 means that
        // the path begins with this text.
        EXPECT_EQ(e["display_path"].get<std::string>().rfind(
                      std::string("HKU\\") + kUser + "\\Software\\Microsoft\\Notepad", 0),
                  0u)
            << e.dump();
    }
    // The first form is in lower case and relies on the run knowing its user; the second names the
    // hive in full. Both must give the very same output as the kernel path, so letter case does
    // not count in a prefix.
    for (const std::string& typed :
         {std::string("HKCU\\software\\microsoft\\notepad"),
          std::string("HKEY_USERS\\") + kUser + "\\Software\\Microsoft\\Notepad"}) {
        SCOPED_TRACE(typed);
        const Outcome o = RunQuorvel({"run", "--format", "jsonl", "--path-prefix", typed});
        EXPECT_EQ(o.Out, kernel.Out);
        EXPECT_EQ(o.Err.find("can never match"), std::string::npos) << o.Err;
    }

    // Images and process paths by drive letter or device.
    const Outcome byDrive =
        RunQuorvel({"run", "--format", "jsonl", "--path-prefix", "c:\\windows\\explorer.exe"});
    const Outcome byDevice = RunQuorvel({"run", "--format", "jsonl", "--path-prefix",
                                         "\\Device\\HarddiskVolume2\\Windows\\explorer.exe"});
    // The name is given without its extension. --op leaves the registry operations out, because
    // their path is a key and a prefix naming the executable does not select them; without it the
    // outputs could not be equal.
    const Outcome byImage = RunQuorvel(
        {"run", "--format", "jsonl", "--image", "Explorer", "--op", "ProcessStart,ProcessExit"});
    // Three empty outputs would be equal too, so one of them must hold something.
    ASSERT_FALSE(byDrive.Out.empty());
    EXPECT_EQ(byDevice.Out, byDrive.Out);
    EXPECT_EQ(byImage.Out, byDrive.Out);
    for (const auto& e : JsonLines(byDrive.Out)) {
        EXPECT_EQ(e["display_path"], "C:\\Windows\\explorer.exe");
    }
}

TEST(TimeAndFilter, ExclusionsRegexAndTheTimeWindowNarrowTheRun) {
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        // The filter's rule written again as a test on a finished event. It is applied to an
        // unfiltered run to get the events expected.
        std::function<bool(const nlohmann::json&)> Shown;
    };
    // This helper and the next are captured by reference in the cases, so they have to be declared
    // before the table and outlive it.
    const auto path = [](const nlohmann::json& e) { return e["display_path"].get<std::string>(); };
    const auto time = [](const nlohmann::json& e) { return e["time"].get<std::string>(); };
    // An option given twice adds to the first, as --exclude-op does. Text and patterns match
    // without regard to case: hklm in the pattern finds HKLM. Times without an offset are read in
    // the run's own zone, +01:00.
    const Case cases[] = {
        {"exclude pids",
         {"--exclude-pid", "4012,3188"},
         [](const auto& e) { return e["pid"] != 4012 && e["pid"] != 3188; }},
        {"exclude ops",
         {"--exclude-op", "CloseKey", "--exclude-op", "ProcessExit"},
         [](const auto& e) {
             return e["operation"] != "RegNtPreKeyHandleClose" && e["operation"] != "ProcessExit";
         }},
        {"path contains",
         {"--path-contains", "currentversion\\run"},
         [&](const auto& e) { return path(e).find("CurrentVersion\\Run") != std::string::npos; }},
        {"exclude path prefix",
         {"--exclude-path-prefix", "HKU"},
         [&](const auto& e) { return path(e).rfind("HKU\\", 0) != 0; }},
        {"path regex",
         {"--path-regex", R"(^hklm\\software\\sample\\.*\\Staging$)"},
         [&](const auto& e) { return path(e) == "HKLM\\SOFTWARE\\Sample\\Update\\Staging"; }},
        {"exclude path regex",
         {"--exclude-path-regex", R"(\.exe$)"},
         [](const auto& e) { return e["source"] == "registry"; }},
        {"local window",
         {"--since", "2026-03-01T13:00:20", "--until", "2026-03-01T13:00:53.2"},
         [&](const auto& e) {
             // The window holds its start and not its end, and text comparison agrees. An event at
             // 13:00:20.000 is longer than the bound it begins with and so compares greater, which
             // lets it in; one at 13:00:53.200 compares greater than 13:00:53.2 and stays out.
             return time(e) >= "2026-03-01T13:00:20" && time(e) < "2026-03-01T13:00:53.2";
         }},
        {"UTC window",
         {"--since", "2026-03-01T12:00:16.5Z", "--until", "2026-03-01T13:00:25+01:00"},
         [&](const auto& e) {
             // The bounds are turned into the run's local time by hand: 12:00:16.5Z is 13:00:16.5
             // at +01:00. The end already carries that offset.
             return time(e) >= "2026-03-01T13:00:16.5" && time(e) < "2026-03-01T13:00:25";
         }},
    };
    // One unfiltered run serves as the reference for all cases. That works because the built-in
    // workload plays the same each time.
    const auto all = JsonLines(RunQuorvel({"run", "--format", "jsonl"}).Out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args{"run", "--format", "jsonl"};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        const Outcome o = RunQuorvel(args);
        ASSERT_EQ(o.Exit, 0) << o.Err;
        std::vector<std::string> expected;
        for (const auto& e : all) {
            if (c.Shown(e)) expected.push_back(e.dump());
        }
        std::vector<std::string> shown;
        for (const auto& e : JsonLines(o.Out)) shown.push_back(e.dump());
        EXPECT_FALSE(shown.empty());
        // Together with the check above: a filter that shows nothing or hides nothing would make
        // the comparison below say little.
        EXPECT_LT(shown.size(), all.size());
        // The lists are compared in order, so a filter may drop events but not move them.
        EXPECT_EQ(shown, expected);
    }
}

TEST(TimeAndFilter, AFilterThatCanNeverMatchIsAWarning) {
    ScratchDir dir;
    const std::string capture = dir.File("run.raw");
    ASSERT_EQ(RunQuorvel({"run", "--format", "jsonl", "--raw-out", capture}).Exit, 0);
    struct Case {
        std::vector<std::string> Args;
        const char* Says;
        // An inclusion that matches nothing leaves no output, but an exclusion that matches
        // nothing hides nothing, so the --exclude-image case still prints events.
        bool Empty;  // nothing can be shown
    };
    const Case cases[] = {
        // A capture does not say whose machine it was.
        {{"decode", capture, "--path-prefix", "HKCU\\Software"},
         "quorvel decode: warning: --path-prefix HKCU\\Software can never match: HKCU is the "
         "current user's hive, and the user is unknown",
         true},
        {{"run", "--path-prefix", "Software\\Microsoft"},
         "quorvel run: warning: --path-prefix Software\\Microsoft can never match: the path names "
         "no root",
         true},
        {{"run", "--exclude-image", "Tools\\x.exe"},
         "quorvel run: warning: --exclude-image Tools\\x.exe can never match: the path names no "
         "root",
         false},
        {{"run", "--since", "2026-03-01T13:00:30", "--until", "2026-03-01T13:00:10"},
         "can never match: the window is empty",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        std::vector<std::string> args = c.Args;
        args.insert(args.end(), {"--format", "jsonl"});
        const Outcome o = RunQuorvel(args);
        // A filter that cannot match is only a warning; the exit code stays 0.
        EXPECT_EQ(o.Exit, 0) << o.Err;
        EXPECT_NE(o.Err.find(c.Says), std::string::npos) << o.Err;
        EXPECT_EQ(o.Out.empty(), c.Empty);
    }
}

#endif  // QUORVEL_HAVE_RUN

// A capture across the change to daylight saving at 01:00 UTC (+01:00 to
// +02:00): decode finds each poll's offset from its UTC time, and a record
// of the first poll after the change that was made before it keeps the old
// offset.
TEST(TimeAndFilter, DecodeAcrossADaylightSavingChange) {
    ScratchDir dir;
    // The first poll lies 59 min 59.9 s behind its record's local time, which gives +01:00. The
    // second holds two records, 59 min 59.4 s and 1 h 59 min 59.7 s ahead of it, so they need
    // +01:00 and +02:00 within one buffer. The third is at +02:00 throughout.
    const std::string capture = WriteCapture(
        dir, "dst.raw",
        {{client::FrameKind::Process, Utc(0, 59, 58, 0), Process(Local(1, 59, 57, 900))},
         {client::FrameKind::Registry, Utc(1, 0, 0, 500),
          client::test::Concat({Registry(Local(1, 59, 59, 900)), Registry(Local(3, 0, 0, 200))})},
         {client::FrameKind::Process, Utc(1, 0, 2, 0), Process(Local(3, 0, 1, 900))}});
    // Both lists name the same four instants. The local ones jump from 01:59:59.900 to
    // 03:00:00.200, while in UTC the two are 0.3 s apart.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"local",
         {"2026-03-29T01:59:57.900+01:00", "2026-03-29T01:59:59.900+01:00",
          "2026-03-29T03:00:00.200+02:00", "2026-03-29T03:00:01.900+02:00"}},
        {"--utc",
         {"2026-03-29T00:59:57.900Z", "2026-03-29T00:59:59.900Z", "2026-03-29T01:00:00.200Z",
          "2026-03-29T01:00:01.900Z"}},
    };
    for (const auto& [name, times] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> args{"decode", capture, "--format", "jsonl"};
        // The name of the case is also the switch: only the second one passes the option on.
        if (std::string(name) == "--utc") args.push_back("--utc");
        const Outcome o = RunQuorvel(args);
        EXPECT_EQ(o.Exit, 0) << o.Err;
        EXPECT_EQ(Field(JsonLines(o.Out), "time"), times);
    }
}

// A registry poll that brings a record older than the window behind events
// already written: it is written on arrival and counted; the rest in order.
TEST(TimeAndFilter, ALateRecordIsWrittenOnArrivalAndCounted) {
    ScratchDir dir;
    // Poll and record times agree to within seconds, so the offset is +00:00. The registry poll
    // brings 12:00:09, 12:00:19 and 12:00:18, the first of them older than the process event at
    // 12:00:10.
    const std::string capture = WriteCapture(
        dir, "late.raw",
        {{client::FrameKind::Process, Utc(12, 0, 10, 100), Process(Local(12, 0, 10, 0), 8)},
         {client::FrameKind::Registry, Utc(12, 0, 20, 0),
          client::test::Concat({Registry(Local(12, 0, 9, 0), 4), Registry(Local(12, 0, 19, 0), 12),
                                Registry(Local(12, 0, 18, 0), 16)})}});
    const Outcome plain = RunQuorvel({"decode", capture, "--format", "jsonl"});
    // Without --sort the events keep the order of the capture, both between polls and within one.
    EXPECT_EQ(Field(JsonLines(plain.Out), "time"),
              (std::vector<std::string>{
                  "2026-03-29T12:00:10.000+00:00", "2026-03-29T12:00:09.000+00:00",
                  "2026-03-29T12:00:19.000+00:00", "2026-03-29T12:00:18.000+00:00"}));
    const Outcome sorted = RunQuorvel({"decode", capture, "--format", "jsonl", "--sort", "time"});
    EXPECT_EQ(sorted.Exit, 0) << sorted.Err;
    std::vector<uint32_t> pids;
    for (const auto& e : JsonLines(sorted.Out)) pids.push_back(e["pid"]);
    // Pid 8 is already written when pid 4, a second older, arrives, so pid 4 follows it and is the
    // one counted as out of order. The other two are still held and change places: 16 at 12:00:18
    // comes before 12 at 12:00:19.
    EXPECT_EQ(pids, (std::vector<uint32_t>{8, 4, 16, 12}));
    EXPECT_NE(sorted.Err.find("sorted by time, 1 out of order"), std::string::npos) << sorted.Err;
}

}  // namespace
}  // namespace quorvel::tools::test
