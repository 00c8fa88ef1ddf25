#pragma once
// DescriptionTagsModel: the tags written in a change-list description ("#name value" and bare
// "#name"), one row each in the order the description's evaluation gives them, with the name in
// column 0 and the value in column 1. SetText evaluates a new text; rows that stay the same are
// kept, the rest change as inserted, removed and changed rows.
//
// Thread contract: user-interface thread.
#include <QAbstractTableModel>

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class DescriptionTagsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // One tag of a description: its name in lower case and its value as written ("" for a bare tag).
  struct Tag {
    std::string Name;
    std::string Value;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  enum Column { NameColumn = 0, ValueColumn = 1, ColumnCount = 2 };

  explicit DescriptionTagsModel(QObject* parent = nullptr);

  // The tags of the text; none when it holds no tag.
  static std::vector<Tag> EvaluateTags(std::string_view text);
  // Shows the tags of the text.
  void SetText(std::string_view text);
  const std::vector<Tag>& Tags() const { return tags_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::vector<Tag> tags_;
};

}  // namespace tavrin
