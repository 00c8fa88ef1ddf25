// The attachments panel: a submitted change list, a workspace change list, a local and a remote
// stash each get a file uploaded through the file picker, listed, downloaded into the local folder
// the workspace keeps for that source (which then opens in the file manager) and deleted after the
// confirmation; the default change list gets no buttons; a listing for a source the panel no longer
// shows is dropped; refused files queue nothing; the rows' names, details and order; the local
// folders and the texts of time stamps.
#include <QFileDialog>
#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <regex>

#include "Common/files/UtilsFiles.h"
#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/ChangeListTestSupport.h"
#include "Workspace/attachments/WorkspaceAttachments.h"

namespace tavrin::uitest {
namespace {

// A window holding one panel, shown, so that the panel has a window for its dialogs.
struct PanelHost {
  PanelHost() : panel(new ChangeListAttachmentsPanel(&window)) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(panel);
    window.resize(420, 300);
    window.show();
  }
  QPushButton* Button(const char* name) const { return panel->findChild<QPushButton*>(name); }
  QAbstractItemView* List() const { return panel->findChild<QAbstractItemView*>("lvDocuments"); }
  bool ActionsShown() const { return panel->findChild<QWidget*>("spActions")->isVisible(); }
  // Waits until the listing queued last has been handled (Refresh is enabled again).
  bool Listed() const {
    return WaitFor([&] { return Button("btnCLDocsRefresh")->isEnabled(); }, 60000);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : panel->Attachments().Entries()) names.push_back(entry.FileName);
    return names;
  }

  QWidget window;
  ChangeListAttachmentsPanel* panel;
};

// Picks the file in the panel's file picker.
void PickFile(PanelHost& host, const fs::path& file) {
  host.Button("btnCLDocsUpload")->click();
  QFileDialog* picker = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (picker = FindTopLevel<QFileDialog>()) != nullptr; }));
  EXPECT_EQ(picker->windowTitle(), "Select attachment to upload");
  EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFile);
  picker->selectFile(QString::fromStdString(file.string()));
  static_cast<QDialog*>(picker)->accept();
}

// The error window's title and message once it shows; it is closed.
std::pair<std::string, std::string> TakeError() {
  ErrorMessage* error = nullptr;
  if (!WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }, 30000)) return {};
  std::pair<std::string, std::string> shown{error->windowTitle().toStdString(),
                                            error->findChild<QLabel*>("tbMessage")->text().toStdString()};
  error->findChild<QPushButton*>("btnOk")->click();
  WaitFor([] { return FindTopLevel<ErrorMessage>() == nullptr; });
  return shown;
}

class LiveAttachmentsTest : public LiveChangeListTest {
 protected:
  void SetUp() override {
    LiveChangeListTest::SetUp();
    files_ = MakeTempDir("ui-attachments");
  }
  void TearDown() override {
    LiveChangeListTest::TearDown();
    std::error_code ec;
    fs::remove_all(files_, ec);
  }
  fs::path File(const std::string& name, const std::string& content) {
    const fs::path path = files_ / name;
    workspacetest::WriteFile(path, content);
    return path;
  }
  // The folder of the application-data folder the workspace keeps the copies in.
  static fs::path AppData(const std::vector<std::string>& parts) {
    fs::path path(Utils::GetApplicationDataPath());
    for (const auto& part : parts) path /= part;
    return path;
  }

  // The whole round on the panel's present source: upload, listing, download, deletion.
  // A source kept locally (a workspace change list, a local stash) has its files in that folder
  // from the start: they read "Cached" at once.
  void UploadDownloadDelete(PanelHost& host, const fs::path& expectedFolder, bool keptLocally) {
    ChangeListAttachmentsPanel& panel = *host.panel;
    QSignalSpy counts(&panel, &ChangeListAttachmentsPanel::AttachmentCountChanged);
    ASSERT_TRUE(host.Listed());
    EXPECT_EQ(panel.AttachmentCount(), 0);
    EXPECT_TRUE(host.ActionsShown());
    EXPECT_FALSE(host.Button("btnCLDocsDelete")->isEnabled());
    EXPECT_EQ(fs::path(panel.GetLocalMetadataRoot()), expectedFolder);

    PickFile(host, File("Report.TXT", "the report\n"));
    ASSERT_TRUE(
        WaitFor([&] { return panel.AttachmentCount() == 1 && panel.Attachments().Entries().size() == 1; }, 60000));
    EXPECT_EQ(counts.takeLast().at(0).toInt(), 1);
    {
      const auto& entry = panel.Attachments().Entries().front();
      EXPECT_EQ(entry.FileName, "Report.TXT");
      EXPECT_EQ(entry.Key, "report.txt");
      EXPECT_TRUE(std::regex_match(entry.Details, std::regex(std::string("alice • \\d{4}-\\d\\d-\\d\\d "
                                                                         "\\d\\d:\\d\\d:\\d\\d • ") +
                                                             (keptLocally ? "Cached" : "Not cached"))))
          << entry.Details;
    }
    EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);

    // A double click downloads into the folder, which then opens; the row reads "Cached".
    ClickRow(host.List(), 0, true);
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto& entries = panel.Attachments().Entries();
          return entries.size() == 1 && entries.front().Details.ends_with(" • Cached");
        },
        60000))
        << panel.Attachments().Entries().front().Details;
    EXPECT_EQ(workspacetest::ReadBytes(expectedFolder / "report.txt"), "the report\n");
    EXPECT_EQ(opener_.Opened(), expectedFolder.string() + "\n");
    opener_.Clear();
    // The download queued a listing before it opened the folder. A source kept locally read
    // "Cached" before it, so nothing above waited for it: its rows, when they come, replace the
    // selection made below.
    ASSERT_TRUE(host.Listed());

    // Delete asks first; only the confirmation deletes.
    ClickRow(host.List(), 0);
    ASSERT_TRUE(host.Button("btnCLDocsDelete")->isEnabled());
    host.Button("btnCLDocsDelete")->click();
    ConfirmAction* confirm = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (confirm = FindTopLevel<ConfirmAction>()) != nullptr; }));
    EXPECT_EQ(confirm->windowTitle(), "Delete attachment");
    EXPECT_EQ(confirm->findChild<QLabel*>("tbMessage")->text(), "Delete 'Report.TXT'?");
    confirm->findChild<QPushButton*>("btnCancel")->click();
    ASSERT_TRUE(OnWorkerDone());  // what was queued has run
    EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
    EXPECT_EQ(panel.AttachmentCount(), 1);
    host.Button("btnCLDocsDelete")->click();
    ASSERT_TRUE(WaitFor([&] { return (confirm = FindTopLevel<ConfirmAction>()) != nullptr; }));
    confirm->findChild<QPushButton*>("btnConfirm")->click();
    ASSERT_TRUE(WaitFor([&] { return panel.AttachmentCount() == 0 && panel.Attachments().Entries().empty(); }, 60000));
    EXPECT_FALSE(fs::exists(expectedFolder / "report.txt"));
    EXPECT_FALSE(host.Button("btnCLDocsDelete")->isEnabled());
    EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  }

  fs::path files_;
  StandInOpener opener_;
};

TEST_F(LiveAttachmentsTest, EachSourceUploadsListsDownloadsAndDeletes) {
  const auto submitted = SubmitNewFiles({{"/base.txt", "base\n"}}, "base");
  ASSERT_TRUE(submitted);
  const std::uint64_t work = AddFiles({{"/work.txt", "work\n"}}, "work in progress");
  ASSERT_NE(work, 0u);
  const auto local = Stash(work, true);
  const auto remote = Stash(work, false);
  ASSERT_TRUE(local && remote);
  const WorkspaceDesc settings = workspace_->Settings();
  const std::string name = *settings.Name;

  PanelHost host;
  {
    SCOPED_TRACE("submitted change list");
    host.panel->Initialize(std::shared_ptr<const ChangeList>(submitted), ReaderOf(workspace_), true);
    EXPECT_EQ(host.panel->Mode(), ChangeListAttachmentsPanel::ServerChangeListMode);
    UploadDownloadDelete(
        host, AppData({"workspaces", name, "metadata", "Game", "main", "cl", std::to_string(submitted->Id)}), false);
  }
  {
    SCOPED_TRACE("workspace change list");
    host.panel->Initialize(std::shared_ptr<const WorkspaceCL>(workspace_->ChangeLists().GetWorkspaceCL(work)),
                           ReaderOf(workspace_), true);
    EXPECT_EQ(host.panel->Mode(), ChangeListAttachmentsPanel::WorkspaceChangeListMode);
    UploadDownloadDelete(
        host, AppData({"workspaces", name, "metadata", "workspacecl-attachments", std::to_string(work)}), true);
  }
  for (const auto& stash : {local, remote}) {
    SCOPED_TRACE(stash->IsLocal ? "local stash" : "remote stash");
    host.panel->Initialize(std::shared_ptr<const StashChangeList>(stash), ReaderOf(workspace_), true);
    EXPECT_EQ(host.panel->Mode(), ChangeListAttachmentsPanel::StashMode);
    UploadDownloadDelete(host,
                         AppData({"stashes", "alice", *settings.ServerGUID, "attachments", "files", *stash->GUID}),
                         stash->IsLocal);
  }
}

TEST_F(LiveAttachmentsTest, TheDefaultChangeListHasNoButtonsAndOnlyTheCurrentSourceIsListed) {
  const std::uint64_t first = AddFiles({{"/one.txt", "1\n"}}, "first");
  const std::uint64_t second = AddFiles({{"/two.txt", "2\n"}}, "second");
  ASSERT_TRUE(first && second && first != second);
  auto attach = [&](std::uint64_t id, const std::string& file) {
    auto upload = std::make_shared<RequestUploadWorkspaceChangeListAttachment>();
    upload->CLID = id;
    upload->LocalFilePath = File(file, file).string();
    ASSERT_EQ(Run(upload)->Code, ResultCode::Ok);
  };
  attach(first, "first.log");
  attach(second, "b.log");
  attach(second, "a.log");

  PanelHost host;
  QSignalSpy counts(host.panel, &ChangeListAttachmentsPanel::AttachmentCountChanged);
  // The default change list is listed, but offers nothing whatever the embedder allows.
  host.panel->Initialize(std::shared_ptr<const WorkspaceCL>(workspace_->ChangeLists().GetWorkspaceCL(0)),
                         ReaderOf(workspace_), true);
  ASSERT_TRUE(host.Listed());
  EXPECT_FALSE(host.ActionsShown());
  EXPECT_TRUE(host.panel->Editable());
  EXPECT_EQ(host.panel->AttachmentCount(), 0);

  // Pointed at another change list before the first listing came back: only the second fills the
  // list, and the buttons are back.
  host.panel->Initialize(std::shared_ptr<const WorkspaceCL>(workspace_->ChangeLists().GetWorkspaceCL(first)),
                         ReaderOf(workspace_), true);
  host.panel->Initialize(std::shared_ptr<const WorkspaceCL>(workspace_->ChangeLists().GetWorkspaceCL(second)),
                         ReaderOf(workspace_), true);
  EXPECT_TRUE(host.ActionsShown());
  ASSERT_TRUE(host.Listed());
  ASSERT_TRUE(OnWorkerDone());
  EXPECT_EQ(host.Names(), (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(host.panel->AttachmentCount(), 2);
  EXPECT_EQ(counts.takeLast().at(0).toInt(), 2);

  // A change of language lists again in the new words.
  ApplyCulture("fr-FR");
  ASSERT_TRUE(WaitFor([&] {
    const auto& entries = host.panel->Attachments().Entries();
    return entries.size() == 2 && entries.front().Details.ends_with("•En cache");
  })) << host.panel->Attachments().Entries().front().Details;
  EXPECT_TRUE(host.panel->Attachments().Entries().front().Details.starts_with("alice•"));
  ApplyCulture("en-US");
  ASSERT_TRUE(host.Listed());

  // Cleared while a listing is under way: the listing is dropped, the panel stays empty.
  host.panel->Initialize(std::shared_ptr<const WorkspaceCL>(workspace_->ChangeLists().GetWorkspaceCL(first)),
                         ReaderOf(workspace_), false);
  EXPECT_FALSE(host.ActionsShown());
  host.panel->Clear();
  ASSERT_TRUE(OnWorkerDone());
  EXPECT_EQ(host.panel->Mode(), ChangeListAttachmentsPanel::NoSource);
  EXPECT_TRUE(host.panel->Attachments().Entries().empty());
  EXPECT_EQ(host.panel->AttachmentCount(), 0);
}

TEST_F(LiveAttachmentsTest, RefusedFilesAndFailedListingsQueueNothingAndKeepTheRows) {
  const std::uint64_t work = AddFiles({{"/work.txt", "work\n"}}, "work");
  ASSERT_NE(work, 0u);
  PanelHost host;
  host.panel->Initialize(std::shared_ptr<const WorkspaceCL>(workspace_->ChangeLists().GetWorkspaceCL(work)),
                         ReaderOf(workspace_), true);
  ASSERT_TRUE(host.Listed());
  // Names a key cannot take are refused before anything is queued.
  for (const char* name : {"con.txt", "notes.", "a|b.txt"}) {
    SCOPED_TRACE(name);
    PickFile(host, File(name, "x"));
    EXPECT_EQ(TakeError(), (std::pair<std::string, std::string>{
                               "Invalid key", "Filename contains invalid characters for an attachment key."}));
    EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  }
  host.panel->UploadFile(QString::fromStdString((files_ / "gone.txt").string()));
  EXPECT_EQ(TakeError(), (std::pair<std::string, std::string>{"Error", "File not found."}));
  ASSERT_TRUE(OnWorkerDone());
  EXPECT_EQ(host.panel->AttachmentCount(), 0);
  EXPECT_TRUE(workspace_->Attachments().CopyWorkspaceCLAttachments(work).empty());

  // A change list the workspace no longer has: the listing fails, the rows stay, Refresh is back.
  PickFile(host, File("kept.txt", "kept\n"));
  ASSERT_TRUE(WaitFor([&] { return host.panel->AttachmentCount() == 1; }, 60000));
  auto removal = std::make_shared<RequestDeleteWorkspaceCL>();
  removal->ChangeList = workspace_->ChangeLists().GetWorkspaceCL(work)->CloneMe();
  ASSERT_EQ(Run(removal)->Code, ResultCode::Ok);
  ASSERT_FALSE(workspace_->ChangeLists().GetWorkspaceCL(work));
  host.Button("btnCLDocsRefresh")->click();
  EXPECT_EQ(TakeError(), (std::pair<std::string, std::string>{"Failed", "Unable to fetch change list attachments."}));
  EXPECT_TRUE(host.Button("btnCLDocsRefresh")->isEnabled());
  EXPECT_EQ(host.panel->AttachmentCount(), 1);
  EXPECT_EQ(host.Names(), std::vector<std::string>{"kept.txt"});

  // One the workspace never knew, likewise.
  auto unknown = std::make_shared<ChangeList>();
  unknown->R = std::string("Game");
  unknown->B = std::string("main");
  unknown->Id = 987654;
  host.panel->Initialize(std::shared_ptr<const ChangeList>(unknown), ReaderOf(workspace_), true);
  EXPECT_EQ(TakeError(), (std::pair<std::string, std::string>{"Failed", "Unable to fetch change list attachments."}));
  EXPECT_TRUE(host.Button("btnCLDocsRefresh")->isEnabled());
  EXPECT_EQ(host.panel->AttachmentCount(), 0);  // reset by Initialize, not by the failure
}

// ---- Without a server ----

ChangeListAttachment Attachment(std::optional<std::string> key, std::optional<std::string> name,
                                std::optional<std::string> user, std::uint64_t timestamp) {
  ChangeListAttachment attachment;
  attachment.Key = std::move(key);
  attachment.OriginalFilename = std::move(name);
  attachment.User = std::move(user);
  attachment.Timestamp = timestamp;
  return attachment;
}

TEST_F(UITest, AttachmentRowsTakeTheirNamesDetailsAndOrder) {
  const testsupport::TempFolder rootFolder("ui-attachment-rows");
  const fs::path& root = rootFolder.path();
  workspacetest::WriteFile(root / "b.txt", "here");
  const std::uint64_t noon =
      static_cast<std::uint64_t>(DateTime::FromParts(2024, 3, 9, 12, 0, 5, 0, DateTimeKind::Utc).Ticks);
  const std::string noonText =
      ChangeListAttachmentsPanel::FormatTimestamp(static_cast<std::int64_t>(noon)).toStdString();
  const auto rows = ChangeListAttachmentsPanel::BuildEntries(
      {
          Attachment("b.txt", "b.txt", "bob", noon),
          Attachment("a.txt2", "A.txt", "alice", 0),
          Attachment("a.txt", "a.TXT", std::nullopt, ~0ull),
          Attachment("keyonly.bin", std::nullopt, "  ", static_cast<std::uint64_t>(DateTime::MaxTicks) + 1),
          Attachment(std::nullopt, "", "carol", noon),
      },
      root.string());
  ASSERT_EQ(rows.size(), 5u);
  // Names equal but for letter case are ordered by key; "<unknown>" sorts by its own text.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected{
      {"<unknown>", "", "carol • " + noonText + " • Not cached"},
      {"a.TXT", "a.txt", "<unknown> • <unknown-time> • Not cached"},
      {"A.txt", "a.txt2", "alice • <unknown-time> • Not cached"},
      {"b.txt", "b.txt", "bob • " + noonText + " • Cached"},
      {"keyonly.bin", "keyonly.bin", "<unknown> • <unknown-time> • Not cached"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].FileName, std::get<0>(expected[i]));
    EXPECT_EQ(rows[i].Key, std::get<1>(expected[i]));
    EXPECT_EQ(rows[i].Details, std::get<2>(expected[i]));
  }
  // The local time of a tick count, in its one form.
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch((static_cast<std::int64_t>(noon) - DateTime::UnixEpochTicks) / 10000, Qt::UTC)
          .toLocalTime();
  EXPECT_EQ(noonText, local.toString("yyyy-MM-dd HH:mm:ss").toStdString());
  // Without a folder nothing counts as cached.
  EXPECT_TRUE(ChangeListAttachmentsPanel::BuildEntries({Attachment("b.txt", "b.txt", "bob", noon)}, "")
                  .front()
                  .Details.ends_with("Not cached"));
}

TEST_F(UITest, AttachmentFoldersAndTexts) {
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"  ", "  "}, {"/a/b", "/a/b/"}, {"/a/b/", "/a/b/"}, {"C:\\a\\", "C:\\a\\"}})
    EXPECT_EQ(ChangeListAttachmentsPanel::EnsureTrailingSlash(path), expected) << path;
  EXPECT_EQ(ChangeListAttachmentsPanel::FormatTimestamp(0), "<unknown-time>");
  EXPECT_EQ(ChangeListAttachmentsPanel::FormatTimestamp(-5), "<unknown-time>");
  EXPECT_EQ(ChangeListAttachmentsPanel::FormatTimestamp(DateTime::MaxTicks + 1), "<unknown-time>");

  // Without a workspace the folders take stand-in names; a name that is not one safe path name
  // gives no folder at all.
  const fs::path appData(Utils::GetApplicationDataPath());
  ChangeListAttachmentsPanel panel;
  EXPECT_EQ(fs::path(panel.GetLocalMetadataRoot()), appData / "workspaces/workspace/metadata/repo/branch/cl/0");
  auto changeList = std::make_shared<ChangeList>();
  changeList->R = std::string("game");
  changeList->B = std::string("main");
  changeList->Id = 42;
  panel.Initialize(std::shared_ptr<const ChangeList>(changeList), nullptr, true);
  EXPECT_EQ(panel.Mode(), ChangeListAttachmentsPanel::ServerChangeListMode);
  EXPECT_EQ(fs::path(panel.GetLocalMetadataRoot()), appData / "workspaces/workspace/metadata/game/main/cl/42");
  auto stash = std::make_shared<StashChangeList>();
  stash->GUID = std::string("0f8a");
  panel.Initialize(std::shared_ptr<const StashChangeList>(stash), nullptr, true);
  EXPECT_EQ(fs::path(panel.GetLocalMetadataRoot()), appData / "stashes/user/server/attachments/files/0f8a");
  for (const char* unsafe : {"..", "a/b", ""}) {
    stash->GUID = std::string(unsafe);
    EXPECT_EQ(panel.GetLocalMetadataRoot(), "") << unsafe;
  }
  changeList->R = std::string("..");
  panel.Initialize(std::shared_ptr<const ChangeList>(changeList), nullptr, true);
  EXPECT_EQ(panel.GetLocalMetadataRoot(), "");
  // No source: mode 0, nothing listed.
  panel.Initialize(std::shared_ptr<const ChangeList>(), nullptr, true);
  EXPECT_EQ(panel.Mode(), ChangeListAttachmentsPanel::NoSource);
}

}  // namespace
}  // namespace tavrin::uitest
