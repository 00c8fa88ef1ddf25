#pragma once
// A table from a 64-bit identifier (a WUID or an RUID) to a file of the model: an open-addressing
// table (its slots hold the entries themselves, so an insert allocates nothing once room is
// reserved). Its definition stays in FileTable.cpp, so that the many files including the model's
// headers do not compile it.
//
// Thread contract: none of its own; the owner guards it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin {

class WorkspaceFile;

class FileTable {
 public:
  FileTable();
  ~FileTable();
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // The file entered under the identifier; null when none is.
  std::shared_ptr<WorkspaceFile> Find(std::uint64_t id) const;
  // Enters the file unless one is entered under the identifier already (false then, the table
  // unchanged).
  bool Insert(std::uint64_t id, const std::shared_ptr<WorkspaceFile>& file);
  // Enters the file, in place of one entered under the identifier before.
  void Assign(std::uint64_t id, const std::shared_ptr<WorkspaceFile>& file);
  // Many files at once, file i under ids[i], in one pass that fetches the slots of the entries
  // ahead while one goes in (a large table's slots are mostly not in the cache). InsertAll is
  // Insert on each in order (inserted[i] false where the identifier was taken, also by an earlier
  // entry); AssignAll is Assign on each in order.
  void InsertAll(const std::uint64_t* ids, const std::shared_ptr<WorkspaceFile>* files, std::size_t count,
                 char* inserted);
  void AssignAll(const std::uint64_t* ids, const std::shared_ptr<WorkspaceFile>* files, std::size_t count);
  // The same with the references handed over (files[i] under ids[i]): none is taken again.
  void AssignAll(const std::uint64_t* ids, std::vector<std::shared_ptr<WorkspaceFile>> files);
  // Takes out the file entered under the identifier; false when none was.
  bool Erase(std::uint64_t id);
  // Room for that many entries in all, so that they go in without growing the table.
  void Reserve(std::size_t count);
  std::size_t Size() const;

  // Calls visit(id, file) for each entry, in no particular order; visit must not change the table.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    ForEachEntry([](void* context, std::uint64_t id,
                    const std::shared_ptr<WorkspaceFile>& file) { (*static_cast<Visit*>(context))(id, file); },
                 &visit);
  }

 private:
  using Visitor = void (*)(void* context, std::uint64_t id, const std::shared_ptr<WorkspaceFile>& file);
  void ForEachEntry(Visitor visitor, void* context) const;

  struct Slots;
  std::unique_ptr<Slots> slots_;
};

}  // namespace tavrin
