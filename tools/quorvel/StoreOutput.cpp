#include "tools/quorvel/StoreOutput.h"

#include <iostream>

#include "tools/quorvel/OutputOptions.h"

namespace quorvel::tools {

void AddDbOption(CLI::App* command, std::string* path) {
    command
        ->add_option("--db", *path,
                     "also write every event shown, the processes, the debug lines and the "
                     "summary into this new SQLite database (see docs/quorvel.md: The store)")
        ->check(NonEmptyValue());
}

bool StoreOutput::Open(const std::string& path, std::string_view command,
                       client::EventPipeline& output, std::string* error) {
    if (path.empty()) return true;
    store_ = store::EventStore::Create(path, {}, error);
    if (!store_) return false;
    path_ = path;
    command_ = command;
    output.AddSink(store_.get());
    Summary("command", command);
    return true;
}

void StoreOutput::Summary(std::string_view key, int64_t value) {
    if (store_) store_->SetSummary(key, value);
}

void StoreOutput::Summary(std::string_view key, std::string_view value) {
    if (store_) store_->SetSummary(key, value);
}

void StoreOutput::EventSummary(const client::EventPipeline& output) {
    Summary("events_received", static_cast<int64_t>(output.Received()));
    Summary("events_shown", static_cast<int64_t>(output.Shown()));
    for (const auto& [operation, count] : output.PerOperation()) {
        Summary("events." + operation, static_cast<int64_t>(count));
    }
}

void StoreOutput::PollSummary(const client::PollStats& s) {
    const std::pair<const char*, uint64_t> counts[] = {
        {"polls_registry", s.RegistryPolls},
        {"polls_registry_bytes", s.RegistryBytes},
        {"polls_process", s.ProcessPolls},
        {"polls_process_bytes", s.ProcessBytes},
        {"event_wakes", s.EventWakes},
        {"event_timeouts", s.EventTimeouts},
        {"registry_buffer_growths", s.RegistryBufferGrowths},
        {"registry_buffer_grown_to", s.RegistryBufferGrownTo},
        {"registry_stalls", s.RegistryStalls},
    };
    for (const auto& [key, value] : counts) Summary(key, static_cast<int64_t>(value));
}

void StoreOutput::Notes(const std::vector<report::Mark>& notes) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const report::Mark& note : notes)
        list.push_back({{"time", note.Time}, {"text", note.Text}});
    Summary("notes", list.dump());
}

bool StoreOutput::Close() {
    if (!store_) return true;
    const bool closed = store_->Close();
    if (!closed) {
        std::cout.flush();
        std::cerr << "quorvel " << command_ << ": writing the database " << path_
                  << " failed: " << store_->Error() << "\n";
    }
    store_.reset();
    return closed;
}

}  // namespace quorvel::tools
