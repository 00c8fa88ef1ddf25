// The backup mirror: "<root>Backup/<server>/" holds a copy of the server's own files in the layout
// of the server's storage folder. A backup file server fetches them with one request after each
// login and each refresh event; every file server writes the change lists it synchronises there.
//
// Every name that comes from the server (its own name, repository and branch names, stash GUIDs,
// attachment-list keys, metadata paths) is checked as a PathComponent or RelativePath before it
// is joined to the mirror, and files are opened beneath the mirror without following a link out
// of it. A refused name is logged and skipped; the rest of the mirror is still written. Each file
// is written under a temporary name, synced and renamed over the old copy, so a crash leaves the
// old text or the new one. The user keys stay as the server sends them (encrypted) and are never
// logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/Localization/DiagTextId.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UniqueFd.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "FileServer/FileServerBackup.h"
#include "FileServer/FileServerFailpoints.h"
#include "FileServer/TavrinFileServer.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/Stash.h"

namespace tavrin {

namespace FileServerBackup {

namespace {

constexpr std::string_view kBackupFolder = "Backup";
constexpr mode_t kMirrorFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;  // the user keys, encrypted as they are

using StashList = std::vector<std::shared_ptr<StashChangeList>>;
using StashAttachments = OrderedMap<std::string, std::optional<std::vector<ChangeListAttachment>>>;
using MetadataFiles = OrderedMap<std::string, std::optional<std::string>>;

std::string ErrnoText(int error) { return std::strerror(error); }

// The mirror folder of one server, opened beneath the file server's root.
class MirrorFolder {
 public:
  MirrorFolder(ConfinedFolder folder, const LogManager::AotLog& logger) : folder_(std::move(folder)), logger_(logger) {}

  const std::string& Path() const { return folder_.Path(); }

  // Replaces the file's text: a temporary file beside it is written, synced and renamed over it,
  // then the folder is synced. Failures are logged (with the file's name, never its text).
  bool Write(const RelativePath& file, std::string_view text, mode_t mode = kMirrorFileMode) const {
    const std::string shown = file.JoinTo(Path());
    std::error_code error;
    UniqueFd folder = folder_.OpenFolder(file.Parent(), true, error);
    if (!folder) return Fail(shown, "its folder cannot be made: " + ConfinedFolder::Describe(error));
    const std::string name(file.FileName());
    const std::string temporary = ".~" + name + ".mirror-tmp";
    UniqueFd out(
        ::openat(folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return Fail(shown, "its temporary file cannot be made: " + ErrnoText(errno));
    if (::fchmod(out.Get(), mode) != 0) return Discard(folder, temporary, shown, "chmod: " + ErrnoText(errno));
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t n = ::write(out.Get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Discard(folder, temporary, shown, "write: " + ErrnoText(errno));
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(out.Get()) != 0) return Discard(folder, temporary, shown, "fsync: " + ErrnoText(errno));
    if (const int closed = out.Close(); closed != 0)
      return Discard(folder, temporary, shown, "close: " + ErrnoText(closed));
    FileServerFailpoints::Hit(FileServerFailpoints::kMirrorBeforeRename);
    if (::renameat(folder.Get(), temporary.c_str(), folder.Get(), name.c_str()) != 0)
      return Discard(folder, temporary, shown, "rename: " + ErrnoText(errno));
    if (::fsync(folder.Get()) != 0) return Fail(shown, "its folder cannot be synced: " + ErrnoText(errno));
    return true;
  }

  // Makes the folder (and those above it) when missing.
  bool MakeFolder(const RelativePath& path) const {
    std::error_code error;
    if (folder_.OpenFolder(path, true, error)) return true;
    return Fail(path.JoinTo(Path()), "the folder cannot be made: " + ConfinedFolder::Describe(error));
  }

 private:
  bool Fail(const std::string& shown, const std::string& reason) const {
    logger_.Error("The backup mirror file '" + shown + "' was not written: " + reason);
    return false;
  }
  bool Discard(const UniqueFd& folder, const std::string& temporary, const std::string& shown,
               const std::string& reason) const {
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    return Fail(shown, reason);
  }

  ConfinedFolder folder_;
  const LogManager::AotLog& logger_;
};

// The mirror of the named server beneath the root; nothing (logged) when the name cannot name a
// folder or the folder cannot be opened.
std::optional<MirrorFolder> OpenMirror(const std::string& root, const std::string& serverName,
                                       const LogManager::AotLog& logger) {
  std::string reason;
  const auto server = PathComponent::Make(serverName, &reason);
  if (!server) {
    logger.Error("The server's name '" + PrintablePathText(serverName) +
                 "' cannot name the backup mirror's folder: " + reason);
    return std::nullopt;
  }
  const RelativePath mirror = RelativePath(PathComponent::Checked(kBackupFolder)) / *server;
  std::error_code error;
  const ConfinedFolder rootFolder = ConfinedFolder::Open(root, true, error);
  // Made beneath the root without following a link out of it, then opened as a folder of its own.
  if (!rootFolder.IsOpen() || !rootFolder.OpenFolder(mirror, true, error)) {
    logger.Error("The backup mirror '" + mirror.JoinTo(root) +
                 "' cannot be opened: " + ConfinedFolder::Describe(error));
    return std::nullopt;
  }
  ConfinedFolder folder = ConfinedFolder::Open(mirror.JoinTo(root) + "/", false, error);
  if (!folder.IsOpen()) {
    logger.Error("The backup mirror '" + mirror.JoinTo(root) +
                 "' cannot be opened: " + ConfinedFolder::Describe(error));
    return std::nullopt;
  }
  return MirrorFolder(std::move(folder), logger);
}

// One name from the server as a folder or file name; nothing (logged) when it is refused.
std::optional<PathComponent> MirrorName(std::string_view what, const std::optional<std::string>& text,
                                        const LogManager::AotLog& logger) {
  std::string reason;
  auto name = PathComponent::Make(text.value_or(""), &reason);
  if (!name)
    logger.Warn("The backup mirror skips " + std::string(what) + " '" + PrintablePathText(text.value_or("")) +
                "': " + reason);
  return name;
}

bool Blank(const std::optional<std::string>& text) { return TavrinRequest::Validation::IsBlank(text); }

// A metadata path relative to the mirror: "\" read as "/", leading "/" dropped; any ".." in the
// text refuses it, even one that would stay inside.
std::optional<RelativePath> MetadataPath(const std::string& key, std::string* reason) {
  std::string path = key;
  for (char& c : path)
    if (c == '\\') c = '/';
  const std::size_t start = path.find_first_not_of('/');
  path = start == std::string::npos ? std::string() : path.substr(start);
  if (path.find("..") != std::string::npos) {
    *reason = "it holds \"..\"";
    return std::nullopt;
  }
  return RelativePath::Make(path, reason);
}

}  // namespace

std::string MirrorRootPath(const std::string& root, const std::string& serverName) {
  const auto server = PathComponent::Make(serverName);
  if (!server) return std::string();
  return (RelativePath(PathComponent::Checked(kBackupFolder)) / *server).JoinTo(root) + "/";
}

void WriteServerBackupData(const std::string& root, const std::string& serverName,
                           const std::set<std::string>& heldRepositories, const GetServerBackupDataResult& data,
                           const LogManager::AotLog& logger) {
  const std::optional<MirrorFolder> mirror = OpenMirror(root, serverName, logger);
  if (!mirror) return;

  // The server's single files, as the server wrote them.
  const struct {
    const char* File;
    const std::optional<std::string>* Text;
    const char* WhenBlank;
    mode_t Mode;
  } singles[] = {
      {"TavrinServer.json", &data.ServerConfiguration, nullptr, kMirrorFileMode},
      {"UserDatabase.json", &data.UserDatabase, nullptr, kMirrorFileMode},
      {"FileServerDatabase.json", &data.FSDatabase, nullptr, kMirrorFileMode},
      {"Rules.json", &data.Rules, nullptr, kMirrorFileMode},
      {"RepositoryMaps.json", &data.RepositoryMaps, "{}", kMirrorFileMode},
      {"keys", &data.Keys, nullptr, kSecretFileMode},
  };
  for (const auto& single : singles) {
    const RelativePath file = RelativePath::Checked(single.File);
    if (!Blank(*single.Text))
      mirror->Write(file, **single.Text, single.Mode);
    else if (single.WhenBlank)
      mirror->Write(file, single.WhenBlank, single.Mode);
    else
      logger.Warn("The server sent no text for the backup mirror's '" + std::string(single.File) +
                  "'; the earlier copy is kept.");
  }

  // The descriptions of the repositories this file server holds.
  for (const RepositoryDesc& description : data.RepositoryDescriptions.value_or(std::vector<RepositoryDesc>())) {
    if (!description.Name || !heldRepositories.contains(*description.Name)) continue;
    const auto name = MirrorName("the repository", description.Name, logger);
    if (!name) continue;
    const RelativePath file =
        RelativePath(PathComponent::Checked("Repos")) / *name / PathComponent::Checked(name->str() + ".json");
    mirror->Write(file, Utils::SerializeJson(description, true));
  }

  // The stashes, each under its GUID.
  if (!Blank(data.StashChangeLists)) {
    const auto stashes = Utils::DeserializeFromJsonString<StashList>(*data.StashChangeLists);
    if (!stashes) logger.Warn("The server's stash list could not be read; the mirror's stashes are kept as they were.");
    for (const auto& stash : stashes ? *stashes : StashList()) {
      if (!stash || Blank(stash->GUID)) continue;
      const auto guid = MirrorName("the stash", stash->GUID, logger);
      if (!guid) continue;
      mirror->Write(RelativePath(PathComponent::Checked("Stashes")) / PathComponent::Checked(guid->str() + ".json"),
                    Utils::SerializeJson(*stash, true));
    }
  }

  // The attachment lists of the stashes.
  if (!Blank(data.StashAttachmentsMetadata)) {
    const auto lists = Utils::DeserializeFromJsonString<StashAttachments>(*data.StashAttachmentsMetadata);
    const RelativePath folder = RelativePath(PathComponent::Checked("Stashes")) / PathComponent::Checked("Attachments");
    if (!lists)
      logger.Warn("The server's stash attachment lists could not be read; the mirror's are kept as they were.");
    else
      mirror->MakeFolder(folder);
    for (const auto& [key, list] : lists ? *lists : StashAttachments()) {
      if (!TavrinRequest::Validation::IsValidString(key, 1, 64)) {
        logger.Warn("The backup mirror skips the stash attachment list '" + PrintablePathText(key) +
                    "': the name is not 1 to 64 characters.");
        continue;
      }
      const auto guid = MirrorName("the stash attachment list", key, logger);
      if (!guid) continue;
      mirror->Write(folder / PathComponent::Checked(guid->str() + ".json"),
                    Utils::SerializeJson(list.value_or(std::vector<ChangeListAttachment>()), true));
    }
  }

  // The change-list metadata files, under the paths the server gives.
  if (!Blank(data.ChangeListMetadataFiles)) {
    const auto files = Utils::DeserializeFromJsonString<MetadataFiles>(*data.ChangeListMetadataFiles);
    if (!files) logger.Warn("The server's change-list metadata files could not be read; the mirror's are kept.");
    for (const auto& [key, text] : files ? *files : MetadataFiles()) {
      if (TavrinRequest::Validation::IsBlank(key)) continue;
      std::string reason;
      const auto path = MetadataPath(key, &reason);
      if (!path) {
        logger.Warn("The backup mirror skips the change-list metadata file '" + PrintablePathText(key) +
                    "': " + reason);
        continue;
      }
      mirror->Write(*path, Blank(text) ? std::string_view("[]") : std::string_view(*text));
    }
  }
}

bool WriteChangeList(const std::string& root, const std::string& serverName, const std::string& repository,
                     const std::string& branch, const ChangeList& list, const LogManager::AotLog& logger) {
  const auto repositoryName = MirrorName("the repository", repository, logger);
  const auto branchName = MirrorName("the branch", branch, logger);
  if (!repositoryName || !branchName) return false;
  const std::optional<MirrorFolder> mirror = OpenMirror(root, serverName, logger);
  if (!mirror) return false;
  const RelativePath file =
      RelativePath(PathComponent::Checked("Repos")) / *repositoryName / PathComponent::Checked("Branches") /
      *branchName / PathComponent::Checked("ChangeLists") / PathComponent::Checked(std::to_string(list.Id / 1000)) /
      PathComponent::Checked(std::to_string(list.Id / 100)) / PathComponent::Checked(std::to_string(list.Id) + ".json");
  return mirror->Write(file, Utils::SerializeJson(list, true));
}

}  // namespace FileServerBackup

// ---- The file server's steps --------------------------------------------------------------------

std::string TavrinFileServer::GetServerBackupRootPath() const {
  std::lock_guard guard(statusLock_);
  return FileServerBackup::MirrorRootPath(root_, serverName_);
}

void TavrinFileServer::UpdateServerBackupData() {
  if (!backupServer_) return;
  GetServerBackupDataResult data;
  {
    std::lock_guard guard(clientLock_);
    if (!userClient_) return;
    data = userClient_->GetServerBackupData();
  }
  if (!data.Succeeded()) {
    // The reply carries the user keys: only its code is logged.
    DiagLogExtensions::DiagError(*logger_, DiagTextId::TavrinFileServer_Log_FailedToObtainServerBackupData);
    logger_->Error("The server answered the backup data request with " + ResultCodeName(data.Code) + ".");
    return;
  }
  std::string serverName;
  std::set<std::string> held;
  {
    std::lock_guard guard(statusLock_);
    serverName = serverName_;
    if (const auto* server = fileServerStatus_.Servers ? fileServerStatus_.Servers->Find(serverName) : nullptr)
      if (server->Repositories)
        for (const auto& entry : *server->Repositories) held.insert(entry.first);
  }
  FileServerBackup::WriteServerBackupData(root_, serverName, held, data, *logger_);
}

bool TavrinFileServer::SaveChangeList(const std::string& repository, const std::string& branch,
                                      const ChangeList& list) {
  std::string serverName;
  {
    std::lock_guard guard(statusLock_);
    serverName = serverName_;
  }
  return FileServerBackup::WriteChangeList(root_, serverName, repository, branch, list, *logger_);
}

}  // namespace tavrin
