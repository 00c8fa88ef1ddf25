#pragma once
// The workspace's side of its file servers: which endpoint serves a file server, the TLS link to
// it under a transfer contract, the pull sessions every pull shares (PullSession.h) and the pull of
// file revisions into the workspace, into its temporary folder or below another folder; and the
// copies from the engine's own folders into the workspace.
//
// A pull never writes over a file in place: each file is written under a temporary name beside its
// target, checked against the size and MD5 it must have, and only then moved over the target. A
// small file whose place was empty when the caller looked is written at its target straight away
// (one create instead of a create and a rename) and removed again when it fails its check. Before
// the first block arrives, the files a pull into the workspace may change are in the transfer
// journal (TransferJournal.h), so that the model never disagrees with the disk after a process
// ended in the middle.
//
// Owns: nothing between requests. It reaches the rest of the workspace through a
// FileServerClientHost, the pull sessions' view of the workspace and the transfer journal.
//
// Thread contract: EndpointFor from any thread; the rest on the workspace's worker, inside the
// request it serves. It takes no lock of its own; a link's handlers run on the link's read thread
// and must only store and signal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/files/RelativePath.h"
#include "Common/net/TcpConnection.h"
#include "Workspace/transfer/PullSession.h"

namespace tavrin {

struct FileServerDatabase;
class RepositoryLink;
class TavrinClient;
class TransferJournal;
class WorkspaceFile;
struct WorkspaceDesc;

// What the file-server side takes from its workspace.
class FileServerClientHost {
 public:
  virtual ~FileServerClientHost() = default;

  // ---- Any thread ----
  virtual const LogManager::AotLog* Logger() const = 0;
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  // A copy of the settings (the preferred endpoints, the user name).
  virtual WorkspaceDesc Settings() const = 0;
  // The file-server database as last fetched (null until fetched).
  virtual std::shared_ptr<const FileServerDatabase> FileServers() const = 0;
  // The certificate the workspace presents to its servers.
  virtual X509Certificate ClientCertificate() const = 0;
  // The file of kept TLS sessions (TlsSessionStore.h); empty, none is kept or offered.
  virtual std::string TlsSessionFile() const = 0;
  virtual std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const = 0;
  // The files of the WUIDs in their order (null where the workspace holds none).
  virtual std::vector<std::shared_ptr<WorkspaceFile>> FilesByWUID(const std::vector<std::uint64_t>& wuids) const {
    std::vector<std::shared_ptr<WorkspaceFile>> files;
    files.reserve(wuids.size());
    for (const std::uint64_t wuid : wuids) files.push_back(FileByWUID(wuid));
    return files;
  }

  // ---- Worker ----
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  // False (logged) for a revision above the file's revision count.
  virtual bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) = 0;
  virtual void SetLastWriteTicks(std::uint64_t wuid, std::int64_t ticks) = 0;
  // Records whether the file is at its latest revision: the not-at-latest set and the file's
  // new-revision flag.
  virtual void SetAtLatest(WorkspaceFile& file, bool atLatest) = 0;
  virtual void SaveFileRevisions() = 0;
  // The link's ignore-rules file as a full path; a pull replaced it (its rules are read again).
  virtual std::string IgnoreFilePath(const RepositoryLink& link) const = 0;
  virtual void IgnoreFilePulled(const std::string& fullPath) = 0;
};

// A push's link to a file server opened before the server named it in a contract
// (FileServerClient::OpenAhead): connected and through its handshake, pinned to the certificate of
// the TLS session kept from the last link there, and nothing sent over it yet.
struct FileServerLinkAhead {
  // It serves only a contract that comes this soon after its handshake: a file server ends a link
  // that presents nothing for several seconds (its first-record time-out).
  static constexpr std::chrono::milliseconds kServesFor{1000};

  TcpConnection::Ptr link;
  std::string endpoint;
  std::string owner;                             // the user and this end's certificate, as sessions are kept for them
  std::string sha256;                            // the file server's certificate the link is pinned to
  std::chrono::steady_clock::time_point opened;  // the end of its handshake
};

class FileServerClient {
 public:
  // What a file-server link hands to its owner: commands and raw-data frames, on the link's read
  // thread (they must only store and signal).
  struct LinkHandlers {
    std::function<void(std::shared_ptr<json::Record>)> OnCommand;
    std::function<void(std::vector<std::uint8_t>)> OnRawData;
  };

  FileServerClient(FileServerClientHost& host, PullSessionHost& sessions, TransferJournal& journal)
      : host_(host), sessions_(sessions), journal_(journal) {}
  FileServerClient(const FileServerClient&) = delete;
  FileServerClient& operator=(const FileServerClient&) = delete;

  // The temporary name a transfer writes a file's new content under, beside it.
  static PathComponent TemporaryNameFor(const RelativePath& target);

  // "host:port" of the file server: the preferred endpoint naming it, else its first endpoint in
  // the file-server database, else "". Any thread.
  std::string EndpointFor(const std::string& fileServerName) const;
  // Opens a TLS link to the file server pinned to the expected thumbprints (SHA-256, else SHA-1),
  // installs the handlers and presents the contract (FileServerAuthPull or FileServerAuthPush).
  // Ok with the link, or InvalidServerCertificate, CannotResolveHost, ConnectionToFileServerFailed.
  // A link pinned by SHA-256 offers the TLS session kept for the endpoint, that thumbprint, the
  // user and the client certificate the contract names (clientSha256), if there is one: the file
  // server checks a resumed link's certificate, the one its session was made with, against the
  // contract's pin as it checks a presented one.
  // A link opened ahead (OpenAhead) serves instead of a new one when it goes to the endpoint, is
  // pinned to the contract's SHA-256, was opened for the user and client certificate the contract
  // names and is still fresh (kServesFor); otherwise it is closed.
  ResultCode Connect(const std::string& endpoint, std::uint64_t contractId, bool push,
                     const std::optional<std::string>& expectedSha256, const std::optional<std::string>& expectedSha1,
                     const std::optional<std::string>& clientSha256, TcpConnection::Ptr& connection,
                     LinkHandlers handlers = {}, std::optional<FileServerLinkAhead> ahead = std::nullopt);
  // Opens the TLS link a push to the endpoint would take, before any contract names the file
  // server's certificate: only when a TLS session is kept for the endpoint, the user and this end's
  // certificate, pinned to the certificate that session was made with (a contract that names
  // another one leaves the link unused), and offering that session. Nothing is sent over it.
  // Nothing when no session is kept or the link does not open (the cancellation ends the attempt).
  // Any thread: it reads the settings, the certificate and the kept sessions only.
  std::optional<FileServerLinkAhead> OpenAhead(const std::string& endpoint, std::stop_token cancellation) const;
  // After a link's transfer: keeps the TLS session its full handshake made, for the next link to
  // the same file server (in this process or the next) to resume. Nothing for a link that resumed
  // one, that was not pinned by SHA-256, or that got no session.
  void KeepSession(const TcpConnection::Ptr& link);
  // Runs one pull session below the folder; placed(index, last write ticks) runs on this thread
  // for each file placed, in order; beforeFirstWrite as PullSession takes it.
  TavrinResult ReceivePullSession(const RequestPullFilesResult& contract, PullPurpose purpose,
                                  const ConfinedFolder& folder, std::vector<PulledFile>& files, Request& request,
                                  const std::function<void(std::size_t, std::int64_t)>& placed = {},
                                  const std::function<TavrinResult()>& beforeFirstWrite = {});
  // Pulls the revisions of the entries from the file server of the workspace: into the workspace
  // (the model follows each completed file), into the temporary folder (toTemporaryFolder) or
  // below targetFolder. Every file is checked against the size and MD5 its revision records before
  // it replaces anything.
  TavrinResult PullFiles(RepositoryLink& link, std::vector<PullEntry> entries, Request& request, bool toTemporaryFolder,
                         const std::string& targetFolder);
  // Copies files of a folder of the engine's own (a stash revision's, say) over the workspace files
  // of the same relative names, each through a temporary file beside its target that is renamed
  // over it; the temporary files are in the transfer journal first, so that a process ended in the
  // middle leaves none behind after the next start-up. each(index, present) runs before each file
  // (a file the folder does not hold is skipped). Failed, naming the file and the reason, on the
  // first file that cannot be written; the files already copied stay.
  TavrinResult CopyIntoWorkspace(const ConfinedFolder& source, const std::vector<RelativePath>& files,
                                 const std::function<void(std::size_t, bool)>& each);

 private:
  FileServerClientHost& host_;
  PullSessionHost& sessions_;
  TransferJournal& journal_;
  // The links whose new session is to be kept once they have read their first answers.
  struct SessionToKeep {
    std::weak_ptr<TcpConnection> link;
    std::string endpoint, owner, sha256;
  };
  std::vector<SessionToKeep> sessionsToKeep_;
};

}  // namespace tavrin
