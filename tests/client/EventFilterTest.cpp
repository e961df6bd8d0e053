// The filters analysts use, on events built by hand: each kind kept and left
// out, paths in either form, images by name and path, the time window.
#include <gtest/gtest.h>

#include <functional>

#include "base/CivilTime.h"
#include "client/EventFilter.h"

namespace quorvel::client {
namespace {

Event Registry(uint32_t pid, std::string op, std::u16string path,
               std::optional<std::string> image = std::nullopt) {
    Event e;
    e.Source = EventSource::Registry;
    e.ProcessId = pid;
    e.Operation = std::move(op);
    e.RawPath = path;
    e.Path = std::string(path.begin(), path.end());
    e.DisplayPath = DisplayRegistryPath(path);
    e.Image = std::move(image);
    return e;
}

Event Process(uint32_t pid, std::u16string image) {
    Event e;
    e.Source = EventSource::Process;
    e.ProcessId = pid;
    e.Operation = "ProcessStart";
    e.RawPath = image;
    e.Path = std::string(image.begin(), image.end());
    e.DisplayPath = DisplayFilePath(image, MachineNames::Standard());
    return e;
}

const char16_t kRun[] =
    u"\\REGISTRY\\USER\\S-1-5-21-9\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Tray";
const char16_t kClasses[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\.txt";
const char16_t kNotepad[] = u"\\Device\\HarddiskVolume2\\Windows\\System32\\notepad.exe";
const char16_t kTool[] = u"\\Device\\HarddiskVolume3\\Tools\\reg.exe";

// Four events; each case says which of them pass.
std::vector<Event> Sample() {
    return {Registry(3188, "RegNtPreSetValueKey", kRun,
                     "\\Device\\HarddiskVolume2\\Windows\\explorer.exe"),
            Registry(4012, "RegNtPreQueryValueKey", kClasses), Process(4012, kNotepad),
            Process(5100, kTool)};
}

using Configure = std::function<void(EventFilter&)>;

std::string Passing(const Configure& setup) {
    MachineNames names = MachineNames::Standard();
    names.CurrentUser = u"S-1-5-21-9";
    EventFilter filter(names);
    setup(filter);
    std::string out;
    const auto events = Sample();
    for (size_t i = 0; i < events.size(); ++i) out += filter.Matches(events[i]) ? '1' : '0';
    return out;
}

TEST(EventFilter, EachKindKeepsAndLeavesOut) {
    std::string error;
    const struct {
        const char* Name;
        Configure Apply;
        const char* Passing;
    } cases[] = {
        {"none", [](EventFilter&) {}, "1111"},
        {"pid", [](EventFilter& f) { f.AddProcessId(4012); }, "0110"},
        {"exclude pid", [](EventFilter& f) { f.ExcludeProcessId(4012); }, "1001"},
        {"exclude two pids",
         [](EventFilter& f) {
             f.ExcludeProcessId(4012);
             f.ExcludeProcessId(5100);
         },
         "1000"},
        {"exclude op", [](EventFilter& f) { f.ExcludeOperation("processstart"); }, "1100"},
        {"op and exclude pid",
         [](EventFilter& f) {
             f.AddOperation("ProcessStart");
             f.ExcludeProcessId(5100);
         },
         "0010"},
        {"prefix, kernel form", [](EventFilter& f) { f.AddPathPrefix("\\registry\\user"); },
         "1000"},
        {"prefix, HKU", [](EventFilter& f) { f.AddPathPrefix("HKU\\S-1-5-21-9\\Software"); },
         "1000"},
        {"prefix, HKCU of the known user",
         [](EventFilter& f) { f.AddPathPrefix("hkcu\\software\\microsoft"); }, "1000"},
        {"prefix, HKCR", [](EventFilter& f) { f.AddPathPrefix("HKCR\\"); }, "0100"},
        {"prefix, HKLM takes in HKCR", [](EventFilter& f) { f.AddPathPrefix("HKLM\\SOFTWARE"); },
         "0100"},
        {"prefix, drive", [](EventFilter& f) { f.AddPathPrefix("c:\\windows"); }, "0010"},
        {"prefix, device", [](EventFilter& f) { f.AddPathPrefix("\\Device\\HarddiskVolume3"); },
         "0001"},
        {"exclude prefix, drive", [](EventFilter& f) { f.ExcludePathPrefix("D:\\"); }, "1110"},
        {"exclude prefix, hive", [](EventFilter& f) { f.ExcludePathPrefix("HKU"); }, "0111"},
        {"substring, kernel form", [](EventFilter& f) { f.AddPathSubstring("harddiskvolume3"); },
         "0001"},
        {"substring, typed form", [](EventFilter& f) { f.AddPathSubstring("C:\\WINDOWS"); },
         "0010"},
        {"substring, either form",
         [](EventFilter& f) { f.AddPathSubstring("CurrentVersion\\Run"); }, "1000"},
        {"exclude substring", [](EventFilter& f) { f.ExcludePathSubstring(".txt"); }, "1011"},
        {"regex, typed form",
         [&](EventFilter& f) { ASSERT_TRUE(f.AddPathRegex(R"(^hk(cr|u)\\)", &error)); }, "1100"},
        {"regex, kernel form",
         [&](EventFilter& f) { ASSERT_TRUE(f.AddPathRegex(R"(Volume\d\\Tools)", &error)); },
         "0001"},
        {"regex, anywhere, case-insensitive",
         [&](EventFilter& f) { ASSERT_TRUE(f.AddPathRegex("NOTEPAD\\.EXE$", &error)); }, "0010"},
        {"exclude regex",
         [&](EventFilter& f) { ASSERT_TRUE(f.ExcludePathRegex(R"(\.exe$)", &error)); }, "1100"},
        {"image by name", [](EventFilter& f) { f.AddImage("Notepad.exe"); }, "0010"},
        {"image by name without .exe", [](EventFilter& f) { f.AddImage("explorer"); }, "1000"},
        {"image by typed path", [](EventFilter& f) { f.AddImage("C:\\Windows\\explorer.exe"); },
         "1000"},
        {"image by kernel path",
         [](EventFilter& f) { f.AddImage("\\device\\harddiskvolume3\\tools\\REG.EXE"); }, "0001"},
        {"image by short name", [](EventFilter& f) { f.AddImage("reg"); }, "0001"},
        {"image name is the whole name, not its end", [](EventFilter& f) { f.AddImage("eg.exe"); },
         "0000"},
        {"exclude image", [](EventFilter& f) { f.ExcludeImage("explorer.exe"); }, "0111"},
        {"kinds all match",
         [](EventFilter& f) {
             f.AddProcessId(4012);
             f.AddPathPrefix("HKLM");
         },
         "0100"},
        {"choices of one kind, any",
         [](EventFilter& f) {
             f.AddPathPrefix("HKCR");
             f.AddPathPrefix("D:");
         },
         "0101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Passing(c.Apply), c.Passing);
    }
}

TEST(EventFilter, APrefixThatCanNeverMatchSaysWhyAndLetsNothingThrough) {
    EventFilter filter(MachineNames::Standard());  // the user is unknown
    std::string why;
    EXPECT_FALSE(filter.AddPathPrefix("HKCU\\Software", &why));
    EXPECT_EQ(why, "HKCU is the current user's hive, and the user is unknown");
    for (const Event& e : Sample()) EXPECT_FALSE(filter.Matches(e)) << e.Path;

    EventFilter relative;
    EXPECT_FALSE(relative.AddPathPrefix("Software\\Microsoft", &why));
    EXPECT_FALSE(relative.Matches(Sample()[0]));
    // Left out, it leaves everything in.
    EventFilter excluded;
    EXPECT_FALSE(excluded.ExcludeImage("Q:\\x.exe", &why));
    EXPECT_EQ(why, "drive Q: is no volume here");
    for (const Event& e : Sample()) EXPECT_TRUE(excluded.Matches(e)) << e.Path;
}

TEST(EventFilter, ABrokenRegularExpressionIsRefused) {
    EventFilter filter;
    for (const char* bad : {"Run(Once", "[a-", "*x", "a{2,1}"}) {
        std::string error;
        EXPECT_FALSE(filter.AddPathRegex(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
        EXPECT_FALSE(filter.ExcludePathRegex(bad, &error)) << bad;
    }
    EXPECT_TRUE(filter.Empty());
}

// Paths of the longest kind (32,767 units) and patterns that make a
// backtracking matcher recurse per character or take exponential time: each
// is matched in linear time, with the answer a matcher should give.
TEST(EventFilter, LongPathsAndPathologicalPatternsMatchInLinearTime) {
    const std::u16string software = u"\\REGISTRY\\MACHINE\\SOFTWARE\\";
    const std::u16string longest = software + std::u16string(32767 - software.size(), u'a');
    const std::u16string almost =
        software + std::u16string(32767 - software.size() - 1, u'a') + u"!";
    ASSERT_EQ(longest.size(), 32767u);
    ASSERT_EQ(almost.size(), 32767u);
    struct Case {
        const char* Pattern;
        const std::u16string* Path;
        bool Matches;
    };
    const Case cases[] = {
        {".*", &longest, true},
        {"^(.)*$", &longest, true},
        {"(a+)+$", &longest, true},
        {"(a+)+$", &almost, false},
        {"(a|aa)+b", &longest, false},
        {"(.*a){12}", &longest, true},
        {"SOFTWARE\\\\A{1000}", &longest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Pattern);
        EventFilter filter;
        std::string error;
        ASSERT_TRUE(filter.AddPathRegex(c.Pattern, &error)) << error;
        EXPECT_EQ(filter.Matches(Registry(4, "RegNtPreSetValueKey", *c.Path)), c.Matches);
    }
}

// What needs backtracking is refused, naming why.
TEST(EventFilter, BackReferencesAndLookAroundAreRefused) {
    for (const char* pattern : {"(a)\\1", "a(?=b)", "a(?!b)", "(?<=a)b"}) {
        SCOPED_TRACE(pattern);
        EventFilter filter;
        std::string error;
        EXPECT_FALSE(filter.AddPathRegex(pattern, &error));
        EXPECT_FALSE(error.empty());
#if !defined(_WIN32)
        EXPECT_NE(error.find("back-references and look-around are not supported"),
                  std::string::npos)
            << error;
#endif
    }
}

TEST(EventFilter, AnEventWithoutAKnownImageMatchesNoImage) {
    EventFilter keep;
    keep.AddImage("explorer.exe");
    EXPECT_FALSE(keep.Matches(Registry(4, "RegNtPreSetValueKey", kClasses)));
    EventFilter leave;
    leave.ExcludeImage("explorer.exe");
    EXPECT_TRUE(leave.Matches(Registry(4, "RegNtPreSetValueKey", kClasses)));
}

TEST(EventFilter, TheTimeWindowTakesLocalTimeOrAMoment) {
    // The event at 13:00:10 local, +01:00.
    Event e = Registry(4, "RegNtPreSetValueKey", kClasses);
    e.LocalTicks = base::TicksFromCivil(2026, 3, 1, 13, 0, 10);
    e.UtcTicks = base::TicksFromCivil(2026, 3, 1, 12, 0, 10);
    const int64_t local = *e.LocalTicks, utc = *e.UtcTicks;
    struct Case {
        const char* Name;
        std::optional<std::pair<int64_t, bool>> Since, Until;
        bool Passes;
    };
    const int64_t s = base::kTicksPerSecond;
    const Case cases[] = {
        {"since, local, at", std::pair{local, false}, std::nullopt, true},
        {"since, local, after", std::pair{local + 1, false}, std::nullopt, false},
        {"until, local, is before", std::nullopt, std::pair{local, false}, false},
        {"until, local, later", std::nullopt, std::pair{local + 1, false}, true},
        {"since, UTC", std::pair{utc - s, true}, std::nullopt, true},
        // 13:00:05 read as UTC is an hour after the event.
        {"since, UTC, not local", std::pair{local - 5 * s, true}, std::nullopt, false},
        {"window, UTC", std::pair{utc - s, true}, std::pair{utc + s, true}, true},
        {"window, mixed", std::pair{local - s, false}, std::pair{utc + s, true}, true},
        {"window past it", std::pair{utc + s, true}, std::pair{utc + 2 * s, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EventFilter filter;
        if (c.Since) filter.SetSince(c.Since->first, c.Since->second);
        if (c.Until) filter.SetUntil(c.Until->first, c.Until->second);
        EXPECT_EQ(filter.Matches(e), c.Passes);
    }
    // No moment known (a time outside the calendar): outside every window.
    Event unknown = Registry(4, "RegNtPreSetValueKey", kClasses);
    EventFilter since;
    since.SetSince(local, false);
    EXPECT_FALSE(since.Matches(unknown));
    EXPECT_TRUE(EventFilter().Matches(unknown));
}

}  // namespace
}  // namespace quorvel::client
