#include "Server/repository/FileEntry.h"

namespace tavrin {

void FileEntry::AddOperation(OperationPtr op) {
  if (!op) return;
  // Most files have one revision: the list grows from exactly one slot, then from four.
  if (operations_.size() == 1) operations_.reserve(4);
  if (op->Op == FileOperationNames::Edit && op->MD && op->MD->File) name_ = *op->MD->File;
  operations_.push_back(std::move(op));
}

const FileEntry::OperationPtr& FileEntry::LastOperation() const {
  static const OperationPtr none;
  return operations_.empty() ? none : operations_.back();
}

void FileEntry::MarkObliterateOnAllOperations() {
  if (operations_.size() < 2) return;
  for (const OperationPtr& op : operations_) op->Obliterate = true;
}

bool FileEntry::IsDeletedAtHead() const {
  const OperationPtr& last = LastOperation();
  return last && (last->Op == FileOperationNames::Delete || last->Op == FileOperationNames::Move);
}

}  // namespace tavrin
