// The server's own data handed to a backup file server: every database, the configuration, the
// user keys (encrypted under the key-file key), the repository maps and descriptions, the stashes
// and the change-list metadata files of every branch.
#include <filesystem>
#include <map>
#include <system_error>

#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Server/TavrinServer.h"
#include "Server/repository/Repository.h"
#include "Server/transfer/ServerStashes.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/Stash.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// Every "*.json" file below "Repos/<repository>/Branches/<branch>/ChangeListMetadata/", keyed by
// its path below the root with "/" separators (letter case ignored: the later of two wins).
// Folders and files that cannot be listed or read are skipped; links are never followed, so
// nothing outside the server folder is handed out.
OrderedMap<std::string, std::string> CollectChangeListMetadataFiles(const std::string& root,
                                                                    const LogManager::AotLog* logger) {
  OrderedMap<std::string, std::string> files;
  std::map<std::string, std::string> keyByLowerCase;
  std::error_code ec;
  const fs::path rootPath(root);
  const fs::path repos = rootPath / std::string(Repository::kReposFolder);
  if (root.empty() || !fs::is_directory(fs::symlink_status(repos, ec))) return files;

  auto isFolder = [](const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
  };
  auto add = [&](const fs::path& file) {
    auto text = Utils::ReadAllText(file);
    if (!text) return;
    std::string key = file.lexically_relative(rootPath).generic_string();
    const std::string lower = Utils::ToLowerInvariant(key);
    if (auto known = keyByLowerCase.find(lower); known != keyByLowerCase.end()) {
      files.erase(known->second);
      known->second = key;
    } else {
      keyByLowerCase.emplace(lower, key);
    }
    files.InsertOrAssign(key, std::move(*text));
  };

  for (fs::directory_iterator repository(repos, ec), end; !ec && repository != end; repository.increment(ec)) {
    const fs::path branches = repository->path() / "Branches";
    if (!isFolder(repository->path()) || !isFolder(branches)) continue;
    std::error_code branchError;
    for (fs::directory_iterator branch(branches, branchError); !branchError && branch != end;
         branch.increment(branchError)) {
      const fs::path metadata = branch->path() / "ChangeListMetadata";
      if (!isFolder(branch->path()) || !isFolder(metadata)) continue;
      std::error_code walkError;
      for (fs::recursive_directory_iterator it(metadata, fs::directory_options::skip_permission_denied, walkError);
           !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError)) {
        std::error_code typeError;
        const auto status = it->symlink_status(typeError);
        if (typeError || !fs::is_regular_file(status) || it->path().extension() != ".json") continue;
        add(it->path());
      }
      if (walkError && logger)
        logger->Warn("Change-list metadata below '" + metadata.string() + "' skipped: " + walkError.message());
    }
  }
  return files;
}

}  // namespace

std::shared_ptr<TavrinResult> TavrinServer::OnGetServerBackupDataRequest(RequestContext& context) {
  const User* user = userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User()));
  if (!user) return std::make_shared<GetServerBackupDataResult>(ResultCode::InvalidUser);
  const std::string name = user->Name.value_or("");
  const FileServerInfo* record = fileServerDatabase_.GetFileServerInfo(name);
  if (!user->IsInGroup(TavrinStringExtension::TavrinHashCode(UserDatabase::FileServersGroupName)) || !record ||
      !record->BackupServer) {
    return std::make_shared<GetServerBackupDataResult>(ResultCode::BackupServerAccessDenied);
  }

  auto result = std::make_shared<GetServerBackupDataResult>(ResultCode::Ok);
  result->UserDatabase = userDatabaseJson_;
  result->FSDatabase = fileServerDatabaseJson_;
  result->Rules = serverRulesJson_;
  result->ServerConfiguration = Utils::SerializeJson(configuration_, true);
  {
    // The same text the "keys" file holds, under the same key.
    std::lock_guard guard(userKeysLock_);
    result->Keys = Crypto::EncryptString(Utils::SerializeJson(userKeys_, true),
                                         Crypto::GenerateTavrinKey(params_.DataKeyPassphrase));
  }
  result->RepositoryMaps = Utils::SerializeJson(repositoryMaps_, true);
  // Every stash, and the attachment list of each stash that has one.
  {
    std::vector<StashChangeList> stashes;
    for (const auto& stash : stashes_->Stashes()) stashes.push_back(*stash);
    result->StashChangeLists = Utils::SerializeJson(stashes, true);
  }
  result->StashAttachmentsMetadata = Utils::SerializeJson(stashes_->StashAttachmentsMetadata(), true);
  result->ChangeListMetadataFiles =
      Utils::SerializeJson(CollectChangeListMetadataFiles(storage_.Root(), logger_), true);
  result->RepositoryDescriptions.emplace();
  for (const auto& repository : repositories_) {
    if (const auto* loaded = dynamic_cast<const Repository*>(repository.get()))
      result->RepositoryDescriptions->push_back(loaded->Description());
  }
  return result;
}

}  // namespace tavrin
