#pragma once
// Support for the controller tests: a fresh application-data folder per test, a stand-in for the
// user-interface thread (a thread that runs what is posted to it), views that record what the
// controller shows and answer its questions as the test says, and a real server hosted in the
// test process (with its default file server, an administrator and the repository "Game").
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"

namespace tavrin::controllertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transporttest::MakeTempDir;
using transporttest::TestLog;
using transporttest::WaitUntil;
using workspacetest::LiveServer;

inline constexpr const char* kAdmin = workspacetest::kLiveAdmin;
inline constexpr const char* kAdminPassword = workspacetest::kLivePassword;

// The user-interface thread of the tests: runs posted actions in order.
class TestDispatcher : public UIDispatcher {
 public:
  TestDispatcher() : thread_([this] { Run(); }) {}
  ~TestDispatcher() override {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool IsOnUIThread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  void Post(std::function<void()> action) override {
    {
      std::lock_guard guard(lock_);
      actions_.push_back(std::move(action));
    }
    changed_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(lock_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || !actions_.empty(); });
      if (actions_.empty()) return;
      auto action = std::move(actions_.front());
      actions_.pop_front();
      lock.unlock();
      action();
      lock.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> actions_;
  bool stop_ = false;
  std::thread thread_;
};

// Views that record the controller's calls. Trust questions are answered by `answerTrust` (left
// open when it is empty); workspace progress closes once its request completed, or at once with
// `closeWorkspaceProgressAtOnce`, after setting the request's cancel flag when `cancelWorkspaceProgress`.
class TestViews : public ControllerViews {
 public:
  void ShowRequestProgress(OwnerWindow, std::shared_ptr<Request> request) override {
    std::lock_guard guard(lock_);
    progress.push_back(std::move(request));
  }
  void ShowWorkspaceRequestProgress(OwnerWindow, std::shared_ptr<WorkspaceReader>, std::shared_ptr<Request> request,
                                    std::function<void()> closed) override {
    {
      std::lock_guard guard(lock_);
      workspaceProgress.push_back(request);
    }
    if (cancelWorkspaceProgress) request->Cancel = true;
    if (!cancelWorkspaceProgress) WaitUntil([&] { return request->Completed(); }, 60s);
    closed();
  }
  void OpenConnectionDialog(OwnerWindow) override { ++connectionDialogs; }
  void AskTrustOnFirstUse(OwnerWindow, std::shared_ptr<TrustQuestion> question) override {
    {
      std::lock_guard guard(lock_);
      questions.push_back(question);
    }
    if (answerTrust) question->Answer(*answerTrust);
  }

  std::shared_ptr<TrustQuestion> LastQuestion() {
    std::lock_guard guard(lock_);
    return questions.empty() ? nullptr : questions.back();
  }
  std::shared_ptr<Request> LastProgress() {
    std::lock_guard guard(lock_);
    return progress.empty() ? nullptr : progress.back();
  }

  std::mutex lock_;
  std::vector<std::shared_ptr<Request>> progress;
  std::vector<std::shared_ptr<Request>> workspaceProgress;
  std::vector<std::shared_ptr<TrustQuestion>> questions;
  std::atomic<int> connectionDialogs{0};
  std::optional<bool> answerTrust;
  bool cancelWorkspaceProgress = false;
};

// Records the order of the controller's events.
class EventRecorder {
 public:
  explicit EventRecorder(TavrinDC& controller) {
    auto add = [&](ControllerEvent<>& event, const char* name) { event.Add([this, name] { Record(name); }); };
    add(controller.OnConnected, "Connected");
    add(controller.OnDisconnected, "Disconnected");
    add(controller.OnFailedToConnect, "FailedToConnect");
    add(controller.OnAvailableWorkspaceModified, "AvailableWorkspaceModified");
    add(controller.OnUserDatabaseUpdated, "UserDatabaseUpdated");
    add(controller.OnFSDatabaseUpdated, "FSDatabaseUpdated");
    add(controller.OnAllWorkspacesLoaded, "AllWorkspacesLoaded");
    controller.OnWorkspaceAdded.Add([this](const std::string& name) { Record("WorkspaceAdded:" + name); });
    controller.OnWorkspaceRemoved.Add([this](const std::string& name) { Record("WorkspaceRemoved:" + name); });
  }
  std::vector<std::string> Events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  bool Saw(const std::string& name) {
    std::lock_guard guard(lock_);
    return std::find(events_.begin(), events_.end(), name) != events_.end();
  }
  void Clear() {
    std::lock_guard guard(lock_);
    events_.clear();
  }

 private:
  void Record(const std::string& name) {
    std::lock_guard guard(lock_);
    events_.push_back(name);
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

// The lines the controller logged since the mark ("LEVEL|text", the level without its padding).
class LogMark {
 public:
  LogMark() : skip_(TestLog::Instance().LinesOf("[client]").size()) {}
  std::vector<std::string> Lines() const {
    auto lines = TestLog::Instance().LinesOf("[client]");
    lines.erase(lines.begin(), lines.begin() + std::min(skip_, lines.size()));
    for (auto& line : lines) line.erase(0, line.find_first_not_of(' '));
    return lines;
  }
  bool Has(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  std::size_t skip_;
};

// A fresh application-data folder for the test, and a controller on it.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestLog::Instance().Available()) << "the process log must be ours";
    appData_ = MakeTempDir("controller-appdata");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(appData_.string(), error)) << error;
  }
  void TearDown() override {
    if (controller_) controller_->Shutdown();
    controller_.reset();
    std::error_code ec;
    fs::remove_all(appData_, ec);
  }

  TavrinDC& StartController(bool temporary = false) {
    controller_ = std::make_unique<TavrinDC>(&dispatcher_, &views_);
    controller_->Initialize(temporary);
    return *controller_;
  }

  // Queues the request and waits for its completion.
  bool Run(const std::shared_ptr<Request>& request) {
    controller_->AddRequest(request);
    return WaitUntil([&] { return request->Completed(); }, 60s);
  }

  // Waits until the requests queued so far (and those they queued while they ran) have run, so that
  // a handler added next sees only what follows: the queue runs in order, so a marker request
  // behind them shows it.
  void Settle() { EXPECT_TRUE(Run(std::make_shared<TavrinDC::RequestCheckVersion>())); }

  // Connects with the password (pinned to the server's certificate unless asked to trust on first
  // use) and waits for the connect request; the request is returned.
  std::shared_ptr<Request> ConnectAndWait(LiveServer& server, const std::string& user, const std::string& password,
                                          bool trustOnFirstUse = false) {
    controller_->Connect(
        server.Endpoint(), user, password, false, std::nullopt,
        trustOnFirstUse ? std::nullopt : std::optional<std::string>(server.Thumbprint()), std::nullopt, true, nullptr,
        trustOnFirstUse ? controller_->MakeTrustOnFirstUseCallback(nullptr, server.Endpoint()) : nullptr);
    auto request = views_.LastProgress();
    EXPECT_TRUE(request);
    if (request) {
      EXPECT_TRUE(WaitUntil([&] { return request->Completed(); }, 60s));
    }
    // A connect queues the file-server list (and a version check) behind itself.
    Settle();
    return request;
  }

  std::string SettingsText() const { return transporttest::ReadFile(appData_ / "TavrinDC.json"); }

  fs::path appData_;
  TestDispatcher dispatcher_;
  TestViews views_;
  std::unique_ptr<TavrinDC> controller_;
};

inline std::int32_t CodeOf(const std::shared_ptr<Request>& request) {
  auto result = request->Result();
  return result ? static_cast<std::int32_t>(result->Code) : 0x7fffffff;
}

}  // namespace tavrin::controllertest
