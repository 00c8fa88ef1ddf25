#pragma once
// LegalDocuments: finds the legal texts installed with the desktop programs (licence agreement,
// privacy policy, notices of the components of other makers) and opens them, or the folder that
// holds them, with the desktop's opener. No state.
//
// A document is looked for, in this order: in the program's folder, in its "Legal" subfolder, in
// the installed "share/tavrinscm/Legal" beside the program's folder ("../share/..."), then in the
// fixed system folders "/Library/Application Support/TavrinSCM/Legal" and
// "/usr/share/tavrinscm/Legal". The search stops at the first file that exists, even when the
// opener then fails.
//
// Thread contract: any thread (the openers start a process and do not wait for it).
#include <string>
#include <vector>

namespace tavrin {

class LegalDocuments {
 public:
  static constexpr const char* kEulaFile = "EULA.txt";
  static constexpr const char* kPrivacyPolicyFile = "PRIVACY.txt";
  static constexpr const char* kThirdPartyNoticesFile = "THIRD_PARTY_NOTICES.txt";

  // True when the opener was started for a document or the folder; false when nothing was found
  // or the opener could not be started.
  static bool OpenEula();
  static bool OpenPrivacyPolicy();
  static bool OpenThirdPartyNotices();
  static bool OpenLegalFolder();
  static bool OpenFile(const std::string& fileName);
  static bool OpenPath(const std::string& path);

  // The candidates in search order.
  static std::vector<std::string> GetFilePaths(const std::string& fileName);
  static std::vector<std::string> GetLegalDirectories();

  // The folder of the running program (tests may set another; empty: the real one).
  static std::string ProgramFolder();
  static void SetProgramFolderOverride(const std::string& folder);
};

}  // namespace tavrin
