/*
 * Reads merge-session states on a worker thread and hands them to the user-interface thread.
 * Request leaves its ask in a shared slot, Schedule gives it to the worker, and the posted result
 * replaces current_ and calls Schedule again. The tasks own Shared but hold the probe by bare
 * pointer, so they use that pointer just after finding alive still true.
 */
#include "UI/Controls/ChangeListsView/ChangeListSessionProbe.h"

#include <mutex>

#include "Common/ThreadWorker.h"
#include "UI/QtDispatcher.h"
#include "Workspace/WorkspaceReader.h"

namespace tavrin {

// What the probe's thread and the posted results share. `alive` and `inFlight` are read and written
// on the user-interface thread only; `next` is guarded by `lock`.
struct ChangeListSessionProbe::Shared {
  std::shared_ptr<WorkspaceReader> workspace;
  std::function<void()> changed;
  std::mutex lock;
  std::optional<Ask> next;
  bool inFlight = false;
  bool alive = true;
};

ChangeListSessionProbe::ChangeListSessionProbe(std::shared_ptr<WorkspaceReader> workspace,
                                               std::function<void()> changed)
    : shared_(std::make_shared<Shared>()) {
  shared_->workspace = std::move(workspace);
  shared_->changed = std::move(changed);
}

ChangeListSessionProbe::~ChangeListSessionProbe() { Stop(); }

// The flag falls before the wait, so a result already posted returns without touching the probe. A
// second call finds no worker and does nothing more.
void ChangeListSessionProbe::Stop() {
  shared_->alive = false;
  // Waits for a reading under way; what it posts finds the probe gone.
  if (worker_) worker_->Stop();
  worker_.reset();
}

bool ChangeListSessionProbe::Busy() const {
  if (shared_->inFlight) return true;
  std::lock_guard guard(shared_->lock);
  return shared_->next.has_value();
}

const ChangeListSessionProbe::State* ChangeListSessionProbe::Find(std::uint64_t id) const {
  auto it = current_.find(id);
  return it == current_.end() ? nullptr : &it->second;
}

void ChangeListSessionProbe::Request(Ask changeLists) {
  if (!shared_->alive || !shared_->workspace) return;
  {
    std::lock_guard guard(shared_->lock);
    shared_->next = std::move(changeLists);
  }
  Schedule();
}

void ChangeListSessionProbe::Schedule() {
  // inFlight stays set until the result is handled here, so results cannot overtake each other.
  if (shared_->inFlight || !shared_->alive) return;
  std::optional<Ask> ask;
  {
    std::lock_guard guard(shared_->lock);
    ask = std::exchange(shared_->next, std::nullopt);
  }
  if (!ask) return;
  if (!worker_) worker_ = std::make_unique<ThreadWorker>("ChangeListsView");
  shared_->inFlight = true;
  std::shared_ptr<Shared> shared = shared_;
  ChangeListSessionProbe* self = this;
  worker_->AddTask([shared, self, ask = std::move(*ask)] {
    States read;
    for (const auto& [id, fileCount] : ask) {
      State state;
      state.Session = shared->workspace->GetMergeResolutionSessionForWorkspaceCL(id);
      // An empty change list skips the second lookup.
      state.CanCreate = fileCount > 0 && shared->workspace->CanCreateMergeResolutionSessionForWorkspaceCL(id);
      // A list with neither is left out, so Find gives null for it.
      if (state.Session || state.CanCreate) read.emplace(id, std::move(state));
    }
    QtDispatcher::Instance().Post([shared, self, read = std::move(read)]() mutable {
      if (!shared->alive) return;
      shared->inFlight = false;
      // Compared before current_ is overwritten; the callback comes last, so Find already answers
      // from the new reading.
      const bool changed = read != self->current_;
      self->current_ = std::move(read);
      // An ask that came meanwhile is read next.
      self->Schedule();
      if (changed && shared->changed) shared->changed();
    });
  });
}

}  // namespace tavrin
