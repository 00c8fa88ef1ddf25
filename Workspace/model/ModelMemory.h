#pragma once
// Memory for the model's many small objects of one kind each (its files, the blocks of operations
// of their history): carved from large blocks of address space instead of one heap allocation each.
// A workspace of 100,000 files makes that many files and about as many operations at start-up; from
// the heap, each one is a separate allocation, and a worker thread's heap grows a page at a time
// (a system call per 4 KiB). Here a block of 2 MiB is mapped at once, and objects follow each other
// in it without a heap header between them.
//
// A freed object's room goes back to a list of its size and is reused by the next object of that
// size; blocks are kept for the life of the process (so nothing is unmapped while a static object
// may still hold a file at exit). Objects larger than a few KiB, and every object in a sanitizer
// build (which must see each allocation), come from the heap as usual.
//
// ModelAllocator is a stateless allocator over it, for std::allocate_shared: the object and its
// shared count share one slot, and a std::shared_ptr made so is used like any other.
//
// Thread contract: any thread; Allocate and Deallocate take one short lock.
#include <cstddef>
#include <new>

namespace tavrin {

namespace ModelMemory {

// Room for `bytes` (at most 16-byte alignment); throws std::bad_alloc when no block can be mapped.
void* Allocate(std::size_t bytes);
// Gives back what Allocate returned for the same `bytes`.
void Deallocate(void* pointer, std::size_t bytes) noexcept;

// What the blocks hold, for tests and benchmarks: the bytes mapped, and the bytes handed out and
// not given back.
struct Usage {
  std::size_t mappedBytes = 0;
  std::size_t liveBytes = 0;
};
Usage CurrentUsage();

}  // namespace ModelMemory

template <class T>
struct ModelAllocator {
  using value_type = T;
  static_assert(alignof(T) <= 16, "the model's blocks align objects to 16 bytes");

  ModelAllocator() noexcept = default;
  template <class U>
  ModelAllocator(const ModelAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(ModelMemory::Allocate(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept { ModelMemory::Deallocate(pointer, count * sizeof(T)); }

  template <class U>
  bool operator==(const ModelAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tavrin
