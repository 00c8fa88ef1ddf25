#include "Common/files/FileStreamBlock.h"

#include <malloc.h>

#include <cstdint>
#include <mutex>

#include "Common/Json/TypeRegistry.h"
#include "Common/base/TavrinRequest.h"

namespace tavrin {

namespace {

std::mutex& PoolLock() {
  static std::mutex lock;
  return lock;
}

std::vector<Bytes>& Pool() {
  static std::vector<Bytes> pool;
  return pool;
}

// Blocks of 10 MiB are made and freed on many threads (links, contract workers, splitters). The C
// library raises its mapping threshold to the size of each mapped buffer freed; from then on such
// buffers come from the threads' heaps, which keep them once freed: a server of four users held
// hundreds of MiB that way. A fixed threshold keeps every large buffer mapped and gives it back to
// the system when it is freed. Set once, by the first stream of the process.
void KeepLargeBuffersMapped() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(FileStreamBuffers::kMappedSize)); });
}

// Guarded by PoolLock(): the leases that take buffers, and the depths of all leases together.
std::size_t activeStreams = 0;
std::size_t pooledLimit = 0;

}  // namespace

Bytes FileStreamBuffers::Acquire(std::size_t size) {
  Bytes buffer;
  {
    std::lock_guard guard(PoolLock());
    auto& pool = Pool();
    // The smallest pooled buffer that is large enough.
    auto best = pool.end();
    for (auto it = pool.begin(); it != pool.end(); ++it)
      if (it->capacity() >= size && (best == pool.end() || it->capacity() < best->capacity())) best = it;
    if (best != pool.end()) {
      buffer = std::move(*best);
      pool.erase(best);
    }
  }
  // A fresh buffer takes ordinary pages. Huge pages would cost fewer faults, but where memory is
  // full of cached files the kernel compacts memory to make each one, in the fault itself: the
  // thread filling the block then waits far longer than the faults of small pages take.
  if (buffer.capacity() < size) buffer.reserve(size);
  return buffer;
}

void FileStreamBuffers::Release(Bytes&& buffer) {
  if (buffer.capacity() < kMinimumSize) return;
  Bytes taken = std::move(buffer);
  std::lock_guard guard(PoolLock());
  if (activeStreams > 0 && Pool().size() < pooledLimit) Pool().push_back(std::move(taken));
}

void FileStreamBuffers::Release(FileStreamBlock& block) {
  if (block.Data) Release(std::move(*block.Data));
  block.Data.reset();
}

void FileStreamBuffers::Clear() {
  std::vector<Bytes> dropped;
  std::lock_guard guard(PoolLock());
  dropped.swap(Pool());
}

std::size_t FileStreamBuffers::Pooled() {
  std::lock_guard guard(PoolLock());
  return Pool().size();
}

FileStreamBuffers::StreamLease::StreamLease(bool takesBuffers, std::size_t depth)
    : takesBuffers_(takesBuffers), depth_(depth) {
  KeepLargeBuffersMapped();
  std::lock_guard guard(PoolLock());
  if (takesBuffers_) ++activeStreams;
  pooledLimit += depth_;
}

void FileStreamBuffers::StreamLease::SetDepth(std::size_t depth) {
  std::vector<Bytes> dropped;  // freed after the lock is released
  std::lock_guard guard(PoolLock());
  pooledLimit = pooledLimit - depth_ + depth;
  depth_ = depth;
  auto& pool = Pool();
  while (pool.size() > pooledLimit) {
    dropped.push_back(std::move(pool.back()));
    pool.pop_back();
  }
}

FileStreamBuffers::StreamLease::~StreamLease() {
  std::vector<Bytes> dropped;  // freed after the lock is released
  std::lock_guard guard(PoolLock());
  pooledLimit -= depth_;
  if (takesBuffers_ && --activeStreams == 0) {
    dropped.swap(Pool());
  } else {
    auto& pool = Pool();
    while (pool.size() > pooledLimit) {
      dropped.push_back(std::move(pool.back()));
      pool.pop_back();
    }
  }
}

bool FileStreamBlock::Segment::Validate() const {
  using V = TavrinRequest::Validation;
  return V::IsValidString(F, 1, 4096) && V::IsValidString(FWR, 1, 4096);
}

TAVRIN_JSON_CONTRACT(FileStreamBlock::Segment) {
  using S = FileStreamBlock::Segment;
  static const auto& info = json::RecordContract<S>("Segment")
                                .Member("F", &S::F)
                                .Member("FWR", &S::FWR)
                                .Member("R", &S::R)
                                .Member("I", &S::I)
                                .Member("C", &S::C)
                                .Member("DP", &S::DP)
                                .Member("DS", &S::DS)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileStreamBlock) {
  static const auto& info = json::RecordContract<FileStreamBlock>("FileStreamBlock")
                                .Member("Data", &FileStreamBlock::Data)
                                .Member("DataUsed", &FileStreamBlock::DataUsed)
                                .Member("LastBlock", &FileStreamBlock::LastBlock)
                                .Member("BlockId", &FileStreamBlock::BlockId)
                                .Member("Segments", &FileStreamBlock::Segments)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FTFile) {
  static const auto& info = json::RecordContract<FTFile>("FTFile")
                                .Member("Filename", &FTFile::Filename)
                                .Member("FUID", &FTFile::FUID)
                                .Member("Revision", &FTFile::Revision)
                                .Member("Size", &FTFile::Size)
                                .Build();
  return info;
}

void RegisterBlockRecordJsonTypes() {
  json::TypeRegistry::Register<FileStreamBlock>();
  json::TypeRegistry::Register<FTFile>();
}

}  // namespace tavrin
