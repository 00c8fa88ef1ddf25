#pragma once
// ChangeListAttachmentsModel: the rows of an attachments list, one AttachmentEntry per attachment:
// its key, the name shown and a details line (who attached it, when, and whether a copy is in the
// local folder). A new listing replaces every row; the list's selection goes with them.
//
// Thread contract: user-interface thread.
#include <QAbstractListModel>

#include <string>
#include <vector>

namespace tavrin {

class ChangeListAttachmentsModel : public QAbstractListModel {
  Q_OBJECT

 public:
  struct AttachmentEntry {
    std::string Key;       // "" when the attachment has none
    std::string FileName;  // the name shown
    std::string Details;   // the second line of the row
  };
  enum Role { DetailsRole = Qt::UserRole + 1, KeyRole };

  explicit ChangeListAttachmentsModel(QObject* parent = nullptr);

  void SetEntries(std::vector<AttachmentEntry> entries);
  const std::vector<AttachmentEntry>& Entries() const { return entries_; }
  // The entry of a row of this model, or null.
  const AttachmentEntry* EntryAt(const QModelIndex& index) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::vector<AttachmentEntry> entries_;
};

}  // namespace tavrin
