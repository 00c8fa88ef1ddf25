#pragma once
// What a sync found when it last listed each folder of the workspace: the folder's stamp before
// its entries were read, when that listing began, and a digest of the model's files of the folder
// it found there, every one of them. A later sync takes such a record in place of a listing only
// while it is provably current: the folder has the same stamp (the same folder, and no entry
// added, removed or renamed since, which would move its change time), its times lie well before
// the listing began (a change within one clock tick of a listing may leave the times as they
// were), and the model's files of the folder have the same digest.
//
// The record is a cache: a file that is missing, cut short or unreadable is an empty record, and
// any record once written stays a true account of its listings, so it is replaced without a flush
// to disk ("listed-folders.bin" in the workspace's metadata folder).
//
// Owns: the records, by folder identifier. Thread contract: one thread at a time (the sync's).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

class ListedFolders {
 public:
  // A set of file names, summed so that the order they are added in does not count.
  struct Digest {
    std::uint64_t files = 0;
    std::uint64_t sum = 0;
    std::uint64_t mixed = 0;
    void Add(std::string_view name);
    bool operator==(const Digest&) const = default;
  };
  struct Record {
    DiskFolderStamp stamp;        // the folder as it was before its entries were read
    std::int64_t listedFrom = 0;  // UTC ticks when the listing began
    Digest present;               // the model's files of the folder, all found in the listing
  };

  // The record file of the metadata folder ("<...>/workspaces/<name>/").
  static std::string PathIn(const std::string& metadataRoot);
  // The records saved at the path; none when the file is missing or not a whole record file.
  static ListedFolders Load(const std::string& path);
  // Replaces the file at the path with these records; false when it could not be written.
  bool Save(const std::string& path) const;

  // True when the folder's record stands for a listing of it now: its files are the ones of the
  // digest, all present. now is the folder's stamp now (nothing: gone or unreadable).
  bool Current(std::uint64_t folder, const Digest& files, const std::optional<DiskFolderStamp>& now) const;

  void Set(std::uint64_t folder, const Record& record) { records_[folder] = record; }
  void Forget(std::uint64_t folder) { records_.erase(folder); }
  void Clear() { records_.clear(); }
  const std::unordered_map<std::uint64_t, Record>& Records() const { return records_; }

 private:
  std::unordered_map<std::uint64_t, Record> records_;
};

}  // namespace tavrin
