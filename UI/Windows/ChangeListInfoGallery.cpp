#include "UI/Windows/ChangeListInfoGallery.h"

#include <QTabWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "Common/files/UtilsPaths.h"
#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/Windows/ChangeListInfo.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceReaderAdapter.h"

namespace tavrin {

namespace {

// A workspace of the repository "Game" (branch "main") in a folder of its own that never reaches a
// server, for the windows that show a workspace's change lists; it ends with the window it
// belongs to, and its folders with it.
class SampleWorkspace : public QObject {
 public:
  explicit SampleWorkspace(QObject* window) : QObject(window) {
    static std::atomic<int> counter{0};
    const std::string name = "gallery-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    folder_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(folder_);
    WorkspaceDesc settings;
    settings.Name = name;
    settings.Username = "alice";
    settings.ServerGUID = "7d2c1c3e-2f6a-4b7e-9a51-1f0c2d3e4f50";
    settings.ServerName = "TAVRIN";
    settings.WorkspacePath = folder_.string();
    RepositoryMap map("Game-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
    settings.RepositoryMap = map;
    WorkspaceInitializationParams params;
    params.ServerEndpoint = "127.0.0.1:1";
    params.LogInOnce = true;
    params.WatchFiles = false;
    params.ReconcileOnStart = false;
    workspace_ = std::make_shared<Workspace>();
    // Its repository links are set up as the worker starts: the window waits for the workspace's
    // own word that it has (bounded, so that a workspace that never starts shows without them).
    struct Started {
      std::mutex lock;
      std::condition_variable signal;
      bool done = false;
    };
    auto started = std::make_shared<Started>();
    const int handle = workspace_->AddWorkspaceInitializedHandler([started] {
      std::lock_guard guard(started->lock);
      started->done = true;
      started->signal.notify_all();
    });
    if (workspace_->Initialize(settings, params).Succeeded()) {
      std::unique_lock lock(started->lock);
      started->signal.wait_for(lock, std::chrono::seconds(60), [&] { return started->done; });
    }
    workspace_->RemoveHandler(handle);
  }
  ~SampleWorkspace() override {
    const std::string metadata = workspace_->MetadataRoot();
    workspace_->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    if (!metadata.empty()) std::filesystem::remove_all(metadata, ec);
  }
  const std::shared_ptr<Workspace>& Get() const { return workspace_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<Workspace> workspace_;
};

// A submitted change list of textures: an add, edits, a rename and a delete.
std::shared_ptr<ChangeList> SampleSubmittedChangeList() {
  auto changeList = std::make_shared<ChangeList>();
  changeList->R = std::string("Game");
  changeList->B = std::string("main");
  changeList->U = std::string("alice");
  changeList->W = std::string("alice-desktop");
  changeList->D = std::string("Hero textures for the first level\nNormal maps baked again. #issue 1234 #review");
  changeList->T = static_cast<std::uint64_t>(DateTime::FromParts(2024, 5, 14, 16, 42, 7, 0, DateTimeKind::Utc).Ticks);
  changeList->Id = 1042;
  auto op = [&](const char* name, const char* file, std::uint32_t revision, std::int64_t size) {
    auto operation = std::make_shared<ChangeList::Operation>();
    operation->Op = OpStringConverter::Find(name);
    operation->F = std::string(file);
    operation->RUID = Utils::GenerateUID(file);
    operation->R = revision;
    operation->FS = size;
    operation->MD5 = (static_cast<UInt128>(0x9e107d9d372bb682ull) << 64) | 0x6bd81d3542a419d6ull;
    changeList->O->push_back(operation);
    return operation;
  };
  op("add", "/Art/Textures/hero_diffuse.png", 1, 2483112);
  op("edit", "/Art/Textures/hero_normal.png", 4, 1893004);
  auto renamed = op("edit", "/Art/Old/hero_spec.png", 3, 955320);
  renamed->MS = std::make_shared<ChangeList::MoveInformation>(
      ChangeList::MoveInformation{std::string("main"), std::string("/Art/Old/hero_spec.png"), renamed->RUID, 2});
  renamed->MD = std::make_shared<ChangeList::MoveInformation>(
      ChangeList::MoveInformation{std::string("main"), std::string("/Art/Textures/hero_specular.png"),
                                  Utils::GenerateUID("/Art/Textures/hero_specular.png"), 3});
  op("delete", "/Art/Textures/hero_old.psd", 5, 0)->MD5 = 0;
  op("add", "/Docs/level1.md", 1, 4210);
  return changeList;
}

// The change-list window on that change list, with one operation detailed when `detailed` is on
// (and the details tab shown). Its attachments stay unlisted: the sample reaches no server.
QWidget* ChangeListInfoSample(bool detailed) {
  auto* window = new ChangeListInfo();
  auto* workspace = new SampleWorkspace(window);
  const auto changeList = SampleSubmittedChangeList();
  ChangeListInfoUC* info = window->clInfoUC();
  info->Initialize(changeList, ReaderOf(workspace->Get()), detailed ? (*changeList->O)[2] : nullptr);
  info->Attachments()->Clear();
  if (detailed) info->findChild<QTabWidget*>(QStringLiteral("tabChangeList"))->setCurrentIndex(1);
  return window;
}

}  // namespace

std::vector<GalleryWindow> ChangeListInfoGallery() {
  return {
      {"ChangeListInfo", [] { return ChangeListInfoSample(false); }},
      {"ChangeListInfoDetails", [] { return ChangeListInfoSample(true); }},
  };
}

}  // namespace tavrin
