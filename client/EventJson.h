// The JSON object of one event (one line of the jsonl format). Field names
// are part of the interface: see the README's table of fields.
#pragma once

#include <nlohmann/json.hpp>

#include "client/Event.h"

namespace quorvel::client {

nlohmann::ordered_json EventJson(const Event& event);

}  // namespace quorvel::client
