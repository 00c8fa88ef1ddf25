#pragma once
// The workspace's small record files (settings, change lists, tags): saved through the safe save
// (the change lists through a move without flushes), but only when what they hold changes. A
// command that loads a workspace and leaves these records as they were writes nothing: the file
// that already holds the same bytes is the old state and the new one at once, so no flush or move
// is needed to keep either.
#include <string>
#include <string_view>

#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin::metadata {

// True when the file at the path is there and holds exactly these bytes (a save stopped between
// its moves leaves no file at the path, and the text is written again then).
bool FileHolds(const std::string& path, std::string_view text);

// The safe save of the text, skipped when the file already holds it. False when a save was needed
// and failed.
bool SaveTextIfChanged(std::string_view text, const std::string& path);

// The text moved in one step onto the file (written to path + ".tmp", then renamed over it), skipped
// when the file already holds it; the folder is created when missing. Nothing is flushed: for a
// record whose writers keep no promise past a power cut (the change lists are rewritten whole after
// each change), a process ended at any step leaves the old file or the new one, never none and
// never half of either. beforeMove, when given, runs once the temporary file is whole. False when a
// save was needed and failed (the old file is then as it was).
bool ReplaceTextIfChanged(std::string_view text, const std::string& path, void (*beforeMove)() = nullptr);

// The record indented, as SerializeAndSaveToFile writes it, saved as above. Never throws.
template <class T>
bool SaveRecordIfChanged(const T& record, const std::string& path) {
  try {
    return SaveTextIfChanged(Utils::SerializeJson(record, true), path);
  } catch (const std::exception& e) {
    Utils::LogFileFailure("save", path, e);
    return false;
  }
}

}  // namespace tavrin::metadata
