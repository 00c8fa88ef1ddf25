#pragma once
// StashViewUC: the stashes of one workspace as the main window's "Stash" tab shows them: a Filters
// button with the number of active filters, opening a pop-up of the filters (user, description,
// location, only compatible, reset); a row of seven column titles whose splitters set the widths
// of the stash list's columns; the stash list (StashView) below; and at the right end of the titles
// an Attachments button with the attachment count, opening a pop-up with the attachments panel of
// the stash the selection belongs to.
//
// The panel turns the filter choices into the list's filter state and keeps the attachments panel
// on the selected stash (not listed again while the selection stays in that stash); a local stash,
// or a server stash that names the user or a group of the user among its owners, may have
// attachments uploaded and deleted.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>
#include <string>

namespace Ui {
class StashViewUC;
}

namespace tavrin {

class ChangeListAttachmentsPanel;
class LocalizationSubscription;
class StashView;
class WorkspaceReader;

class StashViewUC : public QWidget {
  Q_OBJECT

 public:
  explicit StashViewUC(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent = nullptr);
  ~StashViewUC() override;

  const std::shared_ptr<WorkspaceReader>& GetWorkspace() const { return workspace_; }
  StashView* View() const { return view_; }
  ChangeListAttachmentsPanel* AttachmentsPanel() const;
  // Rebuilds the list.
  void UpdateUI();
  // Points the attachments panel at the selected stash, or empties it.
  void UpdateAttachmentsPanel();
  // Detaches everything before the main window drops the panel.
  void Release();
  // The GUID of the stash the attachments panel shows ("" for none).
  const std::string& ShownStashGUID() const { return shownGuid_; }
  bool IsFiltersPopupOpen() const;
  bool IsAttachmentsPopupOpen() const;
  // The header's column widths went to the list.
  void OnStashColumnDefinitionPropertyChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void OnLocalizationChanged();
  void UpdateAvailableFilters();
  void UpdateFilter();
  void RefreshFilterCount();
  void RefreshAttachmentCountLabel();
  void OnFiltersButtonClick();
  void OnAttachmentsButtonClick();
  void OnResetFilters();
  void CloseAttachmentsPopup();
  void ClearPanel();
  void FitButton(QWidget* button, int minimumWidth);

  std::unique_ptr<Ui::StashViewUC> ui_;
  std::shared_ptr<WorkspaceReader> workspace_;
  StashView* view_ = nullptr;
  std::unique_ptr<LocalizationSubscription> subscription_;
  std::string shownGuid_;
};

}  // namespace tavrin
