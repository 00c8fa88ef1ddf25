#pragma once
// What the workspace's server session takes from its workspace: a narrow view of it, so that the
// session owns its protocol client and the records it fetches and never reaches into the
// workspace's state. The workspace hands one to the session (WorkspaceHosts.cpp).
//
// Thread contract: each member says which thread may call it. None is called with the session's
// lock held.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/CancellationToken.h"
#include "Common/base/LogManager.h"

namespace tavrin {

class RepositoryLink;
struct ServerRules;
struct WorkspaceInitializationParams;

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // The workspace's name and its start parameters (set before the worker starts, fixed after);
  // the logger is null before the workspace is initialized. Any thread.
  virtual std::string Name() const = 0;
  virtual const WorkspaceInitializationParams& Params() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // The name the session logs in with (the start parameters' override, else the settings' user
  // name), and the settings' user name. Any thread.
  virtual std::string EffectiveLoginName() const = 0;
  virtual std::string UserName() const = 0;
  // The server's record names the signed-in user `name`: the settings take it unless it differs
  // from theirs only in letter case (in memory; the settings file is not written). Worker.
  virtual void FollowSignedInUserName(const std::string& name) = 0;
  // Cancelled once the workspace shuts down: a log-in waiting for the server ends. Any thread.
  virtual CancellationToken ShutdownToken() const = 0;
  // The repository and branch of each entry of the settings' repository map, in map order: the
  // links the model makes of them. Any thread.
  virtual std::vector<std::pair<std::string, std::string>> MappedBranches() const = 0;

  // ---- What the model takes from the session (worker) ----
  virtual std::vector<std::shared_ptr<RepositoryLink>> Links() const = 0;
  // The user's rules just fetched reach the links' rules (the session's rules are current).
  virtual void ApplyUserRulesToLinks() = 0;
  // The access levels of every node are evaluated again, and the revision limits of the previous
  // rules give way to those of the current ones.
  virtual void EvaluateAccessLevels(const ServerRules* previous, const ServerRules* current) = 0;
  // The link (and its nested links) is faulted: the server refused its branch.
  virtual void SetRepositoryLinkFaulted(RepositoryLink& link) = 0;
  // What the start parameters ask for after a log-in: the active file operations, the remote
  // stashes.
  virtual void UpdateActiveFileOperations() = 0;
  virtual void UpdateActiveRemoteStashes() = 0;
};

}  // namespace tavrin
