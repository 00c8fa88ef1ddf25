#pragma once
// EditRepositoryMapEntry: adds one entry to a repository map or edits one: a workspace path, a
// repository and a branch chosen from a repository table (repository name -> its branch names, in
// the server's order). Set returns a new entry with the path exactly as typed (the map normalises
// it when it stores the entry) and the chosen repository and branch (none when nothing is
// chosen); an empty path is refused with "Invalid repository path." and the window stays open.
// Cancel, Escape and the close box return nothing. The root entry "/" keeps its path: editing it
// disables the path box.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TavrinSCM/repository/RepositoryRecords.h"

namespace Ui {
class EditRepositoryMapEntry;
}

namespace tavrin {

class EditRepositoryMapEntry : public QDialog {
  Q_OBJECT

 public:
  using RepositoryTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

  // Adding (newEntry) or editing the entry with these values; the table is copied.
  EditRepositoryMapEntry(bool newEntry, RepositoryTable repositories, const std::string& workspacePath,
                         const std::optional<std::string>& repository, const std::optional<std::string>& branch,
                         QWidget* parent = nullptr);
  ~EditRepositoryMapEntry() override;

  // None until Set closed the window.
  const std::optional<RepositoryMap::Entry>& ResultEntry() const { return result_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnClickSet();
  void OnRepositorySelected();

  std::unique_ptr<Ui::EditRepositoryMapEntry> ui_;
  RepositoryTable repositories_;
  std::optional<RepositoryMap::Entry> result_;
};

}  // namespace tavrin
