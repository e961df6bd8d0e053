// The load time of each shipped image beside its compiled-in driver: the
// median over many loads of LoadDriverImage (read, check, map, relocate,
// bind, DriverEntry) and of LoadDriver, and of the unload after each. A
// printed figure, not a test: the 32-bit build has no benchmark library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "processmonitor/ProcessMonitorPublic.h"
#include "registrymonitor/RegistryMonitorPublic.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double Load = 0;
    double Unload = 0;
};

template <typename LoadFn>
Figures Measure(int rounds, LoadFn load) {
    std::vector<double> loads, unloads;
    for (int i = 0; i < rounds; ++i) {
        sim::ResetKernel();
        const auto start = Clock::now();
        sim::Driver* driver = load();
        const auto loaded = Clock::now();
        if (driver == nullptr || !sim::UnloadDriver(driver).empty()) {
            std::fprintf(stderr, "image-load-time: a load or unload failed\n");
            std::exit(1);
        }
        const auto unloaded = Clock::now();
        loads.push_back(std::chrono::duration<double, std::micro>(loaded - start).count());
        unloads.push_back(std::chrono::duration<double, std::micro>(unloaded - loaded).count());
    }
    return {Median(loads), Median(unloads)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: image-load-time IMAGE-DIR\n");
        return 2;
    }
    if (!sim::CanLoadDriverImages()) {
        std::fprintf(stderr, "image-load-time: this build cannot run images (32-bit x86 only)\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = 200;
    struct Row {
        const char* File;
        const char16_t* Name;
        PDRIVER_INITIALIZE Entry;
    } rows[] = {
        {"QuorvelRegistryMonitor.sys", u"QuorvelRegistryMonitor", RegistryDriverEntry},
        {"QuorvelProcessMonitor.sys", u"QuorvelProcessMonitor", ProcessDriverEntry},
    };
    std::printf("%-28s %-12s %8s %8s   (median of %d, microseconds)\n", "driver", "form", "load",
                "unload", rounds);
    for (const Row& row : rows) {
        const Figures image = Measure(rounds, [&] {
            sim::Driver* driver = nullptr;
            std::string error;
            if (sim::LoadDriverImage(dir + "/" + row.File, row.Name, &driver, &error) !=
                STATUS_SUCCESS) {
                std::fprintf(stderr, "image-load-time: %s\n", error.c_str());
                std::exit(1);
            }
            return driver;
        });
        const Figures compiled = Measure(rounds, [&] {
            sim::Driver* driver = nullptr;
            return sim::LoadDriver(row.Entry, row.Name, &driver) == STATUS_SUCCESS ? driver
                                                                                   : nullptr;
        });
        std::printf("%-28s %-12s %8.1f %8.1f\n", row.File, "image", image.Load, image.Unload);
        std::printf("%-28s %-12s %8.1f %8.1f\n", "", "compiled-in", compiled.Load, compiled.Unload);
    }
    return 0;
}
