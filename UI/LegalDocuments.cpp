/*
 * Turns a document's name into an ordered list of candidate paths and hands the first one that
 * exists to the desktop's opener. The openers for single documents go through OpenFile, which
 * takes its candidates from GetFilePaths, and that builds on GetLegalDirectories. Both lists start
 * from ProgramFolder, asked anew at each call, so a changed override takes effect at the next
 * search.
 */
#include "UI/LegalDocuments.h"

#include <filesystem>
#include <mutex>

#include "UI/DeskClientUtils.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegalSubfolder = "Legal";
constexpr const char* kSystemLegalFolders[] = {"/Library/Application Support/TavrinSCM/Legal",
                                               "/usr/share/tavrinscm/Legal"};

std::mutex overrideLock;
std::string programFolderOverride;

}  // namespace

std::string LegalDocuments::ProgramFolder() {
  {
    // The lock covers just the check and the copy of the override; the link below is read without
    // it.
    std::lock_guard guard(overrideLock);
    if (!programFolderOverride.empty()) return programFolderOverride;
  }
  std::error_code ec;
  // Where /proc/self/exe cannot be read, ec is set and the empty result leaves the fixed system
  // folders as the candidates.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : program.parent_path().string();
}

void LegalDocuments::SetProgramFolderOverride(const std::string& folder) {
  std::lock_guard guard(overrideLock);
  programFolderOverride = folder;
}

std::vector<std::string> LegalDocuments::GetLegalDirectories() {
  std::vector<std::string> folders;
  const std::string program = ProgramFolder();
  if (!program.empty()) {
    folders.push_back((fs::path(program) / kLegalSubfolder).string());
    // For the program folder /opt/app/bin this gives /opt/app/share/tavrinscm/Legal.
    folders.push_back((fs::path(program).parent_path() / "share" / "tavrinscm" / kLegalSubfolder).string());
  }
  for (const char* folder : kSystemLegalFolders) folders.emplace_back(folder);
  return folders;
}

std::vector<std::string> LegalDocuments::GetFilePaths(const std::string& fileName) {
  std::vector<std::string> files;
  const std::string program = ProgramFolder();
  if (!program.empty()) files.push_back((fs::path(program) / fileName).string());
  for (const std::string& folder : GetLegalDirectories()) files.push_back((fs::path(folder) / fileName).string());
  return files;
}

bool LegalDocuments::OpenFile(const std::string& fileName) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as not found instead of
  // throwing, and the search goes on.
  for (const std::string& path : GetFilePaths(fileName))
    if (fs::is_regular_file(path, ec)) return OpenPath(path);
  return false;
}

bool LegalDocuments::OpenLegalFolder() {
  std::error_code ec;
  for (const std::string& folder : GetLegalDirectories())
    if (fs::is_directory(folder, ec)) return OpenPath(folder);
  return false;
}

bool LegalDocuments::OpenPath(const std::string& path) { return DeskClientUtils::OpenPath(path); }
bool LegalDocuments::OpenEula() { return OpenFile(kEulaFile); }
bool LegalDocuments::OpenPrivacyPolicy() { return OpenFile(kPrivacyPolicyFile); }
bool LegalDocuments::OpenThirdPartyNotices() { return OpenFile(kThirdPartyNoticesFile); }

}  // namespace tavrin
