#pragma once
// ChangeListAttachmentsPanel: the files attached to one change list or stash, with Refresh, Upload
// and Delete, and a double click that downloads an attachment into the workspace's local folder
// for that source and opens the folder. Every operation is a request queued on the workspace;
// uploads, downloads and deletions are followed by a progress dialog, listings are not.
//
// Modes, chosen by the Initialize overload: 1 a submitted change list (attachments on the server),
// 2 a workspace change list (kept locally; the default change list takes none, so it gets no
// buttons), 3 a stash (on the server for a remote stash, locally for a local one); 0 with no
// source: nothing is listed. The local folders are those the workspace keeps its copies in:
//   stash:                   <app data>/stashes/<user>/<server GUID>/attachments/files/<GUID>
//   workspace change list:   <app data>/workspaces/<workspace>/metadata/workspacecl-attachments/<Id>
//   submitted change list:   <app data>/workspaces/<workspace>/metadata/<repository>/<branch>/cl/<Id>
// A name that is not one safe path name (a repository called "..", say) gives no local folder.
//
// The panel decides only what its embedder allows (editable, SetUploadDeleteEnabled) and that a
// deletion needs a selected attachment with a key; the workspace and the server check rights.
// Dialogs open over the owner window (the embedder's, else the panel's own visible window); an
// upload needs one.
//
// Thread contract: user-interface thread. A listing completes on the workspace's worker and is
// posted back; a result for a source the panel no longer shows is dropped.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UI/Controls/ChangeListAttachmentsModel.h"

namespace Ui {
class ChangeListAttachmentsPanel;
}

namespace tavrin {

struct ChangeList;
struct ChangeListAttachment;
struct StashChangeList;
class TavrinResult;
class LocalizationSubscription;
class Request;
class WorkspaceReader;
class WorkspaceCL;

class ChangeListAttachmentsPanel : public QWidget {
  Q_OBJECT

 public:
  using AttachmentEntry = ChangeListAttachmentsModel::AttachmentEntry;
  enum SourceMode : std::int32_t { NoSource = 0, ServerChangeListMode = 1, WorkspaceChangeListMode = 2, StashMode = 3 };

  explicit ChangeListAttachmentsPanel(QWidget* parent = nullptr);
  ~ChangeListAttachmentsPanel() override;

  // Points the panel at the source (none: mode 0) and lists its attachments.
  void Initialize(std::shared_ptr<const ChangeList> changeList, std::shared_ptr<WorkspaceReader> workspace,
                  bool editable);
  void Initialize(std::shared_ptr<const WorkspaceCL> changeList, std::shared_ptr<WorkspaceReader> workspace,
                  bool editable);
  void Initialize(std::shared_ptr<const StashChangeList> stash, std::shared_ptr<WorkspaceReader> workspace,
                  bool editable);
  // Lets go of the source and the workspace (mode 0) and empties the list; a listing still under
  // way is dropped when it completes.
  void Clear();

  // For an embedder that decides on uploads and deletions itself after Initialize.
  void SetUploadDeleteEnabled(bool enabled);
  // The framed group's header ("Attachments") and frame; hosts turn both off.
  bool ShowHeader() const { return showHeader_; }
  void SetShowHeader(bool show) { showHeader_ = show; }
  void RefreshHeaderText();
  void SetFrameVisible(bool visible);

  // Count 0 (raising AttachmentCountChanged), no rows, Delete disabled.
  void ResetListing();
  // Lists the attachments of the source again.
  void RefreshAttachments();
  // Downloads the attachment into the local folder, lists again and opens the folder; `done` runs
  // once the progress dialog has closed (at once when nothing was queued).
  void DownloadAttachment(const AttachmentEntry& entry, std::function<void()> done = {});
  // The second half of Upload: the file the picker gave.
  void UploadFile(const QString& path);

  // The rows of a listing, sorted by name and then key (letter case ignored); `root` is the local
  // folder that tells which attachments are cached.
  static std::vector<AttachmentEntry> BuildEntries(const std::vector<ChangeListAttachment>& attachments,
                                                   const std::string& root);
  // The local folder of the source's attachments ("" when a name in it is not a safe path name).
  std::string GetLocalMetadataRoot() const;
  // "yyyy-MM-dd HH:mm:ss" in local time; "<unknown-time>" for 0 or a time beyond the calendar.
  static QString FormatTimestamp(std::int64_t utcTicks);
  // The path with a folder separator at its end (a blank path, or one ending in "\" or "/", as is).
  static std::string EnsureTrailingSlash(const std::string& path);

  std::int32_t Mode() const { return mode_; }
  bool Editable() const { return editable_; }
  std::int32_t AttachmentCount() const { return attachmentCount_; }
  const ChangeListAttachmentsModel& Attachments() const { return *model_; }
  // The window the panel's dialogs open over; none: the panel's own window while it is shown.
  void SetOwnerWindow(QWidget* owner) { owner_ = owner; }
  QWidget* OwnerWindow() const;

 Q_SIGNALS:
  void AttachmentCountChanged(int count);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void InitializeCommon(std::shared_ptr<WorkspaceReader> workspace, bool editable, std::int32_t mode, bool showActions);
  void SetCount(std::int32_t count);
  void OnListingCompleted(std::int32_t mode, std::uint64_t clid, const std::string& guid,
                          const WorkspaceReader* workspace, std::shared_ptr<const TavrinResult> result);
  bool StillShows(std::int32_t mode, std::uint64_t clid, const std::string& guid,
                  const WorkspaceReader* workspace) const;
  // The attachment selected in the list, or null.
  const AttachmentEntry* SelectedEntry() const;
  // Queues the request and follows it with a progress dialog over the owner; `closed` runs when
  // the dialog has closed (at once without an owner) with the request's result.
  void RunWithProgress(const std::shared_ptr<Request>& request,
                       std::function<void(std::shared_ptr<const TavrinResult>)> closed);
  void LogError(const std::string& text) const;

  void OnRefreshAttachments_Click();
  void OnUploadAttachment_Click();
  void OnDeleteAttachment_Click();
  void OnAttachmentsDoubleTapped();
  void OnAttachmentsSelectionChanged();

  std::unique_ptr<Ui::ChangeListAttachmentsPanel> ui_;
  ChangeListAttachmentsModel* model_ = nullptr;
  std::unique_ptr<LocalizationSubscription> subscription_;
  int cultureShown_ = 0;

  std::int32_t mode_ = NoSource;
  std::shared_ptr<const ChangeList> changeList_;
  std::shared_ptr<const WorkspaceCL> workspaceChangeList_;
  std::shared_ptr<const StashChangeList> stash_;
  std::shared_ptr<WorkspaceReader> workspace_;
  QPointer<QWidget> owner_;
  std::int32_t attachmentCount_ = 0;
  bool editable_ = true;
  bool uploadDeleteEnabled_ = true;
  bool showHeader_ = true;
};

}  // namespace tavrin
