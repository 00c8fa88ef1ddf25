// The model's blocks: sizes rounded up to 16 bytes, a list of freed slots per size, and a bump
// pointer into the newest block.
#include "Workspace/model/ModelMemory.h"

#include <sys/mman.h>

#include <array>

#include "Common/base/Sanitizers.h"
#include "Common/base/ThreadSafety.h"

#if TAVRIN_SANITIZED
#define TAVRIN_MODEL_MEMORY_FROM_HEAP 1
#endif

namespace tavrin::ModelMemory {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kLargest = 16 * 1024;
// Pages are taken as they are first touched. Advising huge pages was measured and gave nothing:
// the kernel then clears 2 MiB at the first touch, which costs what the small pages' faults save,
// and where memory is fragmented each such fault first compacts memory (a start-up's CPU time in
// the kernel then doubled). Populating a block at once gave nothing either.
constexpr std::size_t kBlockBytes = 2 * 1024 * 1024;

#ifndef TAVRIN_MODEL_MEMORY_FROM_HEAP
std::size_t Rounded(std::size_t bytes) { return bytes == 0 ? kGrain : (bytes + kGrain - 1) & ~(kGrain - 1); }

struct FreeSlot {
  FreeSlot* next;
};

class Blocks {
 public:
  void* Allocate(std::size_t bytes) TAVRIN_EXCLUDES(lock_) {
    const std::size_t size = Rounded(bytes);
    MutexLock guard(lock_);
    FreeSlot*& free = free_[size / kGrain];
    void* slot = nullptr;
    if (free) {
      slot = free;
      free = free->next;
    } else {
      if (static_cast<std::size_t>(end_ - next_) < size) MapBlock();
      slot = next_;
      next_ += size;
    }
    live_ += size;
    return slot;
  }

  void Deallocate(void* pointer, std::size_t bytes) TAVRIN_EXCLUDES(lock_) {
    const std::size_t size = Rounded(bytes);
    MutexLock guard(lock_);
    auto* slot = static_cast<FreeSlot*>(pointer);
    FreeSlot*& free = free_[size / kGrain];
    slot->next = free;
    free = slot;
    live_ -= size;
  }

  Usage CurrentUsage() TAVRIN_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return Usage{mapped_, live_};
  }

 private:
  // A new block; what was left of the last one stays unused (less than the largest object, in a
  // block of 2 MiB).
  void MapBlock() TAVRIN_REQUIRES(lock_) {
    void* area = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    next_ = static_cast<char*>(area);
    end_ = next_ + kBlockBytes;
    mapped_ += kBlockBytes;
  }

  Mutex lock_;
  std::array<FreeSlot*, kLargest / kGrain + 1> free_ TAVRIN_GUARDED_BY(lock_){};
  char* next_ TAVRIN_GUARDED_BY(lock_) = nullptr;
  char* end_ TAVRIN_GUARDED_BY(lock_) = nullptr;
  std::size_t mapped_ TAVRIN_GUARDED_BY(lock_) = 0;
  std::size_t live_ TAVRIN_GUARDED_BY(lock_) = 0;
};

// Never destroyed: files may still be held by static objects destroyed after any of ours.
Blocks& TheBlocks() {
  static Blocks* const blocks = new Blocks;
  return *blocks;
}
#endif

}  // namespace

void* Allocate(std::size_t bytes) {
#ifdef TAVRIN_MODEL_MEMORY_FROM_HEAP
  return ::operator new(bytes, std::align_val_t(kGrain));
#else
  if (bytes > kLargest) return ::operator new(bytes, std::align_val_t(kGrain));
  return TheBlocks().Allocate(bytes);
#endif
}

void Deallocate(void* pointer, std::size_t bytes) noexcept {
  if (!pointer) return;
#ifdef TAVRIN_MODEL_MEMORY_FROM_HEAP
#if defined(__cpp_sized_deallocation)
  ::operator delete(pointer, bytes, std::align_val_t(kGrain));  // the sanitizer checks the size
#else
  static_cast<void>(bytes);  // clang declares sized deallocation only when asked to
  ::operator delete(pointer, std::align_val_t(kGrain));
#endif
#else
  if (bytes > kLargest) return ::operator delete(pointer, std::align_val_t(kGrain));
  TheBlocks().Deallocate(pointer, bytes);
#endif
}

Usage CurrentUsage() {
#ifdef TAVRIN_MODEL_MEMORY_FROM_HEAP
  return Usage{};
#else
  return TheBlocks().CurrentUsage();
#endif
}

}  // namespace tavrin::ModelMemory
