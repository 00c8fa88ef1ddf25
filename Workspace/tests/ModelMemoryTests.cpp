// The model's blocks: objects of every size stay apart and intact, the room of a freed object is
// what the next object of its size takes, and threads may allocate and free at once.
#include "Workspace/model/ModelMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(ModelMemoryTest, ObjectsStayApartAndFreedRoomIsReused) {
  // A sanitizer build takes everything from the heap and maps no block.
  const bool blocks = [] {
    void* probe = ModelMemory::Allocate(16);
    const bool mapped = ModelMemory::CurrentUsage().mappedBytes > 0;
    ModelMemory::Deallocate(probe, 16);
    return mapped;
  }();
  const std::size_t liveBefore = ModelMemory::CurrentUsage().liveBytes;
  // Below, at and above the grain, a file's and a block of operations' sizes, the largest in a
  // block and the first from the heap.
  for (const std::size_t size : {1u, 16u, 17u, 100u, 176u, 9232u, 16384u, 16385u, 100000u}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char*> objects;
    for (int i = 0; i < 40; ++i) {
      auto* object = static_cast<unsigned char*>(ModelMemory::Allocate(size));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(object) % 16, 0u);
      std::memset(object, i, size);
      objects.push_back(object);
    }
    for (int i = 0; i < 40; ++i) {
      for (std::size_t b = 0; b < size; b += 7) {
        ASSERT_EQ(objects[static_cast<std::size_t>(i)][b], i) << "object " << i << " was overwritten";
      }
    }
    std::set<unsigned char*> freed;
    for (std::size_t i = 0; i < objects.size(); i += 2) {
      ModelMemory::Deallocate(objects[i], size);
      freed.insert(objects[i]);
    }
    std::set<unsigned char*> again;
    for (std::size_t i = 0; i < objects.size(); i += 2) {
      objects[i] = static_cast<unsigned char*>(ModelMemory::Allocate(size));
      again.insert(objects[i]);
    }
    if (blocks && size <= 16384) {
      EXPECT_EQ(again, freed) << "the freed room is taken again";
    }
    for (auto* object : objects) ModelMemory::Deallocate(object, size);
  }
  EXPECT_EQ(ModelMemory::CurrentUsage().liveBytes, liveBefore);
}

TEST(ModelMemoryTest, SharedObjectsOnSeveralThreadsKeepTheirValues) {
  struct Probe {
    std::uint64_t value;
    std::string text;
  };
  const std::size_t liveBefore = ModelMemory::CurrentUsage().liveBytes;
  std::vector<std::thread> threads;
  std::vector<int> faults(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &faults] {
      std::vector<std::shared_ptr<Probe>> held;
      std::vector<std::weak_ptr<Probe>> watched;
      for (std::uint64_t i = 0; i < 20000; ++i) {
        auto probe = std::allocate_shared<Probe>(ModelAllocator<Probe>(), Probe{i * 4 + t, std::string(i % 40, 'x')});
        watched.push_back(probe);
        if (i % 3 != 0) held.push_back(std::move(probe));  // a third are dropped at once
      }
      for (const auto& probe : held)
        if (probe->value % 4 != static_cast<std::uint64_t>(t) || probe->text.size() != (probe->value / 4) % 40)
          ++faults[static_cast<std::size_t>(t)];
      held.clear();
      // A weak reference keeps the shared count's room, not the object.
      for (const auto& weak : watched)
        if (!weak.expired()) ++faults[static_cast<std::size_t>(t)];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults, std::vector<int>(4, 0));
  EXPECT_EQ(ModelMemory::CurrentUsage().liveBytes, liveBefore);
}

}  // namespace
}  // namespace tavrin
