/*
 * Keeps folder records in one flat binary file and answers whether a record can stand in for a new
 * listing. Save writes the magic, then 64-bit words in the machine's own byte order: the record
 * count, the records, and a checksum of all words before it. Load takes exactly that shape and
 * otherwise returns no records.
 */
#include "Workspace/transfer/ListedFolders.h"

#include <cstring>
#include <vector>

#include "Common/files/UtilsFiles.h"
#include "Workspace/disk/TreeListing.h"

namespace tavrin {

namespace {

constexpr char kListedFoldersMagic[8] = {'T', 'V', 'L', 'F', 'L', 'D', '0', '1'};
// Folder, four stamp words, listedFrom and three digest words: 1 + 4 + 1 + 3. Save and Load must
// agree on this order, since the checksum cannot tell a reordered layout.
constexpr std::size_t kWordsPerRecord = 9;

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t HashOf(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The cast keeps bytes above 127 from being sign-extended where char is signed.
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return Mix(h ^ name.size());
}

std::uint64_t Checksum(const std::vector<std::uint64_t>& words, std::size_t count) {
  std::uint64_t sum = 0x6a09e667f3bcc908ULL;
  for (std::size_t i = 0; i < count; ++i) sum = Mix(sum ^ words[i]) + i;
  return sum;
}

}  // namespace

// The sums wrap modulo 2^64, so order is lost but a name added twice counts twice.
void ListedFolders::Digest::Add(std::string_view name) {
  const std::uint64_t h = HashOf(name);
  ++files;
  sum += h;
  mixed += Mix(h + 0x9e3779b97f4a7c15ULL);
}

std::string ListedFolders::PathIn(const std::string& metadataRoot) { return metadataRoot + "listed-folders.bin"; }

ListedFolders ListedFolders::Load(const std::string& path) {
  ListedFolders loaded;
  const std::optional<std::string> bytes = Utils::ReadAllBytes(path);
  // At least 24 bytes: magic, count and checksum. So words holds two or more entries, and the
  // subtraction of 2 below cannot wrap.
  if (!bytes || bytes->size() < sizeof(kListedFoldersMagic) + 16 ||
      (bytes->size() - sizeof(kListedFoldersMagic)) % 8 != 0 ||
      std::memcmp(bytes->data(), kListedFoldersMagic, sizeof(kListedFoldersMagic)) != 0)
    return loaded;
  std::vector<std::uint64_t> words((bytes->size() - sizeof(kListedFoldersMagic)) / 8);
  std::memcpy(words.data(), bytes->data() + sizeof(kListedFoldersMagic), words.size() * 8);
  const std::uint64_t count = words[0];
  // The division bounds count before it is multiplied, so a huge count cannot overflow. Two
  // records need 20 words: (20 - 2) / 9 = 2.
  if (count > (words.size() - 2) / kWordsPerRecord || words.size() != 2 + count * kWordsPerRecord ||
      Checksum(words, words.size() - 1) != words.back())
    return loaded;
  loaded.records_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t* w = &words[1 + i * kWordsPerRecord];
    Record record;
    record.stamp = {w[1], w[2], static_cast<std::int64_t>(w[3]), static_cast<std::int64_t>(w[4])};
    record.listedFrom = static_cast<std::int64_t>(w[5]);
    record.present = {w[6], w[7], w[8]};
    loaded.records_.emplace(w[0], record);
  }
  return loaded;
}

bool ListedFolders::Save(const std::string& path) const {
  std::vector<std::uint64_t> words;
  words.reserve(2 + records_.size() * kWordsPerRecord);
  words.push_back(records_.size());
  for (const auto& [folder, record] : records_) {
    words.insert(words.end(),
                 {folder, record.stamp.device, record.stamp.inode, static_cast<std::uint64_t>(record.stamp.writeTicks),
                  static_cast<std::uint64_t>(record.stamp.changeTicks), static_cast<std::uint64_t>(record.listedFrom),
                  record.present.files, record.present.sum, record.present.mixed});
  }
  // The checksum is computed before the push, so it covers the count and the records but not
  // itself.
  words.push_back(Checksum(words, words.size()));
  std::string bytes(kListedFoldersMagic, sizeof(kListedFoldersMagic));
  bytes.append(reinterpret_cast<const char*>(words.data()), words.size() * 8);
  // A cache: the new file is moved in whole, with no flush; whatever a crash leaves is either a
  // record once written or a file that does not read as one.
  try {
    Utils::ReplaceFileWithoutFlush(path, bytes);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool ListedFolders::Current(std::uint64_t folder, const Digest& files,
                            const std::optional<DiskFolderStamp>& now) const {
  // No record, or a digest that differs, means not current whatever the stamps say.
  const auto found = records_.find(folder);
  if (found == records_.end() || found->second.present != files) return false;
  return !TreeListing::MayHaveChanged(found->second.stamp, now, found->second.listedFrom);
}

}  // namespace tavrin
