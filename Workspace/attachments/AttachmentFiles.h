#pragma once
// The file rules of attachments, shared by the attachment tables and requests: attachment keys,
// the target of a download, and the copies into and out of the attachment folders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/JsonTypes.h"

namespace tavrin::attachments {

// The trimmed, lower-cased text when it is a valid attachment key (which also makes it one safe
// path component); nothing otherwise.
std::optional<std::string> NormalizeKey(std::string_view text);
// The key a download or delete names: the last component of the text given (a path is allowed).
std::optional<std::string> KeyFromName(std::string_view text);
// The file name of a local path (its last component, as written).
std::string FileNameOf(std::string_view path);
// True for a path that names an existing regular file.
bool IsExistingFile(const std::string& path);

// Where a download lands: an existing folder or a path ending in "/" or "\" (the folder is made)
// gives the folder and the key; any other path is the target file (its folder is made). Nothing
// (with the reason) when a folder cannot be made.
std::optional<std::string> ResolveDownloadTarget(const std::string& targetPath, const std::string& key,
                                                 std::string& reason);

// Copies a file over another through a temporary file beside the target, unless both name the same
// file on disk (two names that differ only in letter case are two files here). False with the
// reason.
bool CopyAttachmentFile(const std::string& source, const std::string& target, std::string& reason);

// Copies a local file under the key into a folder of ours (made when missing), hashing the bytes
// copied. False with the reason.
bool CopyIntoFolder(const std::string& source, const std::string& folder, const std::string& key, std::int64_t& size,
                    UInt128& md5, std::string& reason);

}  // namespace tavrin::attachments
