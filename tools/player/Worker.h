// A host thread attached to one simulated process: what a thread of that
// process would be. The player hands it one task at a time; Run waits for
// the task, Post lets the caller go on until Wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::player {

class Worker {
public:
    explicit Worker(uint32_t processId);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Run(std::function<void()> task) {
        Post(std::move(task));
        Wait();
    }
    void Post(std::function<void()> task);
    void Wait();
    // True once the posted task has finished (or none is posted).
    bool Idle();

    uint32_t ProcessId() const { return processId_; }

private:
    void Loop();

    const uint32_t processId_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> task_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quorvel::player
