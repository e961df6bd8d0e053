// --sort time: events put in time order within the window, late ones
// written on arrival and counted, polls moving the window on.
#include <gtest/gtest.h>

#include "client/SortWindow.h"

namespace quorvel::client {
namespace {

constexpr int64_t kSecond = 10'000'000;

Event At(double seconds, std::string name) {
    Event e;
    e.UtcTicks = static_cast<int64_t>(seconds * kSecond);
    e.Operation = std::move(name);
    return e;
}

struct Recorder {
    std::string Order;
    SortWindow Window{5 * kSecond, [this](const Event& e) { Order += e.Operation; }};
};

TEST(SortWindow, PutsEventsInOrderWithinTheWindow) {
    struct Case {
        const char* Name;
        std::vector<std::pair<double, const char*>> Arrivals;  // time, name
        const char* BeforeFlush;
        const char* Written;
        uint64_t Late;
    };
    const Case cases[] = {
        {"in order", {{1, "a"}, {2, "b"}, {3, "c"}}, "", "abc", 0},
        // A registry record a poll late, behind process records.
        {"a poll late", {{1, "p"}, {1.5, "q"}, {0.8, "r"}, {2, "s"}}, "", "rpqs", 0},
        {"equal times keep their arrival",
         {{1, "a"}, {1, "b"}, {0.5, "c"}, {1, "d"}},
         "",
         "cabd",
         0},
        // Seven seconds on, the first events are out; one that arrives after
        // them, older than they, is written at once and counted.
        {"later than the window",
         {{1, "a"}, {2, "b"}, {8, "c"}, {1.5, "x"}, {9, "d"}},
         "abx",
         "abxcd",
         1},
        // Older than the newest by more than the window, but newer than all
        // that was written: it still finds its place.
        {"late but not too late", {{1, "a"}, {8, "b"}, {2, "c"}}, "ac", "acb", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Recorder r;
        for (const auto& [t, name] : c.Arrivals) r.Window.Add(At(t, name));
        EXPECT_EQ(r.Order, c.BeforeFlush);
        r.Window.Flush();
        EXPECT_EQ(r.Order, c.Written);
        EXPECT_EQ(r.Window.OutOfOrder(), c.Late);
        EXPECT_EQ(r.Window.Held(), 0u);
    }
}

TEST(SortWindow, APollMovesTheWindowOnAndATimelessEventPassesAtOnce) {
    Recorder r;
    r.Window.Add(At(10, "a"));
    r.Window.Add(At(11, "b"));
    r.Window.Advance(12 * kSecond);  // less than the window past them: nothing is due
    EXPECT_EQ(r.Order, "");
    r.Window.Advance(static_cast<int64_t>(15.5 * kSecond));
    EXPECT_EQ(r.Order, "a");
    Event timeless;
    timeless.Operation = "t";
    r.Window.Add(timeless);
    EXPECT_EQ(r.Order, "at");
    r.Window.Advance(16 * kSecond);
    EXPECT_EQ(r.Order, "atb");
    // A poll's clock never moves the window back.
    r.Window.Add(At(20, "c"));
    r.Window.Advance(1 * kSecond);
    r.Window.Add(At(16.5, "d"));
    EXPECT_EQ(r.Order, "atb");
    r.Window.Flush();
    EXPECT_EQ(r.Order, "atbdc");
    EXPECT_EQ(r.Window.OutOfOrder(), 0u);
}

}  // namespace
}  // namespace quorvel::client
