#pragma once
// Copying files by descriptor. A copy that replaces a file is written beside it under a temporary
// name, synced and then renamed over the name, so the name always holds either its earlier file
// or the complete copy, never a part of it.
#include <cstdint>
#include <functional>
#include <string>

#include "Common/Json/JsonTypes.h"

namespace tavrin {

// Copies every byte of `from` (from its current offset) to `to`, hashing them on the way (MD5 in
// the system's 128-bit form). False with the reason on a read or write error.
bool CopyFileContent(int from, int to, std::int64_t& size, UInt128& md5, std::string& reason);

// Writes the bytes of `from` under `name` in the open folder: into `temporaryName` beside it
// (created new; a file left there by an earlier attempt is replaced), synced, then renamed over
// `name`. The temporary file is removed when the copy fails. Neither name may hold a separator.
// beforeRename runs once the temporary file is complete (crash tests stop there).
bool ReplaceFileInFolder(int folder, const std::string& name, const std::string& temporaryName, int from,
                         std::int64_t& size, UInt128& md5, std::string& reason,
                         const std::function<void()>& beforeRename = {});

}  // namespace tavrin
