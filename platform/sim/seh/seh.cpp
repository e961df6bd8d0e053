// The thread information block of each thread that runs image code, and the
// table of mapped images. The block is reached through %fs by a thread-local
// descriptor (set_thread_area): every thread loads the same selector, and
// each sees its own block, as each processor sees its own on the real kernel.
#include "platform/sim/seh/seh.h"

#include "platform/sim/kernel_internal.h"
#include "platform/sim/seh/internal.h"

#if defined(__i386__) && defined(__linux__)

#include <asm/ldt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/sim/executive/internal.h"

namespace sim::seh {
namespace detail {
namespace {

constexpr size_t kBlockBytes = 4096;
// The fault handler's own stack: room for a bug check's report when the
// thread's stack is used up.
constexpr size_t kSignalStackBytes = 64 * 1024;

thread_local ThreadBlock* t_block = nullptr;

// Gives the block back when its thread ends.
struct BlockOwner {
    ThreadBlock* Block = nullptr;
    void* SignalStack = nullptr;
    ~BlockOwner() {
        if (SignalStack != nullptr) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(SignalStack, kSignalStackBytes);
        }
        if (Block == nullptr) return;
        t_block = nullptr;
        __asm__ volatile("movw %w0, %%fs" : : "r"(0));
        munmap(Block, kBlockBytes);
    }
};
thread_local BlockOwner t_owner;

// The descriptor slot every thread uses: the first thread takes a free one,
// the others fill the same (a new thread inherits its creator's descriptors,
// so asking for a free one again would use up the three there are).
std::mutex g_slotLock;
int g_slot = -1;

bool LoadDescriptor(ThreadBlock* block) {
    std::lock_guard<std::mutex> lock(g_slotLock);
    struct user_desc descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    descriptor.entry_number = static_cast<unsigned>(g_slot);
    descriptor.base_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(block));
    descriptor.limit = kBlockBytes - 1;
    descriptor.seg_32bit = 1;
    descriptor.useable = 1;
    if (syscall(SYS_set_thread_area, &descriptor) != 0) return false;
    g_slot = static_cast<int>(descriptor.entry_number);
    const uint16_t selector = static_cast<uint16_t>((descriptor.entry_number << 3) | 3);
    __asm__ volatile("movw %w0, %%fs" : : "r"(selector));
    return true;
}

void StackBounds(uint32_t* base, uint32_t* limit) {
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
    }
    *limit = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low));
    *base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low) + size);
}

struct ImageRange {
    std::atomic<uintptr_t> Begin{0};
    std::atomic<uintptr_t> End{0};
    char Name[64] = {};
};
constexpr size_t kMaxImages = 16;
ImageRange g_images[kMaxImages];
std::mutex g_imagesLock;

}  // namespace

ThreadBlock* CurrentBlock() { return t_block; }

const char* ImageAt(uintptr_t address, uintptr_t* offset) {
    for (ImageRange& image : g_images) {
        const uintptr_t begin = image.Begin.load(std::memory_order_acquire);
        if (begin != 0 && address >= begin && address < image.End.load(std::memory_order_relaxed)) {
            *offset = address - begin;
            return image.Name;
        }
    }
    return nullptr;
}

bool RegistrationValid(const ThreadBlock& block, uint32_t registration) {
    return (registration & 3) == 0 && registration >= block.StackLimit &&
           registration <= block.StackBase - sizeof(Registration);
}

}  // namespace detail

using detail::ThreadBlock;

bool Supported() {
    static const bool supported = [] {
        EnsureThreadBlock();
        return detail::t_block != nullptr;
    }();
    return supported;
}

void EnsureThreadBlock() {
    if (detail::t_block != nullptr) return;
    void* memory = mmap(nullptr, detail::kBlockBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    auto* block = static_cast<ThreadBlock*>(memory);
    block->ExceptionList = kEndOfList;
    block->Self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    detail::StackBounds(&block->StackBase, &block->StackLimit);
    if (!detail::LoadDescriptor(block)) {
        munmap(memory, detail::kBlockBytes);
        return;
    }
    // A fault in image code must reach the dispatcher even where no guard
    // was ever entered, and even when it is the stack that ran out.
    void* signalStack = mmap(nullptr, detail::kSignalStackBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (signalStack != MAP_FAILED) {
        stack_t alternate{};
        alternate.ss_sp = signalStack;
        alternate.ss_size = detail::kSignalStackBytes;
        if (sigaltstack(&alternate, nullptr) == 0) {
            detail::t_owner.SignalStack = signalStack;
        } else {
            munmap(signalStack, detail::kSignalStackBytes);
        }
    }
    sim::detail::InstallFaultHandler();
    detail::t_owner.Block = block;
    detail::t_block = block;
}

void AddImageRange(uintptr_t begin, uintptr_t end, const char* imageName) {
    std::lock_guard<std::mutex> lock(detail::g_imagesLock);
    for (detail::ImageRange& image : detail::g_images) {
        if (image.Begin.load(std::memory_order_relaxed) != 0) continue;
        std::strncpy(image.Name, imageName, sizeof image.Name - 1);
        image.End.store(end, std::memory_order_relaxed);
        image.Begin.store(begin, std::memory_order_release);
        return;
    }
    VerifierStop("too many images mapped", imageName);
}

void RemoveImageRange(uintptr_t begin, uintptr_t end) {
    std::lock_guard<std::mutex> lock(detail::g_imagesLock);
    for (detail::ImageRange& image : detail::g_images) {
        if (image.Begin.load(std::memory_order_relaxed) == begin &&
            image.End.load(std::memory_order_relaxed) == end) {
            image.Begin.store(0, std::memory_order_release);
            image.End.store(0, std::memory_order_relaxed);
            return;
        }
    }
}

uint32_t ExceptionListHead() {
    const ThreadBlock* block = detail::t_block;
    return block == nullptr ? kEndOfList : block->ExceptionList;
}

}  // namespace sim::seh

#else

namespace sim::seh {

bool Supported() { return false; }
void EnsureThreadBlock() {}
void AddImageRange(uintptr_t, uintptr_t, const char*) {}
void RemoveImageRange(uintptr_t, uintptr_t) {}
void* ExceptHandler3Address() { return nullptr; }
uint32_t ExceptionListHead() { return kEndOfList; }
bool RaiseGoesToImageFrames() { return false; }
void RaiseStatus(uint32_t) { VerifierStop("no image frames in this build", "RaiseStatus"); }
bool RedirectFault(int, siginfo_t*, void*) { return false; }
bool InFaultHandler() { return false; }

}  // namespace sim::seh

#endif
