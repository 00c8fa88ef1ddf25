#pragma once
// ChangeListSessionProbe: reads, off the user-interface thread, what the change-list browser shows
// of the merge-resolution sessions of its change lists: each change list's session (a copy) and
// whether a session could be made for it. Those lookups take the workspace's session lock, may
// check the resolved files of a session for drift and save the sessions file, so the browser never
// makes them itself; it asks the probe after each redraw and shows the last reading.
//
// One reading runs at a time on the probe's own thread; asks made meanwhile wait as one (the
// latest list of change lists wins). When a reading differs from the one before, `changed` runs on
// the user-interface thread. Stop (also the destructor) waits for a reading under way and runs no
// callback afterwards.
//
// Thread contract: user-interface thread (the reading itself runs on the probe's thread).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "TavrinSCM/repository/MergeResolution.h"

namespace tavrin {

class ThreadWorker;
class WorkspaceReader;

class ChangeListSessionProbe {
 public:
  struct State {
    std::optional<MergeResolutionSession> Session;
    bool CanCreate = false;
    friend bool operator==(const State&, const State&) = default;
  };
  using States = std::map<std::uint64_t, State>;
  // A change list to read: its id and its number of files.
  using Ask = std::vector<std::pair<std::uint64_t, std::size_t>>;

  ChangeListSessionProbe(std::shared_ptr<WorkspaceReader> workspace, std::function<void()> changed);
  ~ChangeListSessionProbe();
  ChangeListSessionProbe(const ChangeListSessionProbe&) = delete;
  ChangeListSessionProbe& operator=(const ChangeListSessionProbe&) = delete;

  void Request(Ask changeLists);
  // The last reading of the change list; null when it was not read (or had nothing).
  const State* Find(std::uint64_t id) const;
  // A reading is under way or waiting.
  bool Busy() const;
  void Stop();

 private:
  struct Shared;
  void Schedule();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ThreadWorker> worker_;
  States current_;
};

}  // namespace tavrin
