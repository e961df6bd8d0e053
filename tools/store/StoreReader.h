// A database written by --db, read back: its events and debug lines in the
// order the client received them, as the events they were, and its summary.
// The file is opened read-only; one that is no SQLite database, holds
// another program's tables or a later layout, or is damaged, is refused
// with what is wrong with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client/Event.h"

namespace quorvel::store {

class StoreReader {
public:
    // Null with *error ("x.db is not an SQLite database").
    static std::unique_ptr<StoreReader> Open(const std::string& path, std::string* error);
    ~StoreReader();

    // Every event and debug line, by seq. False with *error when a row
    // cannot be read (a damaged file): the rows before it were given.
    bool ReadEvents(const std::function<void(const client::Event&)>& each, std::string* error);

    // The summary table by key, integers as integers and text as text;
    // empty for a capture that was interrupted.
    const nlohmann::ordered_json& Summary() const { return summary_; }

private:
    struct Impl;
    explicit StoreReader(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
    nlohmann::ordered_json summary_ = nlohmann::ordered_json::object();
};

// The event one of the JSON objects of the jsonl output describes:
// client::EventJson(EventOfJson(j)) is j for every such object.
client::Event EventOfJson(const nlohmann::ordered_json& json);

}  // namespace quorvel::store
