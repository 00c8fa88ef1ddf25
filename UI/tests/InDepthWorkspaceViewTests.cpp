// The in-depth tree on a real workspace (offline; the states a server would give are set on its
// worker): which directories and files it shows under the display switches, the bitmaps, markers,
// labels and tags of its rows, which rows are built again, the expander, the selection events, the
// right press and the language.
#include <QFontMetricsF>
#include <QMenu>

#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Controls/WorkspaceRowDelegate.h"
#include "UI/Localization/UIText.h"
#include "UI/tests/WorkspaceViewTestSupport.h"
#include "Workspace/model/WorkspaceModel.h"

namespace tavrin::uitest {
namespace {

using Part = WorkspaceRowContent::Part;
using Kind = WorkspaceOperationKind;
using Image = WorkspaceRowImages::Image;

// Builds the tree over files written to a folder on disk and checks what a user would see, read
// mostly from the content of the rows and not from pixels. StartWith brings up the workspace and
// the view; a test then changes the flags of nodes on the worker, calls UpdateUI so that the view
// takes them in, and looks rows up by path, where the empty path is the root. Rows exist only
// below expanded directories, so the order of expanding matters. One test leaves all this out and
// checks directly how flags map to bitmaps and markers.
class InDepthWorkspaceViewTest : public OfflineWorkspaceTest {
 protected:
  void StartWith(const std::vector<std::string>& paths) {
    // The files are on disk before the workspace starts, and Reconcile gives them their nodes;
    // SetFlags needs those nodes.
    for (const auto& path : paths) Write(path);
    Start();
    Reconcile();
    // New on disk, each file is hinted extra; the tests give the states they need themselves.
    for (const auto& path : paths) SetFlags(path, kHintExtra, false);
    // The view comes after the flags are cleared, so its first rows already show the plain state.
    view_ = std::make_unique<InDepthWorkspaceView>(ReaderOf(workspace_));
    view_->resize(500, 500);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }
  void TearDown() override {
    // The view reads from the workspace, so it goes before the base class takes that down.
    view_.reset();
    OfflineWorkspaceTest::TearDown();
    std::error_code ec;
    // Only one test sets outer_. The error code keeps a failed removal from throwing out of the
    // teardown.
    if (!outer_.empty()) fs::remove_all(outer_, ec);
  }
  // Expands the directories (each a row shown by then).
  void Expand(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      auto* row = RowOf(*view_, path);
      ASSERT_TRUE(row && row->AsDirectory()) << path;
      row->AsDirectory()->IsExpanded = true;
      // A child gets its row only once its parent is expanded and the view updated, so a list has
      // to name parents first, such as "/ign" before "/ign/deep".
      view_->UpdateUI();
    }
  }
  const WorkspaceRowContent& ContentOf(const std::string& path) {
    auto* row = RowOf(*view_, path);
    EXPECT_TRUE(row) << path;
    // Static, so that the reference returned for a missing row stays valid; the failure is
    // recorded and the test goes on with empty content.
    static const WorkspaceRowContent none;
    return row ? row->Content() : none;
  }
  // The text of the label (the first text part).
  QString Label(const std::string& path) {
    const Part* label = ContentOf(path).Find(Part::Kind::Text);
    return label ? label->Text : QString("<no label>");
  }
  // For rows known to be shown with a text part; the result of Find is used without a check.
  const Part& LabelPart(const std::string& path) { return *ContentOf(path).Find(Part::Kind::Text); }
  std::vector<std::string> Shown() {
    std::vector<std::string> paths;
    for (auto* row : view_->VisibleItems()) {
      // The slash at the end tells directories from files: "/keep" is listed as "/keep/", and the
      // root, whose name is empty, as "/".
      if (auto* directory = row->AsDirectory()) paths.push_back(directory->Directory->Name() + "/");
      if (auto* file = row->AsFile()) paths.push_back(file->File->Name());
    }
    return paths;
  }
  void DirectoryFlags(const std::string& path, const std::function<void(WorkspaceDirectory&)>& change) {
    ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
      auto directory = w.Model().GetWorkspaceDirectoryByWUID(Utils::GenerateUID(path));
      // This returns from the lambda only. The failure is still recorded, and the caller goes on.
      ASSERT_TRUE(directory) << path;
      change(*directory);
      // A row is built again when the change counter of its node moves; without this the view
      // would keep drawing the old state.
      directory->BumpChangeCounter();
    }));
  }

  std::unique_ptr<InDepthWorkspaceView> view_;
  fs::path outer_;  // the temporary folder holding the workspace's, when a test puts it deeper
};

TEST_F(InDepthWorkspaceViewTest, TheSwitchesDecideWhichFilesAndDirectoriesShow) {
  StartWith({"/keep/plain.txt", "/keep/edited-ignored.txt", "/keep/ignored.txt", "/keep/exception.txt",
             "/keep/gone.txt", "/keep/gone-newer.txt", "/dead/x.txt", "/local/y.txt", "/ign/z.txt", "/ign/deep/e.txt"});
  SetFlags("/keep/edited-ignored.txt", kIgnore | kPresentOnDepot | kCheckedOut);
  SetFlags("/keep/ignored.txt", kIgnore);
  SetFlags("/keep/exception.txt", kIgnoreException);
  // Deleted at the head and gone from the disk; the second one has a newer revision.
  for (const char* path : {"/keep/gone.txt", "/keep/gone-newer.txt", "/dead/x.txt"}) {
    // The leading slash has to go: joining a path that starts with one would replace folder_
    // instead of adding to it.
    fs::remove(folder_ / std::string(path).substr(1));
    SetFlags(path, kPresentOnDepot | kDeletedAtHead);
    // Nothing reconciles after the removal, so the bit that says the file is on disk is cleared by
    // hand.
    SetFlags(path, kPresentOnWorkspace, false);
  }
  SetFlags("/keep/gone-newer.txt", kNewRevisionAvailable);
  SetFlags("/ign/deep/e.txt", kIgnoreException);
  // Only the directory is raised to ignored. z.txt below it has no ignore flag of its own, which
  // is why it shows by default and drops out when only ignored files are wanted.
  DirectoryFlags("/ign", [](WorkspaceDirectory& d) { d.RaiseIgnore(); });
  view_->UpdateUI();

  struct Case {
    const char* name;
    std::function<void()> set;
    std::vector<std::string> shown;
  };
  // The cases build on one another, because the switches stay as the last one left them: the third
  // turns the deleted files off again, and the fourth still has ignored files on. /dead shows only
  // in the second, since its one file is deleted at the head. /keep/gone-newer.txt is deleted too
  // but stays for its newer revision.
  const Case cases[] = {
      {"defaults",
       [&] {},
       {"/", "/ign/", "/ign/deep/", "/ign/deep/e.txt", "/ign/z.txt", "/keep/", "/keep/edited-ignored.txt",
        "/keep/exception.txt", "/keep/gone-newer.txt", "/keep/plain.txt", "/local/", "/local/y.txt"}},
      {"deleted files",
       [&] { workspace_->SetShowRemoved(true); },
       {"/", "/dead/", "/dead/x.txt", "/ign/", "/ign/deep/", "/ign/deep/e.txt", "/ign/z.txt", "/keep/",
        "/keep/edited-ignored.txt", "/keep/exception.txt", "/keep/gone-newer.txt", "/keep/gone.txt", "/keep/plain.txt",
        "/local/", "/local/y.txt"}},
      {"ignored files",
       [&] { workspace_->SetShowRemoved(false), workspace_->SetShowIgnored(true); },
       {"/", "/ign/", "/ign/deep/", "/ign/deep/e.txt", "/ign/z.txt", "/keep/", "/keep/edited-ignored.txt",
        "/keep/exception.txt", "/keep/gone-newer.txt", "/keep/ignored.txt", "/keep/plain.txt", "/local/",
        "/local/y.txt"}},
      // Only what is ignored or excepted, and the directories on the way to it.
      {"only ignored files",
       [&] { workspace_->SetShowOnlyIgnored(true); },
       {"/", "/ign/", "/ign/deep/", "/ign/deep/e.txt", "/keep/", "/keep/edited-ignored.txt", "/keep/exception.txt",
        "/keep/ignored.txt"}},
  };
  for (const auto& c : cases) {
    c.set();
    view_->UpdateUI();
    // Directories hidden and shown again come back collapsed.
    for (const char* path : {"/dead", "/ign", "/keep", "/local", "/ign/deep"})
      if (auto* row = RowOf(*view_, path); row && !row->AsDirectory()->IsExpanded) Expand({path});
    EXPECT_EQ(Shown(), c.shown) << c.name;
  }
}

TEST_F(InDepthWorkspaceViewTest, ADirectoryWhoseDepotFilesAreAllDeletedIsHiddenUnlessSomethingIsPendingThere) {
  StartWith({"/dead/x.txt", "/dead/sub/y.txt", "/fresh/z.txt"});
  // Both files stay on disk here; it is the depot state alone that hides the directory.
  for (const char* path : {"/dead/x.txt", "/dead/sub/y.txt"}) SetFlags(path, kPresentOnDepot | kDeletedAtHead);
  view_->UpdateUI();
  // Nothing on the depot: shown; all of the depot deleted: hidden.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"/", "/fresh/"}));
  // The hint is on a file one level further down, so this also shows that /dead looks at its whole
  // subtree and not just at its own files.
  SetFlags("/dead/sub/y.txt", kHintExtra);  // something below it is new on disk
  view_->UpdateUI();
  EXPECT_EQ(Shown(), (std::vector<std::string>{"/", "/dead/", "/fresh/"}));
}

TEST(InDepthFileImagesTest, BitmapAndMarkersFollowTheFirstRuleThatMatches) {
  struct Case {
    std::int32_t flags;
    Image image;
    Kind operation, lock, notLatest, other;
    bool lockOther;
  };
  // Each row sets more flags than it may show, where order matters. A local modification beats
  // deletion at the head, and a newer revision beats it as well. Own operations rank add, edit,
  // delete, but those of others rank edit, add, delete. An own lock hides that of another user,
  // and a newer revision counts only for a file on the depot.
  const Case cases[] = {
      {kPresentOnWorkspace, Image::LocalFile, Kind::None, Kind::None, Kind::None, Kind::None, false},
      {kPresentOnDepot, Image::RepoFile, Kind::None, Kind::None, Kind::None, Kind::None, false},
      {kPresentOnDepot | kModified | kDeletedAtHead, Image::RepoFileModified, Kind::None, Kind::None, Kind::None,
       Kind::None, false},
      {kPresentOnDepot | kDeletedAtHead, Image::RepoFileRemoved, Kind::None, Kind::None, Kind::None, Kind::None, false},
      {kPresentOnDepot | kDeletedAtHead | kNewRevisionAvailable, Image::RepoFile, Kind::None, Kind::None,
       Kind::NotLatest, Kind::None, false},
      {kNewRevisionAvailable, Image::LocalFile, Kind::None, Kind::None, Kind::None, Kind::None, false},
      {kPresentOnDepot | kMarkedForAdd | kCheckedOut | kMarkedForDelete, Image::RepoFile, Kind::Add, Kind::None,
       Kind::None, Kind::None, false},
      {kPresentOnDepot | kCheckedOut | kMarkedForDelete, Image::RepoFile, Kind::Edit, Kind::None, Kind::None,
       Kind::None, false},
      {kPresentOnDepot | kMarkedForDelete, Image::RepoFile, Kind::Delete, Kind::None, Kind::None, Kind::None, false},
      {kPresentOnDepot | kLocked | kLockedByOther, Image::RepoFile, Kind::None, Kind::Lock, Kind::None, Kind::None,
       false},
      {kPresentOnDepot | kLockedByOther, Image::RepoFile, Kind::None, Kind::Lock, Kind::None, Kind::None, true},
      {kPresentOnDepot | kCheckedOutByOther | kMarkedForAddByOther, Image::RepoFile, Kind::None, Kind::None, Kind::None,
       Kind::Edit, false},
      {kPresentOnDepot | kMarkedForAddByOther | kMarkedForDeleteByOther, Image::RepoFile, Kind::None, Kind::None,
       Kind::None, Kind::Add, false},
      {kPresentOnDepot | kMarkedForDeleteByOther, Image::RepoFile, Kind::None, Kind::None, Kind::None, Kind::Delete,
       false},
  };
  for (const auto& c : cases) {
    // A plain function of the flags, so no workspace or view is needed.
    const auto images = treerows::GatherImagesForFile(c.flags);
    EXPECT_EQ(images.Image, c.image) << std::hex << c.flags;
    EXPECT_EQ(images.Operation.Kind, c.operation) << std::hex << c.flags;
    // Own operations and those of others have separate markers, and each keeps its side even when
    // its kind is None.
    EXPECT_FALSE(images.Operation.IsOtherUser);
    EXPECT_EQ(images.Lock.Kind, c.lock) << std::hex << c.flags;
    EXPECT_EQ(images.Lock.IsOtherUser, c.lockOther) << std::hex << c.flags;
    EXPECT_EQ(images.NotLatest.Kind, c.notLatest) << std::hex << c.flags;
    EXPECT_EQ(images.OtherUser.Kind, c.other) << std::hex << c.flags;
    EXPECT_TRUE(images.OtherUser.IsOtherUser);
    // IsLocked stays false on all four, even for a locked file: the lock is a marker of its own
    // and not a property of another one.
    for (const auto* marker : {&images.Operation, &images.Lock, &images.NotLatest, &images.OtherUser})
      EXPECT_FALSE(marker->IsLocked);
  }
}

TEST_F(InDepthWorkspaceViewTest, RowsShowTheirNodeWithMarkersTagsAndSizesFromTheFontSize) {
  StartWith({"/src/a.txt", "/src/b.txt", "/src/gone.txt", "/src/back.txt"});
  // a.txt carries only own work and b.txt only that of another user, so the directory above them
  // has to combine the two.
  SetFlags("/src/a.txt", kPresentOnDepot | kCheckedOut | kLocked | kNewRevisionAvailable);
  SetFlags("/src/b.txt", kPresentOnDepot | kCheckedOutByOther);
  // A depot file missing from the disk, and one whose bit is clear though it is on disk.
  fs::remove(folder_ / "src" / "gone.txt");
  for (const char* path : {"/src/gone.txt", "/src/back.txt"}) {
    SetFlags(path, kPresentOnDepot);
    SetFlags(path, kPresentOnWorkspace, false);
  }
  view_->UpdateUI();
  Expand({"/src"});
  // Overlay and marker sizes below are fractions of the font size, so they are checked against it
  // and not as fixed pixels.
  const double s = WorkspaceView::FontSize();

  // The root shows the workspace folder.
  EXPECT_EQ(Label(""), "  " + QString::fromStdString(workspace_->WorkspacePath()));
  const WorkspaceRowContent& src = ContentOf("/src");
  // The indent is 14 for each level below the root: 14 for /src, and 28 for the files in it.
  EXPECT_EQ(src.Indent, 14);
  EXPECT_EQ(src.MinimumHeight, std::max(16.0, s));
  ASSERT_GE(src.Parts.size(), 3u);
  EXPECT_EQ(src.Parts[0].Type, Part::Kind::Expander);
  EXPECT_TRUE(src.Parts[0].Expanded);
  EXPECT_EQ(src.Parts[1].Type, Part::Kind::Image);
  // Pixmaps with the same cache key share their data, so this shows that the row uses the shared
  // image without comparing pixels.
  EXPECT_EQ(src.Parts[1].Pixmap.cacheKey(), WorkspaceRowImages::Get(Image::Directory).cacheKey());
  ASSERT_EQ(src.Parts[1].Overlays.size(), 1u);  // a newer revision below
  EXPECT_EQ(src.Parts[1].Overlays[0].Marker.Kind, Kind::NotLatest);
  EXPECT_DOUBLE_EQ(src.Parts[1].Overlays[0].Height, 0.9 * s);
  EXPECT_EQ(src.Parts[2].Text, "  src");
  // Bold comes from the own edit in a.txt and italic from the other user's edit in b.txt; the
  // directory takes both, while each file has just one of them.
  EXPECT_TRUE(src.Parts[2].Bold);
  EXPECT_TRUE(src.Parts[2].Italic);
  // The summary: the own edit and lock, then the other user's edit.
  std::vector<std::pair<Kind, bool>> summary;
  // Only the marker parts are collected; the newer revision is not among them, because it is drawn
  // as an overlay on the folder image.
  for (const Part& part : src.Parts)
    if (part.Type == Part::Kind::Marker) {
      summary.emplace_back(part.Marker.Kind, part.Marker.IsOtherUser);
      EXPECT_DOUBLE_EQ(part.Width, 0.8333333333333334 * s);
    }
  EXPECT_EQ(summary,
            (std::vector<std::pair<Kind, bool>>{{Kind::Edit, false}, {Kind::Lock, false}, {Kind::Edit, true}}));
  // Text joins the text parts alone, so the brackets around the summary's markers look empty.
  EXPECT_EQ(src.Text(), "  src []");

  const WorkspaceRowContent& a = ContentOf("/src/a.txt");
  EXPECT_EQ(a.Indent, 28);
  // A file row has no expander. Its parts are the own operation, the image, the other user's
  // operation and the label.
  ASSERT_EQ(a.Parts.size(), 4u);
  EXPECT_EQ(a.Parts[0].Marker.Kind, Kind::Edit);
  EXPECT_EQ(a.Parts[0].LeftMargin, 14);
  EXPECT_EQ(a.Parts[1].Pixmap.cacheKey(), WorkspaceRowImages::Get(Image::RepoFile).cacheKey());
  ASSERT_EQ(a.Parts[1].Overlays.size(), 2u);
  EXPECT_EQ(a.Parts[1].Overlays[0].Marker.Kind, Kind::Lock);
  EXPECT_EQ(a.Parts[1].Overlays[0].Alignment, Qt::AlignBottom | Qt::AlignRight);
  EXPECT_EQ(a.Parts[1].Overlays[1].Marker.Kind, Kind::NotLatest);
  // The part for another user's operation stays in place with the kind None, so the label keeps
  // its index whether or not there is one.
  EXPECT_EQ(a.Parts[2].Marker.Kind, Kind::None);
  EXPECT_EQ(a.Parts[3].Text, "  a.txt #0/0");
  EXPECT_TRUE(a.Parts[3].Bold);
  EXPECT_FALSE(a.Parts[3].Italic);
  const Part& b = LabelPart("/src/b.txt");
  EXPECT_FALSE(b.Bold);
  EXPECT_TRUE(b.Italic);
  EXPECT_EQ(ContentOf("/src/b.txt").Parts[2].Marker.Kind, Kind::Edit);
  EXPECT_TRUE(ContentOf("/src/b.txt").Parts[2].Marker.IsOtherUser);
  // Dimmed only when neither the disk nor the bits have the file.
  EXPECT_DOUBLE_EQ(LabelPart("/src/gone.txt").Opacity, 0.55);
  EXPECT_DOUBLE_EQ(ContentOf("/src/gone.txt").Parts[1].Opacity, 0.55);
  // back.txt has the same flags as gone.txt, and only its presence on disk keeps it at full
  // opacity.
  EXPECT_DOUBLE_EQ(LabelPart("/src/back.txt").Opacity, 1);
  EXPECT_DOUBLE_EQ(LabelPart("/src/a.txt").Opacity, 1);
}

TEST_F(InDepthWorkspaceViewTest, ARootPathWiderThanTheTreeGivesUpItsMiddleAndKeepsItsSummaryInSight) {
  // The widths below are fractions of the whole row: the workspace sits in a folder of a fixed long
  // name, so the random letters of the temporary folder above it (narrow or wide) barely move them.
  outer_ = folder_;
  folder_ /= "a-workspace-folder-whose-name-is-far-wider-than-the-tree-it-heads";
  fs::create_directories(folder_);
  StartWith({"/src/a.txt"});
  SetFlags("/src/a.txt", kPresentOnDepot | kCheckedOut);
  view_->UpdateUI();
  const WorkspaceRowContent& root = ContentOf("");
  const QString path = "  " + QString::fromStdString(workspace_->WorkspacePath());
  const QFont bold = WorkspaceRowDelegate::PartFont(LabelPart(""), view_->font());
  // In a row 100000 wide nothing has to be shortened, so the right edge of the last box is the
  // full width of the content.
  const double whole = WorkspaceRowDelegate::Layout(root, QRectF(0, 0, 100000, 20), view_->font()).back().right();
  struct Case {
    const char* name;
    double width;
    bool elided;
  };
  // The first width leaves 10 to spare, and the second cuts the full width by 40 percent, so the
  // path has to give way.
  const Case cases[] = {{"room for it all", whole + 10, false}, {"a narrow tree", whole * 0.6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRectF row(0, 0, c.width, 20);
    const std::vector<QRectF> boxes = WorkspaceRowDelegate::Layout(root, row, view_->font());
    // The half pixel allows for rounding in the layout.
    EXPECT_LE(boxes.back().right(), row.right() + 0.5) << "the summary's closing bracket is in the row";
    // Boxes and parts share their indexes, so the index of the first text part also finds the box
    // of the path.
    std::size_t label = 0;
    while (root.Parts[label].Type != Part::Kind::Text) ++label;
    const QString shown = WorkspaceRowDelegate::ShownText(root.Parts[label], boxes[label], view_->font());
    EXPECT_LE(QFontMetricsF(bold).horizontalAdvance(shown), boxes[label].width() + 0.5);
    if (c.elided) {
      EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
      // What follows the ellipsis has to be an end of the full path: the text loses its middle and
      // not its last letters.
      EXPECT_TRUE(path.endsWith(shown.mid(shown.indexOf(QChar(0x2026)) + 1))) << "the folder's own name stays";
    } else {
      EXPECT_EQ(shown, path);
    }
  }
  // The path never widens the tree: a narrow view needs no horizontal scrolling for it.
  EXPECT_LT(WorkspaceRowDelegate::Measure(root, view_->font()).width(), whole * 0.6);
}

TEST_F(InDepthWorkspaceViewTest, TagsFollowTheSwitchesAndTheLanguageAndRedWins) {
  StartWith({"/ign/x.txt", "/ign/keep.txt", "/sub/y.txt"});
  DirectoryFlags("/ign", [](WorkspaceDirectory& d) { d.RaiseIgnore(); });
  SetFlags("/ign/x.txt", kIgnore);
  SetFlags("/ign/keep.txt", kIgnoreException);
  view_->UpdateUI();
  Expand({"/ign"});
  // With the ignored files switched off, the directory is still shown but has neither tag nor
  // colour.
  EXPECT_EQ(Label("/ign"), "  ign");
  EXPECT_FALSE(LabelPart("/ign").Foreground);
  EXPECT_EQ(Label("/ign/keep.txt"), "  keep.txt #0/0");

  workspace_->SetShowIgnored(true);  // raises the change event on this thread: the view redraws
  Expand({"/ign"});
  // The wording differs from a plain ignored tag because keep.txt below is an exception.
  EXPECT_EQ(Label("/ign"), "  ign [Ignored with exceptions]");
  EXPECT_EQ(LabelPart("/ign").Foreground, QColor::fromRgba(0xFFBA55D3));
  EXPECT_EQ(Label("/ign/x.txt"), "  x.txt #0/0 [Ignored]");
  EXPECT_EQ(LabelPart("/ign/x.txt").Foreground, QColor::fromRgba(0xFFBA55D3));
  // A row already shown takes the ignored-files switch too.
  EXPECT_EQ(Label("/ign/keep.txt"), "  keep.txt #0/0 [Ignore exception]");
  // An exception gets the tag but not the colour, which is for what is really ignored.
  EXPECT_FALSE(LabelPart("/ign/keep.txt").Foreground);

  workspace_->SetShowAccessRightsOnFiles(true);
  EXPECT_EQ(Label(""), "  " + QString::fromStdString(workspace_->WorkspacePath()) + " [NoAccess]");
  EXPECT_EQ(Label("/sub"), "  sub [NoAccess]");

  // A faulted link: red after the ignored tag.
  DirectoryFlags("/ign", [](WorkspaceDirectory& d) { d.SetRepoLinkFaulted(true); });
  view_->UpdateUI();
  // The tags keep a fixed order, with access first, then ignored, then faulted. The colour follows
  // the fault, although the ignored tag comes before it.
  EXPECT_EQ(Label("/ign"), "  ign [NoAccess] [Ignored with exceptions] [Faulted]");
  EXPECT_EQ(LabelPart("/ign").Foreground, QColor::fromRgba(0xFFFF0000));

  ApplyCulture("fr-FR");
  const QString ignored = QString::fromStdString(UIText::Get(UITextId::InDepthWorkspaceView_Tag_Ignored));
  // Pins the text itself; without this a lookup that returned another language would go unnoticed,
  // as the label below is compared with the same lookup.
  EXPECT_EQ(ignored, "Exclu");
  // The rows take the new language some time after the culture changes, so the label is waited
  // for.
  EXPECT_TRUE(WaitFor([&] { return Label("/ign/x.txt") == "  x.txt #0/0 [" + ignored + "]"; }))
      << Label("/ign/x.txt").toStdString();
  // Just one row, because the fault was set on /ign alone and does not spread to the rows below
  // it.
  EXPECT_EQ(Rows(*view_).filter("En erreur").size(), 1);
}

TEST_F(InDepthWorkspaceViewTest, TheRepositoryTagNamesTheLinkOnTheDirectoryWhereItStarts) {
  Write("/game/a.txt");
  Write("/loose.txt");
  // StartWith is not used, because this test needs its own settings, with the link placed at /game
  // and not at the workspace's root.
  workspace_ = std::make_shared<Workspace>();
  ASSERT_TRUE(workspace_
                  ->Initialize(workspacetest::MakeSettings(workspacetest::UniqueName("tree"), folder_,
                                                           {{"/game", "Game", "main"}}),
                               workspacetest::OfflineParams())
                  .Succeeded());
  // Startup can still be under way when Initialize returns, and Reconcile has to wait for it.
  ASSERT_TRUE(WaitFor([&] { return workspace_->IsStartupDone(); }, 30000));
  Reconcile();
  view_ = std::make_unique<InDepthWorkspaceView>(ReaderOf(workspace_));
  view_->show();
  workspace_->SetShowRepositoryOnFiles(true);
  EXPECT_EQ(Label("/game"), "  game [Game]");
  EXPECT_EQ(Label(""), "  " + QString::fromStdString(workspace_->WorkspacePath()));  // never on the root
}

TEST_F(InDepthWorkspaceViewTest, OnlyRowsWhoseNodeOrSwitchesChangedAreBuiltAgain) {
  StartWith({"/src/a.txt", "/src/b.txt"});
  Expand({"/src"});
  // Rows can exist before their content does. Without the wait, the Update calls below could find
  // something to build and return true.
  ASSERT_TRUE(WaitFor([&] { return RowOf(*view_, "/src/b.txt")->HasContent(); }));
  auto* a = RowOf(*view_, "/src/a.txt");
  auto* b = RowOf(*view_, "/src/b.txt");
  EXPECT_FALSE(a->Update());  // drawn from what it shows
  EXPECT_FALSE(b->Update());
  SetFlags("/src/b.txt", kModified);
  // The casts are unchecked and rely on the file rows of this view being CompleteFileView objects.
  auto* fileA = static_cast<InDepthWorkspaceView::CompleteFileView*>(a->AsFile());
  auto* fileB = static_cast<InDepthWorkspaceView::CompleteFileView*>(b->AsFile());
  EXPECT_FALSE(fileA->IsDirty());
  EXPECT_TRUE(fileB->IsDirty());  // its change counter moved
  // Updating the view builds the changed row again and takes over its counter, which makes it
  // clean once more.
  view_->UpdateUI();
  EXPECT_FALSE(fileB->IsDirty());
  EXPECT_TRUE(LabelPart("/src/b.txt").Bold);
  // The directory row follows its counter (a modified file below it) and the theme.
  auto* src = RowOf(*view_, "/src")->AsDirectory();
  EXPECT_EQ(src->Content().Parts[1].Pixmap.cacheKey(), WorkspaceRowImages::Get(Image::DirectoryModified).cacheKey());
  EXPECT_FALSE(src->Update());
  const bool dark = WorkspaceView::IsDarkTheme();
  // Picks the theme that is not in use, so there is a real change whichever one the test starts
  // with.
  Themes::SetTheme(dark ? "Light" : "Dark", false);
  // Nothing changed in the node since the last call, which returned false; the theme alone makes
  // the row build again.
  EXPECT_TRUE(src->Update());
  EXPECT_EQ(src->LastThemeFlag, !dark);
  // The theme is set for the whole process and would otherwise carry over into later tests.
  Themes::SetTheme("Default", false);
}

TEST_F(InDepthWorkspaceViewTest, TheExpanderTogglesOnceAndStartsNoDragAndADoubleClickElsewhereToggles) {
  StartWith({"/src/a.txt", "/src/b.txt"});
  auto* src = RowOf(*view_, "/src")->AsDirectory();
  // Opening /src adds rows only below it, so this rectangle and the expander's place hold for the
  // whole test.
  const QRect rect = RectOf(*view_, src);
  const auto expander = WorkspaceRowDelegate::ExpanderRect(src->Content(), QRectF(rect), view_->font());
  // The expander's place is optional, and it is used without a further check below.
  ASSERT_TRUE(expander);
  Click(*view_, expander->center());
  EXPECT_TRUE(src->IsExpanded);
  EXPECT_TRUE(RowOf(*view_, "/src/a.txt"));
  EXPECT_EQ(view_->SelectedCount(), 0);  // the button is not the row
  DoubleClick(*view_, expander->center());
  EXPECT_FALSE(src->IsExpanded);  // one toggle for the double click, through the button
  EXPECT_FALSE(RowOf(*view_, "/src/a.txt"));
  // Pressing the expander and moving far starts no drag.
  SendMouse(*view_, QEvent::MouseButtonPress, expander->center(), Qt::LeftButton, Qt::LeftButton);
  // Checked between press and release, because that is when a drag would be waiting to start.
  EXPECT_FALSE(view_->IsDragPending());
  SendMouse(*view_, QEvent::MouseButtonRelease, expander->center(), Qt::LeftButton, Qt::NoButton);
  // The steps so far leave /src open after the click, closed after the double click and open again
  // after this press and release.
  EXPECT_TRUE(src->IsExpanded);
  // A double click on the rest of the row toggles it.
  DoubleClick(*view_, QPointF(rect.right() - 5, rect.center().y()));
  EXPECT_FALSE(src->IsExpanded);
}

TEST_F(InDepthWorkspaceViewTest, ExactlyOneSelectedRowIsAnnouncedAndARightPressKeepsTheSelectionItIsIn) {
  StartWith({"/src/a.txt", "/b.txt", "/c.txt"});
  std::vector<std::string> announced;
  QObject::connect(view_.get(), &WorkspaceView::WorkspaceFileSelected,
                   [&](const std::shared_ptr<WorkspaceReader>& w, const std::shared_ptr<WorkspaceFile>& file) {
                     // The event has to carry the very same reader object, not just one for the
                     // same workspace.
                     EXPECT_EQ(w, ReaderOf(workspace_));
                     announced.push_back(file->Name());
                   });
  QObject::connect(view_.get(), &WorkspaceView::WorkspaceDirectorySelected,
                   [&](const std::shared_ptr<WorkspaceReader>&, const std::shared_ptr<WorkspaceDirectory>& directory) {
                     announced.push_back(directory->Name() + "/");
                   });
  // The place of a row is worked out at each click, from where the row is at that moment.
  auto at = [&](const std::string& path) { return QRectF(RectOf(*view_, RowOf(*view_, path))).center(); };
  Click(*view_, at("/b.txt"));
  Click(*view_, at("/c.txt"), Qt::ControlModifier);  // two rows: nothing
  Click(*view_, at("/b.txt"), Qt::ControlModifier);  // back to one
  Click(*view_, at("/src"));
  // Four clicks give three events. Taking /b.txt out of the pair leaves /c.txt alone, so it is
  // /c.txt that is announced, although the click was on /b.txt.
  EXPECT_EQ(announced, (std::vector<std::string>{"/b.txt", "/c.txt", "/src/"}));

  // A right press on a row outside the selection selects it and opens the menu for it; inside a
  // multiple selection it keeps it; on empty space it changes nothing.
  Click(*view_, at("/b.txt"), Qt::NoModifier, Qt::RightButton);
  // The selection was /src before, so the right press has replaced it and not added to it.
  EXPECT_EQ(view_->SelectedRows(), std::vector{RowOf(*view_, "/b.txt")});
  ASSERT_TRUE(view_->ContextMenu());
  // The menu may open only after the press has been handled, so its appearance is waited for.
  EXPECT_TRUE(WaitFor([&] { return view_->ContextMenu()->isVisible(); }));
  view_->ContextMenu()->close();
  Click(*view_, at("/c.txt"), Qt::ControlModifier);
  Click(*view_, at("/c.txt"), Qt::NoModifier, Qt::RightButton);
  EXPECT_EQ(view_->SelectedCount(), 2);
  // The tree has just four rows here, so a point 5 pixels above the bottom of the viewport lies
  // below the last of them.
  Click(*view_, QPointF(20, view_->viewport()->height() - 5), Qt::NoModifier, Qt::RightButton);
  EXPECT_EQ(view_->SelectedCount(), 2);
  std::shared_ptr<WorkspaceReader> workspace;
  std::shared_ptr<WorkspaceFile> file;
  // Two rows are still selected, and with more than one there is no single file to return.
  EXPECT_FALSE(view_->TryGetSelectedWorkspaceFile(workspace, file));
  Click(*view_, at("/c.txt"));
  EXPECT_TRUE(view_->TryGetSelectedWorkspaceFile(workspace, file));
  EXPECT_EQ(file, File("/c.txt"));
  EXPECT_EQ(workspace, ReaderOf(workspace_));
}

}  // namespace
}  // namespace tavrin::uitest
