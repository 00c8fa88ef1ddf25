/*
 * Lists the attachments of one source, a server change list, a workspace change list or a stash,
 * and uploads, downloads or deletes them through workspace requests. Initialize stores the source
 * and its mode, empties the list and asks for a listing; the answer comes back on the
 * user-interface thread and is used only if StillShows confirms that the panel still has that
 * source. Uploads, downloads and deletes go through RunWithProgress and, on success, ask for a new
 * listing instead of editing the rows. Their branches rely on one source pointer being set
 * whenever mode_ is not NoSource.
 */
#include "UI/Controls/ChangeListAttachmentsPanel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "Common/base/TavrinRequest.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/LocalDateTime.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "UI/Controls/AttachmentEntryDelegate.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/ResultMessageResolver.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/attachments/AttachmentRequests.h"
#include "ui_ChangeListAttachmentsPanel.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// No value, an empty string and a string of blanks are all blank. The unsigned char parameter
// matters: isspace is undefined for negative values, which bytes of UTF-8 text can be where char
// is signed.
bool IsBlank(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Ordinal comparison without regard to letter case.
int CompareIgnoringCase(const std::string& a, const std::string& b) {
  // Going through QString folds letters outside ASCII too. "Plan.TXT" and "plan.txt" compare
  // equal.
  return QString::compare(QString::fromStdString(a), QString::fromStdString(b), Qt::CaseInsensitive);
}

// The folder below the application-data folder, each part a single safe name; "" when one is not.
std::string JoinBelowAppData(const std::vector<std::string>& parts) {
  // One unusable part makes the whole result empty instead of being left out, since a shortened
  // path would point at another folder. Callers treat "" as having no local folder.
  fs::path folder(Utils::GetApplicationDataPath());
  for (const std::string& part : parts) {
    if (!PathComponent::Make(part)) return {};
    folder /= part;
  }
  return folder.string();
}

}  // namespace

ChangeListAttachmentsPanel::ChangeListAttachmentsPanel(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ChangeListAttachmentsPanel>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  // The model must be set before the selection signal is connected below, because setModel gives
  // the view a new selection model and a connection to the old one would never fire.
  model_ = new ChangeListAttachmentsModel(this);
  ui_->lvDocuments->setModel(model_);
  ui_->lvDocuments->setItemDelegate(new AttachmentEntryDelegate(ui_->lvDocuments));
  subscription_ = std::make_unique<LocalizationSubscription>([this] {
    // The version is noted as soon as the change is handled, so that showEvent does not fetch the
    // same listing again for it.
    cultureShown_ = LocalizationBindingSource::CultureVersion();
    RefreshAttachments();
  });
  cultureShown_ = LocalizationBindingSource::CultureVersion();
  connect(ui_->lvDocuments, &QAbstractItemView::doubleClicked, this, [this] { OnAttachmentsDoubleTapped(); });
  connect(ui_->lvDocuments->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { OnAttachmentsSelectionChanged(); });
  connect(ui_->btnCLDocsRefresh, &QPushButton::clicked, this, [this] { OnRefreshAttachments_Click(); });
  connect(ui_->btnCLDocsUpload, &QPushButton::clicked, this, [this] { OnUploadAttachment_Click(); });
  connect(ui_->btnCLDocsDelete, &QPushButton::clicked, this, [this] { OnDeleteAttachment_Click(); });
  ui_->spActions->setVisible(true);
  // Nothing is selected yet; OnAttachmentsSelectionChanged turns the button on once a row with a
  // key is picked.
  ui_->btnCLDocsDelete->setEnabled(false);
  RefreshHeaderText();
}

// The types behind ui_ and subscription_ are complete in this file, as their deletion requires.
ChangeListAttachmentsPanel::~ChangeListAttachmentsPanel() = default;

// ---- Sources ----

void ChangeListAttachmentsPanel::InitializeCommon(std::shared_ptr<WorkspaceReader> workspace, bool editable,
                                                  std::int32_t mode, bool showActions) {
  workspace_ = std::move(workspace);
  editable_ = editable;
  uploadDeleteEnabled_ = editable;
  mode_ = mode;
  // Empties the list and reports a count of 0 before the new listing is requested, so rows of the
  // previous source are not shown under the new one while the answer is awaited.
  ResetListing();
  ui_->spActions->setVisible(showActions);
  ui_->btnCLDocsUpload->setEnabled(uploadDeleteEnabled_);
  ui_->btnCLDocsRefresh->setEnabled(true);
  // Comes last because it reads the workspace, mode and source stored before it. Without a source
  // it refreshes the header and stops.
  RefreshAttachments();
}

void ChangeListAttachmentsPanel::Initialize(std::shared_ptr<const ChangeList> changeList,
                                            std::shared_ptr<WorkspaceReader> workspace, bool editable) {
  // The mode is worked out before the move on the next line, after which the parameter is null and
  // would always give NoSource.
  const std::int32_t mode = changeList ? ServerChangeListMode : NoSource;
  changeList_ = std::move(changeList);
  // The other sources are dropped, because later steps test stash_ first, then
  // workspaceChangeList_, and take changeList_ as the remaining case. A leftover stash would win
  // over the new change list.
  workspaceChangeList_.reset();
  stash_.reset();
  InitializeCommon(std::move(workspace), editable, mode, editable);
}

void ChangeListAttachmentsPanel::Initialize(std::shared_ptr<const WorkspaceCL> changeList,
                                            std::shared_ptr<WorkspaceReader> workspace, bool editable) {
  const std::int32_t mode = changeList ? WorkspaceChangeListMode : NoSource;
  // The default change list takes no attachments: no Refresh, Upload or Delete for it.
  const bool isDefault = changeList && changeList->Name() == WorkspaceCL::DefaultName;
  changeList_.reset();
  workspaceChangeList_ = std::move(changeList);
  stash_.reset();
  // For the default change list the row of buttons is hidden, but the listing is still requested.
  InitializeCommon(std::move(workspace), editable, mode, editable && !isDefault);
}

void ChangeListAttachmentsPanel::Initialize(std::shared_ptr<const StashChangeList> stash,
                                            std::shared_ptr<WorkspaceReader> workspace, bool editable) {
  // As in the other overloads, a null source gives NoSource and an empty panel, and the mode has
  // to be read before the pointer is moved.
  const std::int32_t mode = stash ? StashMode : NoSource;
  changeList_.reset();
  workspaceChangeList_.reset();
  stash_ = std::move(stash);
  InitializeCommon(std::move(workspace), editable, mode, editable);
}

// Besides emptying the list, dropping the workspace and the mode makes StillShows refuse the
// answer to a listing that is still under way.
void ChangeListAttachmentsPanel::Clear() {
  changeList_.reset();
  workspaceChangeList_.reset();
  stash_.reset();
  workspace_.reset();
  mode_ = NoSource;
  ResetListing();
}

// ---- Header, frame, buttons ----

void ChangeListAttachmentsPanel::RefreshHeaderText() {
  ui_->gbDocuments->setTitle(showHeader_ ? UIString("ChangeListAttachmentsPanel_Text_Attachments") : QString());
}

void ChangeListAttachmentsPanel::SetFrameVisible(bool visible) {
  if (visible) return;
  ui_->gbDocuments->setFlat(true);
  // The selector names the group box, so the style does not spread to other group boxes inside it.
  ui_->gbDocuments->setStyleSheet(QStringLiteral("QGroupBox#gbDocuments { border: 0; padding: 0; margin: 0; }"));
}

void ChangeListAttachmentsPanel::SetUploadDeleteEnabled(bool enabled) {
  uploadDeleteEnabled_ = enabled;
  ui_->btnCLDocsUpload->setEnabled(enabled);
  const AttachmentEntry* selected = SelectedEntry();
  // Worked out again here because changing the flag causes no selection signal. A row without a
  // key can't be deleted, since the requests name an attachment by its key.
  ui_->btnCLDocsDelete->setEnabled(enabled && selected && !IsBlank(selected->Key));
}

void ChangeListAttachmentsPanel::OnAttachmentsSelectionChanged() {
  const AttachmentEntry* selected = SelectedEntry();
  ui_->btnCLDocsDelete->setEnabled(editable_ && uploadDeleteEnabled_ && selected && !IsBlank(selected->Key));
}

// Returns the first selected row or null. The pointer leads into the model's entries and is good
// until the next SetEntries, so code that waits for an answer copies what it needs first.
const ChangeListAttachmentsPanel::AttachmentEntry* ChangeListAttachmentsPanel::SelectedEntry() const {
  const QModelIndexList rows = ui_->lvDocuments->selectionModel()->selectedRows();
  return rows.isEmpty() ? nullptr : model_->EntryAt(rows.front());
}

// An owner that was set wins; otherwise the panel's own window is used if it is visible. Null is a
// possible result: uploading then stops, while the messages are shown without an owner.
QWidget* ChangeListAttachmentsPanel::OwnerWindow() const {
  if (owner_) return owner_;
  QWidget* top = window();
  return top && top->isVisible() ? top : nullptr;
}

// ---- Listing ----

void ChangeListAttachmentsPanel::SetCount(std::int32_t count) {
  // Stored before the signal, so a slot that asks the panel for the count sees the new value.
  attachmentCount_ = count;
  Q_EMIT AttachmentCountChanged(count);
}

void ChangeListAttachmentsPanel::ResetListing() {
  SetCount(0);
  model_->SetEntries({});
  ui_->btnCLDocsDelete->setEnabled(false);
}

void ChangeListAttachmentsPanel::OnRefreshAttachments_Click() { RefreshAttachments(); }

void ChangeListAttachmentsPanel::RefreshAttachments() {
  // The title is renewed even without a source, because a change of language arrives through this
  // method as well.
  RefreshHeaderText();
  if (!workspace_ || mode_ == NoSource) return;
  // Kept off while the listing runs, so clicks don't pile up requests; OnListingCompleted sets it
  // again.
  ui_->btnCLDocsRefresh->setEnabled(false);
  const std::int32_t mode = mode_;
  // The source's identity is captured now and travels with the request, because the panel may show
  // something else when the answer comes. A stash is identified by its GUID and leaves this at 0.
  const std::uint64_t clid =
      mode == WorkspaceChangeListMode ? workspaceChangeList_->Id : (changeList_ ? changeList_->Id : 0);
  const std::string guid = mode == StashMode ? stash_->GUID.value_or("") : std::string();
  std::shared_ptr<Request> request;
  if (mode == StashMode) {
    auto list = std::make_shared<RequestListStashAttachments>();
    list->StashGUID = guid;
    request = list;
  } else if (mode == WorkspaceChangeListMode) {
    auto list = std::make_shared<RequestListWorkspaceChangeListAttachments>();
    list->CLID = clid;
    request = list;
  } else {
    auto list = std::make_shared<RequestListChangeListAttachments>();
    list->CLID = clid;
    request = list;
  }
  // The completion comes on the worker; only the posted half touches the panel, if it still exists.
  QPointer<ChangeListAttachmentsPanel> self(this);
  // A plain pointer that serves as an identity: it is compared in StillShows and never followed,
  // so it may outlive the workspace.
  const WorkspaceReader* workspace = workspace_.get();
  request->AddCompletedHandler([self, mode, clid, guid, workspace](Request& done) {
    auto result = done.Result();
    InvokeOnUIThread([self, mode, clid, guid, workspace, result = std::move(result)] {
      if (self) self->OnListingCompleted(mode, clid, guid, workspace, result);
    });
  });
  // Queued after the handler is attached; the other way round, a quick completion could be missed.
  workspace_->AddRequest(request);
}

bool ChangeListAttachmentsPanel::StillShows(std::int32_t mode, std::uint64_t clid, const std::string& guid,
                                            const WorkspaceReader* workspace) const {
  // Says whether an answer belongs to what the panel shows now. If change list 12 was asked for
  // and the panel has moved to 15, the ids differ and the answer is dropped. The same id from
  // another workspace or of another kind is refused as well.
  if (!workspace_ || mode_ == NoSource || workspace_.get() != workspace || mode_ != mode) return false;
  if (mode == StashMode) return stash_ && stash_->GUID.value_or("") == guid;
  if (mode == WorkspaceChangeListMode) return workspaceChangeList_ && workspaceChangeList_->Id == clid;
  return changeList_ && changeList_->Id == clid;
}

void ChangeListAttachmentsPanel::OnListingCompleted(std::int32_t mode, std::uint64_t clid, const std::string& guid,
                                                    const WorkspaceReader* workspace,
                                                    std::shared_ptr<const TavrinResult> result) {
  if (!StillShows(mode, clid, guid, workspace)) return;
  // Set before the results are examined, so that a failed listing, which returns early, does not
  // leave the button off for a panel that may edit.
  ui_->btnCLDocsRefresh->setEnabled(editable_);
  QWidget* owner = OwnerWindow();
  const QString failed = UIString("ChangeListAttachmentsPanel_Error_Failed_Title");
  std::vector<ChangeListAttachment> attachments;
  if (mode == StashMode) {
    // The cast gives null both for a missing result and for one of another type; these get the
    // general fetch message, while a failure code gets the message made from the result. In both
    // cases the method returns before touching the rows, so the earlier ones stay.
    const auto listed = std::dynamic_pointer_cast<const RequestStashAttachmentsResult>(result);
    if (!listed) {
      ErrorMessage::ShowAsync(owner, failed,
                              UIString("ChangeListAttachmentsPanel_Error_FetchStashAttachments_Message"));
      return;
    }
    if (listed->Code != ResultCode::Ok) {
      ErrorMessage::ShowAsync(owner, failed, QString::fromStdString(ResultMessageResolver::GetMessage(listed.get())));
      return;
    }
    // A successful answer without an entry for this stash means no attachments: the vector stays
    // empty and the count becomes 0.
    if (listed->Attachments)
      if (const auto* list = listed->Attachments->Find(guid); list && *list) attachments = **list;
  } else {
    // Server and workspace change lists share this result type and are both looked up by the id
    // sent with the request.
    const auto listed = std::dynamic_pointer_cast<const RequestChangeListAttachmentsResult>(result);
    if (!listed) {
      ErrorMessage::ShowAsync(owner, failed,
                              UIString("ChangeListAttachmentsPanel_Error_FetchChangeListAttachments_Message"));
      return;
    }
    if (listed->Code != ResultCode::Ok) {
      ErrorMessage::ShowAsync(owner, failed, QString::fromStdString(ResultMessageResolver::GetMessage(listed.get())));
      return;
    }
    if (listed->Attachments)
      if (const auto* list = listed->Attachments->Find(clid); list && *list) attachments = **list;
  }
  SetCount(static_cast<std::int32_t>(attachments.size()));

  model_->SetEntries(BuildEntries(attachments, GetLocalMetadataRoot()));
  // Called by hand because a model reset clears the selection without a selectionChanged signal;
  // Delete would otherwise stay on with no row selected.
  OnAttachmentsSelectionChanged();
}

// ---- Local folder and texts ----

std::vector<ChangeListAttachmentsPanel::AttachmentEntry> ChangeListAttachmentsPanel::BuildEntries(
    const std::vector<ChangeListAttachment>& attachments, const std::string& root) {
  // The localized texts are fetched once and built into the rows, which is why a change of
  // language needs a new listing.
  const std::string unknown = UIText::GetByKey("ChangeListAttachmentsPanel_Value_Unknown");
  const std::string separator = UIText::GetByKey("ChangeListAttachmentsPanel_Text_Value");
  const std::string cachedText = UIText::GetByKey("ChangeListAttachmentsPanel_Value_Cached");
  const std::string notCachedText = UIText::GetByKey("ChangeListAttachmentsPanel_Value_NotCached");
  std::vector<AttachmentEntry> entries;
  entries.reserve(attachments.size());
  for (const ChangeListAttachment& attachment : attachments) {
    AttachmentEntry entry;
    entry.Key = attachment.Key.value_or("");
    // The name falls back in steps: with a blank original name and the key "spec.pdf" the row
    // shows "spec.pdf", and with both blank the text for unknown.
    entry.FileName = !IsBlank(attachment.OriginalFilename) ? *attachment.OriginalFilename
                     : !IsBlank(attachment.Key)            ? *attachment.Key
                                                           : unknown;
    const std::string user = !IsBlank(attachment.User) ? *attachment.User : unknown;
    // A timestamp beyond the signed range is passed on as -1 instead of being converted. For
    // example, 2 to the power of 63 does not fit and becomes -1.
    const std::int64_t ticks =
        attachment.Timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? -1
            : static_cast<std::int64_t>(attachment.Timestamp);
    // Only a key that is one safe name can name a file of the folder.
    std::error_code ec;
    // The checks run from left to right, so the disk is not asked without a folder or a usable
    // key. The error code overload doesn't throw on a file system error; such a file counts as not
    // cached.
    const bool cached = !root.empty() && !IsBlank(attachment.Key) && PathComponent::Make(entry.Key) &&
                        fs::is_regular_file(fs::path(root) / entry.Key, ec);
    entry.Details =
        user + separator + FormatTimestamp(ticks).toStdString() + separator + (cached ? cachedText : notCachedText);
    entries.push_back(std::move(entry));
  }
  // By name, then by key, both without regard to case: "a.txt" comes before "B.txt", and two files
  // named "log.txt" are ordered by their keys. Full ties keep the order of the listing.
  std::stable_sort(entries.begin(), entries.end(), [](const AttachmentEntry& a, const AttachmentEntry& b) {
    const int byName = CompareIgnoringCase(a.FileName, b.FileName);
    return byName != 0 ? byName < 0 : CompareIgnoringCase(a.Key, b.Key) < 0;
  });
  return entries;
}

// Builds the folder where copies for the current source are kept. It is used both to mark rows as
// cached and as the download target, so a change to the layout would make existing copies look
// missing.
std::string ChangeListAttachmentsPanel::GetLocalMetadataRoot() const {
  const WorkspaceDesc settings = workspace_ ? workspace_->Settings() : WorkspaceDesc();
  // The fallback words apply without a workspace. With one, a missing setting becomes an empty
  // part and is left to the check in JoinBelowAppData.
  auto orElse = [&](const std::optional<std::string>& text, const char* fallback) {
    return workspace_ ? text.value_or("") : std::string(fallback);
  };
  if (stash_)
    return JoinBelowAppData({"stashes", orElse(settings.Username, "user"), orElse(settings.ServerGUID, "server"),
                             "attachments", "files", stash_->GUID.value_or("")});
  const std::string workspaceName = orElse(settings.Name, "workspace");
  // Workspace change list 7 in workspace "dev" gives
  // workspaces/dev/metadata/workspacecl-attachments/7 below the application data folder.
  if (workspaceChangeList_)
    return JoinBelowAppData(
        {"workspaces", workspaceName, "metadata", "workspacecl-attachments", std::to_string(workspaceChangeList_->Id)});
  if (changeList_)
    return JoinBelowAppData({"workspaces", workspaceName, "metadata", changeList_->R.value_or(""),
                             changeList_->B.value_or(""), "cl", std::to_string(changeList_->Id)});
  // Reached when no source is set.
  return JoinBelowAppData({"workspaces", workspaceName, "metadata", "repo", "branch", "cl", "0"});
}

QString ChangeListAttachmentsPanel::FormatTimestamp(std::int64_t utcTicks) {
  // Ticks that can't be written as a local time give the text for an unknown time, so the details
  // line keeps its three parts.
  if (const auto text = FormatLocalDateTime(utcTicks)) return QString::fromStdString(*text);
  return UIString("ChangeListAttachmentsPanel_Value_UnknownTime");
}

std::string ChangeListAttachmentsPanel::EnsureTrailingSlash(const std::string& path) {
  // A blank path is returned as it is. Adding a separator to "" would turn the answer "no folder"
  // into the root of the file system.
  if (path.empty() || std::all_of(path.begin(), path.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
    return path;
  // Either kind of slash counts as an ending, so "files/" is not doubled; "files" gets the
  // platform's own separator.
  if (path.back() == '\\' || path.back() == '/') return path;
  return path + static_cast<char>(fs::path::preferred_separator);
}

// ---- Requests with a progress dialog ----

void ChangeListAttachmentsPanel::RunWithProgress(const std::shared_ptr<Request>& request,
                                                 std::function<void(std::shared_ptr<const TavrinResult>)> closed) {
  // The caller must have checked workspace_, which is used here without a test.
  workspace_->AddRequest(request);
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace_, request);
  dialog->SetOwnerWindow(OwnerWindow());
  QPointer<ChangeListAttachmentsPanel> self(this);
  dialog->ShowDialogAsync([self, request, closed = std::move(closed)] {
    // Runs when the dialog closes, and not at all if the panel is gone. This is what lets callers
    // capture this in their callbacks. The captured request keeps the result reachable, and
    // callers still test it for null.
    if (self && closed) closed(request->Result());
  });
}

void ChangeListAttachmentsPanel::LogError(const std::string& text) const {
  // Without a workspace or a logger the text is dropped.
  if (workspace_ && workspace_->Logger()) workspace_->Logger()->Error(text);
}

// ---- Upload ----

void ChangeListAttachmentsPanel::OnUploadAttachment_Click() {
  if (!editable_ || !uploadDeleteEnabled_ || !workspace_ || mode_ == NoSource) return;
  QWidget* owner = OwnerWindow();
  // The picker needs a visible window to belong to, so nothing opens without one.
  if (!owner) return;
  auto* picker = new QFileDialog(owner, UIString("ChangeListAttachmentsPanel_UploadDialog_Title"));
  picker->setObjectName(QStringLiteral("dlgSelectAttachment"));
  picker->setAttribute(Qt::WA_DeleteOnClose);
  picker->setFileMode(QFileDialog::ExistingFile);
  picker->setAcceptMode(QFileDialog::AcceptOpen);
  // open() returns at once and the file is reported later by signal, so the panel is checked again
  // when the path arrives.
  QPointer<ChangeListAttachmentsPanel> self(this);
  connect(picker, &QFileDialog::fileSelected, this, [self](const QString& path) {
    if (self) self->UploadFile(path);
  });
  picker->open();
}

void ChangeListAttachmentsPanel::UploadFile(const QString& path) {
  // The conditions are tested again because the source or the permission may have changed while
  // the picker was open.
  if (!editable_ || !uploadDeleteEnabled_ || !workspace_ || mode_ == NoSource) return;
  QWidget* owner = OwnerWindow();
  if (!owner) return;
  const QFileInfo file(path);
  // The path may have vanished since it was picked, and isFile is also false for a folder.
  if (path.trimmed().isEmpty() || !file.isFile()) {
    ErrorMessage::ShowAsync(owner, UIString("ErrorMessage_Title_Error"),
                            UIString("ChangeListAttachmentsPanel_Error_FileNotFound_Message"));
    return;
  }
  // The key is the file's name as it stands (letter case kept); the workspace lower-cases it.
  const std::string key = file.fileName().toStdString();
  // The check takes the name without its folder, "Spec.pdf" for "/docs/Spec.pdf", and comes before
  // a request is built, so an unfit name is answered with a message and nothing is queued.
  if (!TavrinRequest::Validation::IsValidChangeListAttachmentKey(key)) {
    ErrorMessage::ShowAsync(owner, UIString("ChangeListAttachmentsPanel_Error_InvalidKey_Title"),
                            UIString("ChangeListAttachmentsPanel_Error_InvalidKey_Message"));
    return;
  }
  const std::string local = file.absoluteFilePath().toStdString();
  std::shared_ptr<Request> request;
  // Stash, then workspace change list, then server change list. The last branch uses changeList_
  // without a test, which holds because mode_ is not NoSource and the other two are null.
  if (stash_) {
    auto upload = std::make_shared<RequestUploadStashAttachment>();
    upload->StashGUID = stash_->GUID.value_or("");
    upload->LocalFilePath = local;
    upload->Key = key;
    request = upload;
  } else if (workspaceChangeList_) {
    auto upload = std::make_shared<RequestUploadWorkspaceChangeListAttachment>();
    upload->LocalFilePath = local;
    upload->CLID = workspaceChangeList_->Id;
    request = upload;
  } else {
    auto upload = std::make_shared<RequestUploadChangeListAttachment>();
    upload->Key = key;
    upload->LocalFilePath = local;
    upload->CLID = changeList_->Id;
    request = upload;
  }
  RunWithProgress(request, [this](std::shared_ptr<const TavrinResult> result) {
    // The new row comes from a fresh listing, not from the local file's data; after a failure the
    // list stays as it is.
    if (result && result->Code == ResultCode::Ok) RefreshAttachments();
  });
}

// ---- Download ----

void ChangeListAttachmentsPanel::OnAttachmentsDoubleTapped() {
  const AttachmentEntry* selected = SelectedEntry();
  // Without a key there is nothing to ask the server for, so a double click on such a row does
  // nothing.
  if (!selected || IsBlank(selected->Key)) return;
  DownloadAttachment(*selected);
}

void ChangeListAttachmentsPanel::DownloadAttachment(const AttachmentEntry& entry, std::function<void()> done) {
  if (!workspace_ || mode_ == NoSource) {
    // The callback is also run when there is nothing to download, so a caller waiting for it is
    // not left hanging.
    if (done) done();
    return;
  }
  // Fixed before the request starts and captured below, so the folder opened afterwards is the one
  // downloaded to, even if the panel has changed its source by then.
  const std::string root = GetLocalMetadataRoot();
  const std::string target = EnsureTrailingSlash(root);
  std::shared_ptr<Request> request;
  if (stash_) {
    auto download = std::make_shared<RequestDownloadStashAttachment>();
    download->StashGUID = stash_->GUID.value_or("");
    download->Key = entry.Key;
    download->TargetPath = target;
    request = download;
  } else if (workspaceChangeList_) {
    auto download = std::make_shared<RequestDownloadWorkspaceChangeListAttachment>();
    download->Key = entry.Key;
    download->TargetPath = target;
    download->CLID = workspaceChangeList_->Id;
    request = download;
  } else {
    auto download = std::make_shared<RequestDownloadChangeListAttachment>();
    download->Key = entry.Key;
    download->TargetPath = target;
    download->CLID = changeList_->Id;
    request = download;
  }
  // Copied because entry may refer to a row of the model, which a new listing can replace while
  // the dialog is open.
  const std::string key = entry.Key;
  RunWithProgress(request, [this, root, key, done](std::shared_ptr<const TavrinResult> result) {
    if (result && result->Code == ResultCode::Ok) {
      RefreshAttachments();  // the row now reads "Cached"
      // The folder that holds the copy; a key that is not one name opens nothing.
      std::error_code ec;
      if (!root.empty() && PathComponent::Make(key)) {
        // As the key is a single name, the parent is the root itself: root "cl/12" with key
        // "a.png" gives "cl/12". The folder must exist before the file manager is asked to open
        // it, and a refusal is logged, not shown.
        const std::string folder = (fs::path(root) / key).parent_path().string();
        if (!folder.empty() && fs::is_directory(folder, ec) && !DeskClientUtils::OpenDirectoryInFileManager(folder))
          LogError("Could not open the folder '" + folder + "' in the file manager.");
      }
    }
    // Runs after a failed download too, but not if the panel was destroyed while the dialog was
    // open.
    if (done) done();
  });
}

// ---- Delete ----

void ChangeListAttachmentsPanel::OnDeleteAttachment_Click() {
  if (!editable_ || !uploadDeleteEnabled_) return;
  QWidget* owner = OwnerWindow();
  const AttachmentEntry* selected = SelectedEntry();
  const QString title = UIString("ChangeListAttachmentsPanel_DeleteAttachment_Title");
  // Normally the button is off in this state; a click that still gets here is answered with a
  // request to select an attachment.
  if (!selected || IsBlank(selected->Key)) {
    ErrorMessage::ShowAsync(owner, title, UIString("ChangeListAttachmentsPanel_DeleteAttachment_SelectOne_Message"));
    return;
  }
  // The key and the shown name are copied because a listing may replace the rows, and with them
  // the entry behind selected, while the question is open.
  const std::string key = selected->Key;
  const std::string shown = selected->FileName.empty() ? selected->Key : selected->FileName;
  const QString message = QString::fromStdString(
      UIText::GetByKey("ChangeListAttachmentsPanel_DeleteAttachment_Confirm_Message_Format", shown));
  QPointer<ChangeListAttachmentsPanel> self(this);
  ConfirmAction::ShowAsync(owner, title, message, {}, {}, true, 330, [self, key](int answer) {
    // An answer of 1 confirms. The panel may have been destroyed or cleared during the question,
    // so it, its workspace and its mode are tested before use.
    if (answer != 1 || !self || !self->workspace_ || self->mode_ == NoSource) return;
    std::shared_ptr<Request> request;
    if (self->stash_) {
      auto remove = std::make_shared<RequestDeleteStashAttachment>();
      remove->StashGUID = self->stash_->GUID.value_or("");
      remove->Key = key;
      request = remove;
    } else if (self->workspaceChangeList_) {
      auto remove = std::make_shared<RequestDeleteWorkspaceChangeListAttachment>();
      remove->Key = key;
      remove->CLID = self->workspaceChangeList_->Id;
      request = remove;
    } else {
      auto remove = std::make_shared<RequestDeleteChangeListAttachment>();
      remove->Key = key;
      remove->CLID = self->changeList_->Id;
      request = remove;
    }
    // As after an upload, the row disappears through a new listing and not by editing the model.
    self->RunWithProgress(request, [self](std::shared_ptr<const TavrinResult> result) {
      if (self && result && result->Code == ResultCode::Ok) self->RefreshAttachments();
    });
  });
}

// ---- Language ----

void ChangeListAttachmentsPanel::showEvent(QShowEvent* event) {
  // Changes of language are followed from here until hideEvent.
  subscription_->Subscribe();
  // A change of language while hidden (another tab) is caught up now.
  if (cultureShown_ != LocalizationBindingSource::CultureVersion()) {
    // If version 3 was shown when the panel was hidden and the language has changed since, the
    // numbers differ and the texts are built again through a new listing. Equal numbers avoid a
    // request each time the tab is opened.
    cultureShown_ = LocalizationBindingSource::CultureVersion();
    RefreshAttachments();
  }
  QWidget::showEvent(event);
}

void ChangeListAttachmentsPanel::hideEvent(QHideEvent* event) {
  // A hidden panel makes no requests for language changes. cultureShown_ keeps the last version
  // handled, which showEvent compares with the current one.
  subscription_->Unsubscribe();
  QWidget::hideEvent(event);
}

}  // namespace tavrin
