// Bytes placed so that they end right where an inaccessible page begins:
// a reader that reads one byte past the end faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorvel::client::test {

class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        dataPages_ = (bytes.size() + page_ - 1) / page_ + 1;
        size_ = (dataPages_ + 1) * page_;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(p);
        mprotect(base_ + dataPages_ * page_, page_, PROT_NONE);
        begin_ = base_ + dataPages_ * page_ - bytes.size();
        if (!bytes.empty()) std::memcpy(begin_, bytes.data(), bytes.size());
        length_ = bytes.size();
    }
    ~GuardedBytes() { munmap(base_, size_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    std::span<const uint8_t> Span() const { return {begin_, length_}; }

private:
    size_t page_ = 0, dataPages_ = 0, size_ = 0, length_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* begin_ = nullptr;
};

}  // namespace quorvel::client::test
