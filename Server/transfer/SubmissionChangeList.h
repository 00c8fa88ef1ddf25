#pragma once
// A change list while its submission is in flight: the same header as a ChangeList, with the
// submitted FileOperation records themselves as its operations. When the file server has received
// every file, it becomes an ordinary ChangeList of the branch.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"

namespace tavrin {

struct SubmissionChangeList {
  SharedString R;                // repository
  SharedString B;                // branch
  SharedString U;                // user who submits
  SharedString W;                // workspace
  std::optional<std::string> D;  // description
  std::uint64_t T = 0;           // UTC ticks
  std::vector<std::shared_ptr<FileOperation>> O;
  std::uint64_t Id = 0;  // CLID

  // A new ChangeList with the same header and one converted operation per submitted one, in order
  // (null entries are left out).
  std::shared_ptr<ChangeList> ToChangeList() const;

  // The change-list form of one submitted operation: name, path, RUID, revision, both move ends
  // (shared), size and MD5; Obliterate stays false.
  static std::shared_ptr<ChangeList::Operation> ToCLFileOperation(const FileOperation& f);
};

}  // namespace tavrin
