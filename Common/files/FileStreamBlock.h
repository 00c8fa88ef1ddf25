#pragma once
// The records that describe file data in transfer: a block of file data with the pieces of files
// packed in it (FileStreamBlock, FileStreamBlock::Segment), one file of a push contract (FTFile)
// and what a push contract carries (FileTransferContractPurpose).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"

namespace tavrin {

// What a push contract transfers.
enum class FileTransferContractPurpose : std::int32_t {
  RepositoryFile = 0,      // the files of a submit
  Stash = 1,               // the files of a stash
  ChangeListMetadata = 2,  // a change-list attachment
  StashMetadata = 3,       // a stash attachment
};

// One file of a push contract.
struct FTFile : json::Record {
  std::optional<std::string> Filename;
  std::uint64_t FUID = 0;
  std::uint32_t Revision = 0;
  std::int64_t Size = 0;
};

// The piece of one file within a block (FileStreamBlock::Segment). Declared at namespace scope so
// that it is complete where FileStreamBlock's member initializers need it.
struct FileStreamBlockSegment {
  std::optional<std::string> F;    // the file's path (relative to the stream's root)
  std::optional<std::string> FWR;  // the file's name as the owner keys it (MD5 table key)
  std::int64_t R = 0;              // filled by the owner (a revision)
  std::int32_t I = 0;              // piece number within the file, from 1
  std::int32_t C = 0;              // number of pieces of the file
  std::int64_t DP = 0;             // where the piece's bytes begin in the block's data
  std::int64_t DS = 0;             // how many bytes the piece has

  // F and FWR each hold 1 to 4096 UTF-16 code units.
  bool Validate() const;
};

// One block of a file transfer: a data buffer into which the pieces of one or more files are
// packed back to back, and one segment per piece saying which piece of which file lies where.
// On the wire the segments travel in a command and the bytes in a raw-data frame.
struct FileStreamBlock : json::Record {
  using Segment = FileStreamBlockSegment;
  using SegmentList = std::vector<std::optional<Segment>>;

  std::optional<Bytes> Data;  // the buffer (Base64 of all of it in JSON)
  std::int64_t DataUsed = 0;  // bytes of Data filled from the start
  bool LastBlock = false;
  std::int64_t BlockId = 0;
  std::optional<SegmentList> Segments = SegmentList{};
};

// Recycles the large data buffers of blocks within a process while splitters run: a block that has
// been written (or sent) gives its buffer back, and the next block that a splitter fills takes it
// again, which saves the allocation, zero-filling and page faults of a fresh 10 MiB buffer per
// block. Buffers are kept only while a splitter exists to take them, and at most as many as the
// streams of the process may hold in flight together (the depths of their leases), so a steady
// transfer allocates none and the pool never holds more than the transfer used at its peak; the
// pool is emptied when the last splitter goes. Thread-safe.
class FileStreamBuffers {
 public:
  static constexpr std::size_t kDefaultDepth = 32;
  static constexpr std::size_t kMinimumSize = 64 * 1024;  // smaller buffers are not worth keeping
  // Once a stream exists, allocations of this size or more are mapped on their own and unmapped
  // when freed, in the whole process: freed blocks are not kept by the heap.
  static constexpr std::size_t kMappedSize = 1024 * 1024;

  // A buffer with room for size bytes without growing. Its length and content are unspecified (a
  // recycled buffer keeps the bytes of its last use): the caller sizes it to what it fills, so that
  // no byte is zeroed or touched only to be overwritten or never read.
  static Bytes Acquire(std::size_t size);
  // Gives a buffer back; dropped when the pool is full or the buffer is small.
  static void Release(Bytes&& buffer);
  // Gives the block's buffer back and leaves the block without data.
  static void Release(FileStreamBlock& block);
  // Frees the pooled buffers.
  static void Clear();
  // Number of buffers held now.
  static std::size_t Pooled();

  // Held by each stream for its lifetime: a splitter takes buffers (the pool lives while one
  // does), a combiner only gives them back. The depth is the number of blocks the stream may hold.
  class StreamLease {
   public:
    explicit StreamLease(bool takesBuffers = true, std::size_t depth = kDefaultDepth);
    ~StreamLease();
    StreamLease(const StreamLease&) = delete;
    StreamLease& operator=(const StreamLease&) = delete;
    void SetDepth(std::size_t depth);

   private:
    bool takesBuffers_;
    std::size_t depth_;
  };
};

// Status of a block file stream (FileStreamSplitter, FileStreamCombiner).
enum class FileStreamStatus : std::int32_t { Running = 0, Failed = 1, Completed = 2 };

TAVRIN_JSON_CONTRACT(FileStreamBlock::Segment);
TAVRIN_JSON_CONTRACT(FileStreamBlock);
TAVRIN_JSON_CONTRACT(FTFile);

// Registers FileStreamBlock and FTFile as envelope types ("TavrinSCM.FileStreamBlock, TavrinSCM",
// "TavrinSCM.FTFile, TavrinSCM"). Idempotent; called by the programs and tests at start-up.
void RegisterBlockRecordJsonTypes();

}  // namespace tavrin
