// A consumer of the event pipeline's events beside its output (the store,
// the report). Each kind of sink has one place in the pipeline, which it
// declares, so that what it sees follows from what it is.
#pragma once

#include "client/EventWriter.h"

namespace quorvel::client {

enum class SinkPlace {
    // Every event, joined to its process and with its offset, and every
    // debug line of the drivers, shown or not: before the filters, in the
    // order received.
    BeforeFilters,
    // What the filters let through and the debug lines, as written (in
    // time order with --sort time), whatever the output is (also --tree).
    AfterFilters,
};

class EventSink : public EventWriter {
public:
    virtual SinkPlace Place() const = 0;
};

}  // namespace quorvel::client
