#include "tools/player/LocalTime.h"

#include "client/TimeFormat.h"
#include "client/TimeStampOf.h"
#include "platform/kernel.h"

namespace quorvel::player {

client::TimeStamp LocalTimeStamp(int64_t systemTime, int64_t bias) {
    LARGE_INTEGER local;
    local.QuadPart = systemTime - bias;
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&local, &fields);
    return client::TimeStampOf(fields);
}

std::string FormatLocal(int64_t systemTime, int64_t bias) {
    return client::FormatLocalTime(LocalTimeStamp(systemTime, bias));
}

}  // namespace quorvel::player
