// The notes of the files just submitted, kept on disk from the submit to the refresh that takes
// them (RevisionTables.h).
#include <cstdio>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsFiles.h"
#include "Workspace/store/RevisionTables.h"

namespace tavrin {

namespace {

constexpr const char* kKeptNotesFile = "submitted.json";

}  // namespace

// One note as it is kept: the file, the revision it was submitted as, and the size and write time
// the submit read of it (absent when it did not read them).
struct KeptSubmittedNote : json::Record {
  std::uint64_t W = 0;
  std::int32_t R = 0;
  std::optional<std::int64_t> FS;
  std::optional<std::int64_t> LWT;
};

TAVRIN_JSON_CONTRACT(KeptSubmittedNote);
TAVRIN_JSON_CONTRACT(KeptSubmittedNote) {
  static const auto& info = json::RecordContract<KeptSubmittedNote>("KeptSubmittedNote")
                                .Member("W", &KeptSubmittedNote::W)
                                .Member("R", &KeptSubmittedNote::R)
                                .Member("FS", &KeptSubmittedNote::FS)
                                .Member("LWT", &KeptSubmittedNote::LWT)
                                .Build();
  return info;
}

bool RevisionTables::KeepJustSubmitted() {
  const std::string path = PathOf(kKeptNotesFile);
  std::vector<KeptSubmittedNote> notes;
  notes.reserve(justSubmitted_.size());
  for (const auto& [wuid, noted] : justSubmitted_) {
    KeptSubmittedNote note;
    note.W = wuid;
    note.R = noted.revision;
    note.FS = noted.size;
    note.LWT = noted.lastWriteTicks;
    notes.push_back(note);
  }
  // Not flushed: a note lost to a power cut leaves its file modified on top of the revision before,
  // as a note never written would.
  try {
    Utils::ReplaceFileWithoutFlush(path, Utils::SerializeJson(notes));
  } catch (const std::exception& e) {
    Utils::LogFileFailure("save", path, e);
    return false;
  }
  keptJustSubmittedOnDisk_ = true;
  return true;
}

void RevisionTables::ReadKeptJustSubmitted() {
  if (keptJustSubmittedRead_) return;
  keptJustSubmittedRead_ = true;
  const std::string path = PathOf(kKeptNotesFile);
  const auto text = Utils::ReadAllText(path, 64u << 20);
  if (!text) return;
  keptJustSubmittedOnDisk_ = true;
  // A file that does not read (cut short by a power cut) holds no note.
  const auto notes = Utils::DeserializeFromJsonString<std::vector<KeptSubmittedNote>>(*text);
  if (!notes) return;
  for (const KeptSubmittedNote& note : *notes) {
    if (note.W == 0 || note.R <= 0 || justSubmitted_.contains(note.W)) continue;
    justSubmitted_[note.W] = {note.R, note.FS, note.LWT};
    justSubmittedTakenIn_[note.W] = note.R;
  }
}

void RevisionTables::SettleKeptJustSubmitted() {
  for (const auto& [wuid, revision] : justSubmittedTakenIn_) {
    auto held = justSubmitted_.find(wuid);
    if (held != justSubmitted_.end() && held->second.revision == revision) justSubmitted_.erase(held);
  }
  justSubmittedTakenIn_.clear();
  if (!keptJustSubmittedOnDisk_ || !justSubmitted_.empty()) return;
  const std::string path = PathOf(kKeptNotesFile);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    if (const auto* logger = host_.Logger()) logger->Warn("Unable to delete the file " + path + ".");
    return;
  }
  keptJustSubmittedOnDisk_ = false;
}

}  // namespace tavrin
