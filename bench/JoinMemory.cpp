// qv_join_memory [STARTS]: the peak resident set of the event pipeline over
// STARTS short-lived processes (default 10^6), each closing a key handle,
// ten milliseconds apart, ids reused as Windows does. Nothing is
// written; what is measured is what the join and the pipeline hold.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/CivilTime.h"
#include "client/EventPipeline.h"

namespace {

using namespace quorvel::client;

TimeStamp AtMs(int64_t ms) {
    const int64_t s = ms / 1000;
    return TimeStamp{2026,
                     3,
                     1,
                     static_cast<int16_t>(s / 3600),
                     static_cast<int16_t>(s / 60 % 60),
                     static_cast<int16_t>(s % 60),
                     static_cast<int16_t>(ms % 1000),
                     0};
}

}  // namespace

int main(int argc, char** argv) {
    const long starts = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    std::ostringstream out;
    EventPipeline pipeline;
    PipelineOptions options;
    options.Pids = {1};  // none shown: the output is not measured
    std::string error;
    if (!pipeline.Open(options, out, false, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    pipeline.SetFixedOffset(0);
    pipeline.SetRunningProcesses(
        {{800, 4, u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe", AtMs(0)}});
    const int64_t day = quorvel::base::TicksFromCivil(2026, 3, 1, 0, 0, 0, 0);
    for (long i = 0; i < starts; ++i) {
        const uint32_t pid = 1000 + 4 * static_cast<uint32_t>(i % 4096);
        const int64_t ms = 1000 + int64_t{i} * 10;
        ProcessRecord start;
        start.ProcessId = pid;
        start.ParentId = 800;
        start.Create = 1;
        start.ImagePath = u"\\Device\\HarddiskVolume2\\Windows\\System32\\reg.exe";
        start.Time = AtMs(ms);
        pipeline.Write(DescribeProcessRecord(start));
        RegistryRecord close;
        close.NotifyClass = 14;  // a key-handle close
        close.ProcessId = pid;
        close.Time = AtMs(ms + 1);
        pipeline.Write(DescribeRegistryRecord(close));
        ProcessRecord exit = start;
        exit.Create = 0;
        exit.Time = AtMs(ms + 2);
        pipeline.Write(DescribeProcessRecord(exit));
        if (i % 100 == 0) pipeline.OnPoll(day + ms * 10'000, 0);
    }
    pipeline.Finish();
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld process starts: %lu events, peak resident set %ld KiB\n", starts,
                static_cast<unsigned long>(pipeline.Received()), usage.ru_maxrss);
    return 0;
}
