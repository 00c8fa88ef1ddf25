/*
 * Checks that the numeric result codes, their names and their texts agree with one hand-written
 * table, and that a result object picks the right text to show. The table is the expected side:
 * the first test walks it index by index against the declared codes and the translator's own
 * table, so all three must keep one order. A capture object listens to lookup warnings while that
 * test runs. The later tests cover what the table cannot: signed values, number ranges, undeclared
 * values, names split into words, and the precedence between message key, raw message and code.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Common/base/ErrorCodeTranslator.h"
#include "Common/base/ResultCode.h"
#include "Common/base/TavrinResult.h"
#include "Common/text/Text.h"

namespace tavrin {
namespace {

// One expected result code. The strings are plain literals with static lifetime, so a row can be
// copied freely and owns nothing.
struct CodeRow {
  ResultCode Code;
  // The number is written out separately from the enumerator, so renumbering an enumerator makes
  // the test fail instead of silently moving the expectation with it.
  std::uint32_t Value;
  // Besides being compared with the code's name, this is the tail of the text key: "Timeout" leads
  // to "Result_Timeout". Renaming an enumerator therefore needs a matching rename of its text id.
  const char* Name;
  // The name followed by the value as eight uppercase hex digits in brackets. It is spelled out
  // here rather than built from the two fields above, so the formatting itself is under test.
  const char* Display;
  const char* English;  // null: the catalogues hold no text
  // Null in the same row where English is null, BackupServerAccessDenied. The texts are compared
  // as written, accents and curly apostrophes included, so a straight apostrophe in the catalogue
  // would not match.
  const char* French;
};

// Every code in declaration order, with its value, name, display form and texts.
const std::vector<CodeRow>& CodeTable() {
  // Built on the first call and shared afterwards, so the reference handed out stays valid for the
  // whole run. A new code needs a row at the same position as its declaration, because the rows
  // are matched by index and not by value. Values may have gaps: 0xFFFFFFFC is missing between
  // CryptoError and IncompatibleVersion, and 0x85000006 between two file transfer codes. Other
  // tests rely on those gaps as examples of undeclared values.
  static const std::vector<CodeRow> rows = {
      {ResultCode::Ok, 0x00000000u, "Ok", "Ok (0x00000000)", "OK", "OK"},
      {ResultCode::Failed, 0xFFFFFFFFu, "Failed", "Failed (0xFFFFFFFF)", "Failed", "Échec"},
      {ResultCode::Exception, 0xFFFFFFFEu, "Exception", "Exception (0xFFFFFFFE)", "An unexpected exception occurred",
       "Une exception inattendue s’est produite"},
      {ResultCode::CryptoError, 0xFFFFFFFDu, "CryptoError", "CryptoError (0xFFFFFFFD)", "A cryptography error occurred",
       "Une erreur de cryptographie s’est produite"},
      {ResultCode::IncompatibleVersion, 0xFFFFFFFBu, "IncompatibleVersion", "IncompatibleVersion (0xFFFFFFFB)",
       "Client and server versions are incompatible", "Les versions du client et du serveur sont incompatibles"},
      {ResultCode::Timeout, 0xFFFFFFFAu, "Timeout", "Timeout (0xFFFFFFFA)", "Operation has timed out",
       "L’opération a expiré"},
      {ResultCode::ConnectionRefused, 0xFFFFFFEFu, "ConnectionRefused", "ConnectionRefused (0xFFFFFFEF)",
       "Connection was refused by the host", "La connexion a été refusée par l’hôte"},
      {ResultCode::AdminError, 0x80000000u, "AdminError", "AdminError (0x80000000)", "Administrative operation failed",
       "Échec de l’opération d’administration"},
      {ResultCode::UserGroupAlreadyExists, 0x80000001u, "UserGroupAlreadyExists", "UserGroupAlreadyExists (0x80000001)",
       "User group already exists", "Le groupe d’utilisateurs existe déjà"},
      {ResultCode::UserAlreadyExists, 0x80000002u, "UserAlreadyExists", "UserAlreadyExists (0x80000002)",
       "User already exists", "L’utilisateur existe déjà"},
      {ResultCode::InvalidUserGroup, 0x80000003u, "InvalidUserGroup", "InvalidUserGroup (0x80000003)",
       "Invalid user group", "Groupe d’utilisateurs non valide"},
      {ResultCode::InvalidUser, 0x80000004u, "InvalidUser", "InvalidUser (0x80000004)", "Invalid user",
       "Utilisateur non valide"},
      {ResultCode::UserGroupNotEmpty, 0x80000005u, "UserGroupNotEmpty", "UserGroupNotEmpty (0x80000005)",
       "User group is not empty", "Le groupe d’utilisateurs n’est pas vide"},
      {ResultCode::UserGroupCannotBeDeleted, 0x80000006u, "UserGroupCannotBeDeleted",
       "UserGroupCannotBeDeleted (0x80000006)", "User group cannot be deleted",
       "Impossible de supprimer le groupe d’utilisateurs"},
      {ResultCode::FileServerAlreadyExists, 0x80000007u, "FileServerAlreadyExists",
       "FileServerAlreadyExists (0x80000007)", "File server already exists", "Le serveur de fichiers existe déjà"},
      {ResultCode::FileServerDoesNotExist, 0x80000008u, "FileServerDoesNotExist", "FileServerDoesNotExist (0x80000008)",
       "File server does not exist", "Le serveur de fichiers n’existe pas"},
      {ResultCode::FileServerPrimaryAccessAlreadyTaken, 0x80000009u, "FileServerPrimaryAccessAlreadyTaken",
       "FileServerPrimaryAccessAlreadyTaken (0x80000009)", "Primary file server access is already assigned",
       "L’accès au serveur de fichiers principal est déjà attribué"},
      {ResultCode::FileServerCannotBeDeleted, 0x8000000Au, "FileServerCannotBeDeleted",
       "FileServerCannotBeDeleted (0x8000000A)", "File server cannot be deleted",
       "Impossible de supprimer le serveur de fichiers"},
      {ResultCode::RepositoryMapAlreadyExists, 0x8000000Bu, "RepositoryMapAlreadyExists",
       "RepositoryMapAlreadyExists (0x8000000B)", "Repository map already exists", "Le mappage de dépôt existe déjà"},
      {ResultCode::InvalidRepository, 0x81000001u, "InvalidRepository", "InvalidRepository (0x81000001)",
       "Invalid repository", "Dépôt non valide"},
      {ResultCode::BranchAlreadyExists, 0x81000002u, "BranchAlreadyExists", "BranchAlreadyExists (0x81000002)",
       "Branch already exists", "La branche existe déjà"},
      {ResultCode::RepositoryAlreadyExists, 0x81000003u, "RepositoryAlreadyExists",
       "RepositoryAlreadyExists (0x81000003)", "Repository already exists", "Le dépôt existe déjà"},
      {ResultCode::BranchCannotBeDeleted, 0x81000004u, "BranchCannotBeDeleted", "BranchCannotBeDeleted (0x81000004)",
       "Branch cannot be deleted", "Impossible de supprimer la branche"},
      {ResultCode::BranchHasChildBranches, 0x81000005u, "BranchHasChildBranches", "BranchHasChildBranches (0x81000005)",
       "Branch has child branches", "La branche a des branches enfants"},
      {ResultCode::InvalidBranch, 0x82000001u, "InvalidBranch", "InvalidBranch (0x82000001)", "Invalid branch",
       "Branche non valide"},
      {ResultCode::InvalidFileOperation, 0x82000002u, "InvalidFileOperation", "InvalidFileOperation (0x82000002)",
       "Invalid file operation", "Opération sur le fichier non valide"},
      {ResultCode::FileLockedByOtherUser, 0x82000003u, "FileLockedByOtherUser", "FileLockedByOtherUser (0x82000003)",
       "File is locked by another user", "Le fichier est verrouillé par un autre utilisateur"},
      {ResultCode::FileLockedOutForSubmit, 0x82000004u, "FileLockedOutForSubmit", "FileLockedOutForSubmit (0x82000004)",
       "File is locked for submit", "Le fichier est verrouillé pour la soumission"},
      {ResultCode::FileNotAtHeadRevision, 0x82000005u, "FileNotAtHeadRevision", "FileNotAtHeadRevision (0x82000005)",
       "File is not at the latest revision", "Le fichier n’est pas à la dernière révision"},
      {ResultCode::FileAlreadyPresentAtHead, 0x82000006u, "FileAlreadyPresentAtHead",
       "FileAlreadyPresentAtHead (0x82000006)", "File is already present at the latest revision",
       "Le fichier est déjà présent dans la dernière révision"},
      {ResultCode::FileDoesNotExist, 0x82000007u, "FileDoesNotExist", "FileDoesNotExist (0x82000007)",
       "File does not exist", "Le fichier n’existe pas"},
      {ResultCode::FileServerNotAvailable, 0x82000008u, "FileServerNotAvailable", "FileServerNotAvailable (0x82000008)",
       "File server is not available", "Le serveur de fichiers n’est pas disponible"},
      {ResultCode::RequiresReadAccess, 0x82000009u, "RequiresReadAccess", "RequiresReadAccess (0x82000009)",
       "Read access is required", "L’accès en lecture est requis"},
      {ResultCode::RequiresWriteAccess, 0x8200000Au, "RequiresWriteAccess", "RequiresWriteAccess (0x8200000A)",
       "Write access is required", "L’accès en écriture est requis"},
      {ResultCode::RequiresSuperUserAccess, 0x8200000Bu, "RequiresSuperUserAccess",
       "RequiresSuperUserAccess (0x8200000B)", "Super-user access is required", "L’accès super-utilisateur est requis"},
      {ResultCode::FileStillPresent, 0x8200000Cu, "FileStillPresent", "FileStillPresent (0x8200000C)",
       "File is still present", "Le fichier est toujours présent"},
      {ResultCode::NoFilesToSubmit, 0x8200000Du, "NoFilesToSubmit", "NoFilesToSubmit (0x8200000D)",
       "No files to submit", "Aucun fichier à soumettre"},
      {ResultCode::FileAlreadyDeletedAtHead, 0x8200000Eu, "FileAlreadyDeletedAtHead",
       "FileAlreadyDeletedAtHead (0x8200000E)", "File is already deleted at the latest revision",
       "Le fichier est déjà supprimé dans la dernière révision"},
      {ResultCode::InvalidMoveDestination, 0x8200000Fu, "InvalidMoveDestination", "InvalidMoveDestination (0x8200000F)",
       "Invalid move destination", "Destination du déplacement non valide"},
      {ResultCode::InvalidMoveSource, 0x82000010u, "InvalidMoveSource", "InvalidMoveSource (0x82000010)",
       "Invalid move source", "Source du déplacement non valide"},
      {ResultCode::MissingMatchingMoveOp, 0x82000011u, "MissingMatchingMoveOp", "MissingMatchingMoveOp (0x82000011)",
       "Missing matching move operation", "Opération de déplacement correspondante manquante"},
      {ResultCode::FileIsIgnored, 0x82000012u, "FileIsIgnored", "FileIsIgnored (0x82000012)", "File is ignored",
       "Le fichier est ignoré"},
      {ResultCode::FileCannotBeMoved, 0x82000013u, "FileCannotBeMoved", "FileCannotBeMoved (0x82000013)",
       "File cannot be moved", "Impossible de déplacer le fichier"},
      {ResultCode::NoFilesToRevert, 0x82000014u, "NoFilesToRevert", "NoFilesToRevert (0x82000014)",
       "No files to revert", "Aucun fichier à rétablir"},
      {ResultCode::InvalidMoveRepository, 0x82000015u, "InvalidMoveRepository", "InvalidMoveRepository (0x82000015)",
       "Files can only be moved within the same repository",
       "Les fichiers ne peuvent être déplacés qu’au sein du même dépôt"},
      {ResultCode::NoFilesToPull, 0x82000016u, "NoFilesToPull", "NoFilesToPull (0x82000016)", "No files to retrieve",
       "Aucun fichier à récupérer"},
      {ResultCode::UserError, 0x83000000u, "UserError", "UserError (0x83000000)", "User operation failed",
       "Échec de l’opération utilisateur"},
      {ResultCode::UserNotLoggedIn, 0x83000001u, "UserNotLoggedIn", "UserNotLoggedIn (0x83000001)",
       "User is not logged in", "L’utilisateur n’est pas connecté"},
      {ResultCode::UserLoggedInFromAnotherMachine, 0x83000002u, "UserLoggedInFromAnotherMachine",
       "UserLoggedInFromAnotherMachine (0x83000002)", "User is already logged in from another machine",
       "L’utilisateur est déjà connecté depuis un autre ordinateur"},
      {ResultCode::InvalidCredentials, 0x83000003u, "InvalidCredentials", "InvalidCredentials (0x83000003)",
       "Invalid credentials", "Informations d’identification non valides"},
      {ResultCode::CannotResolveHost, 0x83000004u, "CannotResolveHost", "CannotResolveHost (0x83000004)",
       "Failed to resolve host name", "Échec de la résolution du nom d’hôte"},
      {ResultCode::ConnectionLost, 0x83000005u, "ConnectionLost", "ConnectionLost (0x83000005)",
       "Connection to the host was lost", "La connexion à l’hôte a été perdue"},
      {ResultCode::InvalidCertificate, 0x83000006u, "InvalidCertificate", "InvalidCertificate (0x83000006)",
       "Invalid client certificate", "Certificat client non valide"},
      {ResultCode::InvalidServerCertificate, 0x83000007u, "InvalidServerCertificate",
       "InvalidServerCertificate (0x83000007)", "Server certificate could not be validated",
       "Impossible de valider le certificat du serveur"},
      {ResultCode::BackupServerAccessDenied, 0x83000008u, "BackupServerAccessDenied",
       "BackupServerAccessDenied (0x83000008)", nullptr, nullptr},
      {ResultCode::InvalidParameters, 0x84000000u, "InvalidParameters", "InvalidParameters (0x84000000)",
       "Invalid parameters", "Paramètres non valides"},
      {ResultCode::NotImplemented, 0x84000001u, "NotImplemented", "NotImplemented (0x84000001)",
       "This operation is not implemented", "Cette opération n’est pas implémentée"},
      {ResultCode::FailedParameterValidation, 0x84000002u, "FailedParameterValidation",
       "FailedParameterValidation (0x84000002)", "Parameter validation failed",
       "Échec de la validation des paramètres"},
      {ResultCode::FailedParameterValidation_Severe, 0x84000003u, "FailedParameterValidation_Severe",
       "FailedParameterValidation_Severe (0x84000003)", "Severe parameter validation failure",
       "Échec grave de la validation des paramètres"},
      {ResultCode::InvalidFTContractId, 0x85000001u, "InvalidFTContractId", "InvalidFTContractId (0x85000001)",
       "Invalid file transfer contract ID", "ID de contrat de transfert de fichiers non valide"},
      {ResultCode::FileAlreadyTransferred, 0x85000002u, "FileAlreadyTransferred", "FileAlreadyTransferred (0x85000002)",
       "File was already transferred", "Le fichier a déjà été transféré"},
      {ResultCode::InvalidFTFileId, 0x85000003u, "InvalidFTFileId", "InvalidFTFileId (0x85000003)",
       "Invalid file transfer file ID", "ID de fichier de transfert de fichiers non valide"},
      {ResultCode::FileTransferSizeDoesNotMatch, 0x85000004u, "FileTransferSizeDoesNotMatch",
       "FileTransferSizeDoesNotMatch (0x85000004)", "Transferred file size does not match expected size",
       "La taille du fichier transféré ne correspond pas à la taille attendue"},
      {ResultCode::FileTransferError, 0x85000005u, "FileTransferError", "FileTransferError (0x85000005)",
       "An error occurred during file transfer", "Une erreur s’est produite lors du transfert de fichiers"},
      {ResultCode::FileTransferOutOfOrderData, 0x85000007u, "FileTransferOutOfOrderData",
       "FileTransferOutOfOrderData (0x85000007)", "Out-of-order file transfer data was received",
       "Des données de transfert de fichiers ont été reçues dans le désordre"},
      {ResultCode::FileTransferFailedToOpenFile, 0x85000008u, "FileTransferFailedToOpenFile",
       "FileTransferFailedToOpenFile (0x85000008)", "Failed to open file for transfer",
       "Échec de l’ouverture du fichier pour le transfert"},
      {ResultCode::FileTransferFailedToReadFile, 0x85000009u, "FileTransferFailedToReadFile",
       "FileTransferFailedToReadFile (0x85000009)", "Failed to read file for transfer",
       "Échec de la lecture du fichier pour le transfert"},
      {ResultCode::FileTransferCanceled, 0x8500000Au, "FileTransferCanceled", "FileTransferCanceled (0x8500000A)",
       "File transfer was canceled", "Le transfert de fichiers a été annulé"},
      {ResultCode::FileTransferContinue, 0x8500000Bu, "FileTransferContinue", "FileTransferContinue (0x8500000B)",
       "File transfer is in progress", "Le transfert de fichiers est en cours"},
      {ResultCode::InvalidPullSessionId, 0x8500000Cu, "InvalidPullSessionId", "InvalidPullSessionId (0x8500000C)",
       "Invalid file retrieval session ID", "ID de session de récupération de fichiers non valide"},
      {ResultCode::FileTransferWaitForFS, 0x8500000Du, "FileTransferWaitForFS", "FileTransferWaitForFS (0x8500000D)",
       "Waiting for file server", "En attente du serveur de fichiers"},
      {ResultCode::InvalidMD5OnFile, 0x8500000Eu, "InvalidMD5OnFile", "InvalidMD5OnFile (0x8500000E)",
       "File checksum validation failed", "Échec de la validation de la somme de contrôle du fichier"},
      {ResultCode::ConnectionToFileServerFailed, 0x8500000Fu, "ConnectionToFileServerFailed",
       "ConnectionToFileServerFailed (0x8500000F)", "Failed to connect to file server",
       "Échec de la connexion au serveur de fichiers"},
      {ResultCode::AuthenticationError, 0x86000000u, "AuthenticationError", "AuthenticationError (0x86000000)",
       "Authentication failed", "Échec de l’authentification"},
      {ResultCode::InvalidSignature, 0x86000003u, "InvalidSignature", "InvalidSignature (0x86000003)",
       "Invalid signature", "Signature non valide"},
      {ResultCode::CannotFindDiffTool, 0x87000001u, "CannotFindDiffTool", "CannotFindDiffTool (0x87000001)",
       "Failed to find the tool associated with this extension",
       "Impossible de trouver l’outil associé à cette extension"},
      {ResultCode::FailedToRunDiffTool, 0x87000002u, "FailedToRunDiffTool", "FailedToRunDiffTool (0x87000002)",
       "An error occurred while running the tool", "Une erreur s’est produite lors de l’exécution de l’outil"},
      {ResultCode::FailedToBackupFilesToLocalStash, 0x89000000u, "FailedToBackupFilesToLocalStash",
       "FailedToBackupFilesToLocalStash (0x89000000)", "Failed to back up files to local stash",
       "Échec de la sauvegarde des fichiers dans la remise locale"},
      {ResultCode::NoStashAccess, 0x89000001u, "NoStashAccess", "NoStashAccess (0x89000001)",
       "You do not have access to this stash", "Vous n’avez pas accès à cette remise"},
      {ResultCode::NoAttachmentsOnDefaultCL, 0x8A000000u, "NoAttachmentsOnDefaultCL",
       "NoAttachmentsOnDefaultCL (0x8A000000)", "Attachments are not supported on the default change list",
       "Les pièces jointes ne sont pas prises en charge dans la liste de modifications par défaut"},
  };
  return rows;
}

// Collects the diagnostic warnings of the text lookups while alive.
class TraceCapture {
 public:
  // Installs a sink that points back at this object and keeps the one it replaced. The object must
  // stay at its address while the sink is installed; the mutex member already rules out copying
  // and moving.
  TraceCapture() {
    m_previous = Text::SetTraceSink([this](std::string_view message) {
      // The lock covers the append, so warnings raised on several threads cannot corrupt the
      // vector. The view is copied into a string because its characters need not outlive the call.
      std::lock_guard guard(m_lock);
      m_messages.emplace_back(message);
    });
  }
  // Puts the earlier sink back. The destructor body runs before the members are destroyed, so the
  // sink that uses the mutex and the vector is replaced while both still exist. Captures that nest
  // must end in reverse order, which scoped locals do by themselves.
  ~TraceCapture() { Text::SetTraceSink(std::move(m_previous)); }
  // Returns a copy taken under the lock, so the caller can loop over it without holding the mutex
  // while further warnings may still arrive.
  std::vector<std::string> Messages() {
    std::lock_guard guard(m_lock);
    return m_messages;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_messages;
  // Holds whatever was installed before this capture, to be moved back exactly once by the
  // destructor.
  Text::TraceSink m_previous;
};

TEST(ResultCodes, EveryCodeHasItsValueNameKeyDisplayAndTexts) {
  // Has to be created before the first localized lookup, otherwise warnings raised earlier would
  // go to the previous sink and not be looked at below.
  TraceCapture trace;
  const auto declared = AllResultCodes();
  // Both size checks are fatal on purpose of the loop below, which uses one index for all three
  // tables. With a shorter list the index would run past its end, so the test stops here instead.
  ASSERT_EQ(declared.size(), CodeTable().size());
  ASSERT_EQ(ErrorCodeTranslator::Table().size(), CodeTable().size());

  for (std::size_t i = 0; i < CodeTable().size(); ++i) {
    const CodeRow& row = CodeTable()[i];
    // Adds the code's name to every failure inside this pass, since the line number alone would
    // not tell which row went wrong.
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(static_cast<std::uint32_t>(row.Code), row.Value);
    EXPECT_EQ(declared[i].Code, row.Code) << "declaration order";
    EXPECT_EQ(ResultCodeName(row.Code), row.Name);
    // Closes the round trip: a declared code turns into its name on the line above, and that name
    // must parse back to the same code.
    EXPECT_EQ(ParseResultCodeName(row.Name), row.Code);
    EXPECT_TRUE(IsDeclaredResultCode(row.Code));

    // The text key is the fixed prefix plus the enumerator name, for example
    // "Result_FileIsIgnored". It serves twice: as the expected name of the text id, and as the
    // expected text for a code that has none in the catalogues.
    const std::string key = std::string("Result_") + row.Name;
    EXPECT_EQ(EnumName(ErrorCodeTranslator::ResultTextId(row.Code)), key);
    EXPECT_EQ(ErrorCodeTranslator::Table()[i].Code, row.Code);
    // FindTextId gives an optional, and an empty optional never equals a plain id. The comparison
    // thus also proves that a declared code is found directly and does not end in the format id
    // used for unknown values.
    EXPECT_EQ(ErrorCodeTranslator::FindTextId(row.Code), ErrorCodeTranslator::ResultTextId(row.Code));

    EXPECT_EQ(ErrorCodeTranslator::FormatCodeForDisplay(row.Code), row.Display);
    // The fallback sentence wraps the display form, even for success: Ok gives "Unexpected error:
    // Ok (0x00000000)". It is built from the code alone and does not depend on a catalogue text.
    EXPECT_EQ(ErrorCodeTranslator::GetFallbackMessage(row.Code), std::string("Unexpected error: ") + row.Display);

    // A code without a text shows its key, in every culture.
    EXPECT_EQ(ErrorCodeTranslator::GetLocalizedMessage(row.Code, "en-US"), row.English ? row.English : key);
    // The conditional yields a std::string because one branch is the key, so a null French text is
    // replaced before any comparison and no null pointer is read.
    EXPECT_EQ(ErrorCodeTranslator::GetLocalizedMessage(row.Code, "fr-FR"), row.French ? row.French : key);
    // A culture without a set of its own gets English, never a sibling's text.
    EXPECT_EQ(ErrorCodeTranslator::GetLocalizedMessage(row.Code, "fr-CA"), row.English ? row.English : key);
    EXPECT_EQ(ErrorCodeTranslator::GetLocalizedMessage(row.Code, "de-DE"), row.English ? row.English : key);
  }

  // Only the code without a text warned, once per culture.
  for (const auto& message : trace.Messages())
    EXPECT_NE(message.find("Result_BackupServerAccessDenied"), std::string::npos) << message;
}

// Pins the same 32 bits read as a signed number. The signed value is the unsigned one minus 2^32,
// so 0xFFFFFFFB becomes -5 and 0xFFFFFFEF, which is 0x11 below 2^32, becomes -17. The step from -3
// to -5 shows the unused value -4.
TEST(ResultCodes, GenericCodesAreTheTopOfTheUnsignedRange) {
  EXPECT_EQ(ResultCodeAsSigned(ResultCode::Failed), -1);
  EXPECT_EQ(ResultCodeAsSigned(ResultCode::Exception), -2);
  EXPECT_EQ(ResultCodeAsSigned(ResultCode::CryptoError), -3);
  EXPECT_EQ(ResultCodeAsSigned(ResultCode::IncompatibleVersion), -5);
  EXPECT_EQ(ResultCodeAsSigned(ResultCode::Timeout), -6);
  EXPECT_EQ(ResultCodeAsSigned(ResultCode::ConnectionRefused), -17);
}

// Groups the codes by their top byte and compares the smallest low part in each group. A family
// that starts at 0 has a general code there, such as UserError at 0x83000000; one that starts at 1
// has no code at its base value.
TEST(ResultCodes, FamiliesStartWhereTheyShould) {
  // The lowest code of each family by high byte.
  std::map<std::uint32_t, std::uint32_t> lowest;
  for (const auto& row : AllResultCodes()) {
    const auto value = static_cast<std::uint32_t>(row.Code);
    // Ok and the generic codes at the top of the range belong to no family. Without this skip they
    // would add entries for the high bytes 0x00 and 0xFF, and the map would no longer equal the
    // expected one.
    if (value == 0 || value >= 0xFFFFFF00u) continue;
    // Splits a value into high byte and low 24 bits: 0x8500000B gives family 0x85 and low part
    // 0x0B.
    const std::uint32_t family = value >> 24;
    // emplace leaves an existing entry untouched and reports that through inserted, so the first
    // code of a family sets the starting minimum and later ones can only lower it. The result does
    // not depend on the order of declaration.
    auto [it, inserted] = lowest.emplace(family, value & 0xFFFFFF);
    if (!inserted && (value & 0xFFFFFF) < it->second) it->second = value & 0xFFFFFF;
  }
  // Whole maps are compared, so a new family fails the test until it is listed here, just as a
  // shifted start does. There is no entry for 0x88 because no code has that high byte.
  const std::map<std::uint32_t, std::uint32_t> expected = {{0x80, 0}, {0x81, 1}, {0x82, 1}, {0x83, 0}, {0x84, 0},
                                                           {0x85, 1}, {0x86, 0}, {0x87, 1}, {0x89, 0}, {0x8A, 0}};
  EXPECT_EQ(lowest, expected);
  // This value lies in the gap between FileTransferError, ending in 5, and
  // FileTransferOutOfOrderData, ending in 7. Being inside a family's range is not enough to count
  // as declared.
  EXPECT_FALSE(IsDeclaredResultCode(static_cast<ResultCode>(0x85000006u)));
  // Two codes of the file transfer family report work that is still going on, although their high
  // byte is the same as that of the transfer errors. Ok is finished work and so is not in
  // progress.
  EXPECT_TRUE(IsInProgressResultCode(ResultCode::FileTransferContinue));
  EXPECT_TRUE(IsInProgressResultCode(ResultCode::FileTransferWaitForFS));
  EXPECT_FALSE(IsInProgressResultCode(ResultCode::Ok));
}

// Any 32-bit number can be cast to the enum, so the translator must cope with values that have no
// name. The decimal number then stands in for the name, and neither lookup may fail or return an
// empty text.
TEST(ErrorCodeTranslatorTest, UndeclaredValuesFallBack) {
  // The samples sit in different places: a small number near Ok, a gap inside a family, the last
  // value below the first family at 0x80000000, and a gap among the generic codes.
  for (std::uint32_t value : {5u, 0x85000006u, 0x7FFFFFFFu, 0xFFFFFFFCu}) {
    const auto code = static_cast<ResultCode>(value);
    // Eight hex digits and the terminating zero need nine characters, so sixteen leave room to
    // spare. The zero padding matters: 5 must show as 00000005.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", value);
    const std::string display = std::to_string(value) + " (0x" + hex + ")";
    EXPECT_EQ(ResultCodeName(code), std::to_string(value));
    EXPECT_FALSE(ErrorCodeTranslator::FindTextId(code).has_value());
    // FindTextId reports the absence with an empty optional, while ResultTextId hides it behind
    // the id of the general format text. Callers that must tell known from unknown codes need the
    // former.
    EXPECT_EQ(ErrorCodeTranslator::ResultTextId(code), UserTextId::Result_UnknownWithCode_Format);
    EXPECT_EQ(ErrorCodeTranslator::FormatCodeForDisplay(code), display);
    // For an undeclared value the plain and the localized message are the same sentence. For
    // 0x7FFFFFFF both read "Unexpected error: 2147483647 (0x7FFFFFFF)", and asking for French does
    // not change the wording.
    EXPECT_EQ(ErrorCodeTranslator::GetMessage(code), "Unexpected error: " + display);
    EXPECT_EQ(ErrorCodeTranslator::GetLocalizedMessage(code, "fr-FR"), "Unexpected error: " + display);
  }
  EXPECT_EQ(ErrorCodeTranslator::FormatCodeForDisplay(static_cast<ResultCode>(5)), "5 (0x00000005)");
  EXPECT_EQ(ErrorCodeTranslator::FormatCodeForDisplay(ResultCode::ConnectionRefused), "ConnectionRefused (0xFFFFFFEF)");
  // Parsing is stricter than naming. It respects case, and it refuses numbers even though the name
  // of an undeclared code is its decimal number, so the round trip holds for declared codes only.
  EXPECT_EQ(ParseResultCodeName("connectionlost"), std::nullopt);
  EXPECT_EQ(ParseResultCodeName("5"), std::nullopt);
}

// GetMessage makes its text from the identifier and not from a catalogue: ConnectionLost gives
// "Connection Lost" here, while the English catalogue says "Connection to the host was lost". The
// "Result_" prefix is dropped first.
TEST(ErrorCodeTranslatorTest, HumanizedNames) {
  EXPECT_EQ(ErrorCodeTranslator::GetMessage(ResultCode::Ok), "Ok");
  EXPECT_EQ(ErrorCodeTranslator::GetMessage(ResultCode::ConnectionLost), "Connection Lost");
  // A capital after a digit starts a new word, so "MD5On" becomes "MD5 On", while the capitals and
  // the digit of "MD5" stay together.
  EXPECT_EQ(ErrorCodeTranslator::GetMessage(ResultCode::InvalidMD5OnFile), "Invalid MD5 On File");
  // An underscore inside the name turns into a single space and is not kept.
  EXPECT_EQ(ErrorCodeTranslator::GetMessage(ResultCode::FailedParameterValidation_Severe),
            "Failed Parameter Validation Severe");
  // A run of capitals is not split from the word that follows it. There is no lowercase letter or
  // digit between "FT" and "Contract", so they stay joined, whereas "FS" in the next case ends the
  // name and stands alone.
  EXPECT_EQ(ErrorCodeTranslator::GetMessage(ResultCode::InvalidFTContractId), "Invalid FTContract Id");
  EXPECT_EQ(ErrorCodeTranslator::GetMessage(ResultCode::FileTransferWaitForFS), "File Transfer Wait For FS");
  EXPECT_EQ(ErrorCodeTranslator::GetMessage(ResultCode::NoAttachmentsOnDefaultCL), "No Attachments On Default CL");
  // No "Result_" prefix: the whole name is humanized.
  EXPECT_EQ(ErrorCodeTranslator::HumanizeTextId(UserTextId::OIDC_LoginCancelledOrTimedOut),
            "OIDC Login Cancelled Or Timed Out");
  EXPECT_EQ(ErrorCodeTranslator::HumanizeTextId(UserTextId::Result_UnknownWithCode_Format), "Unknown With Code Format");
  EXPECT_EQ(ErrorCodeTranslator::HumanizeTextId(UserTextId::None), "None");
}

// ToString gives the code's name, then a colon and a detail when there is one. The raw message is
// preferred over the message key, the reverse of GetDisplayText, and the key is printed as it
// stands without looking up its text.
TEST(TavrinResultText, ToStringForms) {
  TavrinResult timeout(ResultCode::Timeout);
  EXPECT_EQ(timeout.ToString(), "Timeout");
  timeout.MsgKey = "OIDC_LoginCancelledOrTimedOut";
  EXPECT_EQ(timeout.ToString(), "Timeout: OIDC_LoginCancelledOrTimedOut");
  // An empty message is still a present one. It hides the key that is set at this point and leaves
  // the colon with nothing after it; only an absent message lets the key through.
  timeout.Msg = "";
  EXPECT_EQ(timeout.ToString(), "Timeout: ");
  timeout.Msg = "took too long";
  EXPECT_EQ(timeout.ToString(), "Timeout: took too long");

  TavrinResult blankKey(ResultCode::Failed);
  // A key made of blanks counts as no key, so not even the colon is written.
  blankKey.MsgKey = "  ";
  EXPECT_EQ(blankKey.ToString(), "Failed");
  EXPECT_EQ(TavrinResult(static_cast<ResultCode>(5), std::string("x")).ToString(), "5: x");
  EXPECT_EQ(TavrinResult().ToString(), "Ok");
}

// SetMessage replaces key and arguments together and returns the object itself, so calls can be
// chained. The steps reuse one object, so that values left from an earlier call would show up.
TEST(TavrinResultText, SetMessage) {
  TavrinResult result(ResultCode::Failed);
  TavrinResult& same = result.SetMessage(UserTextId::OIDC_LoginFailedWithReason, TextArguments{"boom"});
  EXPECT_EQ(&same, &result);
  EXPECT_EQ(result.MsgKey, "OIDC_LoginFailedWithReason");
  EXPECT_EQ(result.MsgArgs, (TextArguments{"boom"}));

  // Text id 0 clears the key but still sets the arguments.
  result.SetMessage(UserTextId::None, TextArguments{"a", std::nullopt});
  EXPECT_FALSE(result.MsgKey.has_value());
  EXPECT_EQ(result.MsgArgs, (TextArguments{"a", std::nullopt}));
  // The arguments still hold two entries from the call above. Passing no list must remove them, or
  // they would be carried over to a text they were not meant for.
  result.SetMessage(UserTextId::Result_Ok, std::nullopt);
  EXPECT_EQ(result.MsgKey, "Result_Ok");
  EXPECT_FALSE(result.MsgArgs.has_value());

  // The constructor that takes a text id stores the id's name as key, the same form that
  // SetMessage leaves behind.
  const TavrinResult built(ResultCode::Timeout, UserTextId::OIDC_LoginCancelledOrTimedOut, std::nullopt);
  EXPECT_EQ(built.Code, ResultCode::Timeout);
  EXPECT_EQ(built.MsgKey, "OIDC_LoginCancelledOrTimedOut");
}

// Starts with all three sources set and takes them away one at a time, so each step shows the next
// source in line.
TEST(TavrinResultText, DisplayTextPrefersKeyThenMessageThenCode) {
  TavrinResult result(ResultCode::Failed, UserTextId::OIDC_LoginFailedWithReason, TextArguments{"boom"});
  result.Msg = "raw message";
  EXPECT_EQ(result.GetDisplayText("en-US"), "OIDC login failed: boom");

  // Only the key is removed. The argument list stays in the object, but the raw message is
  // returned without being formatted with it.
  result.MsgKey.reset();
  EXPECT_EQ(result.GetDisplayText("en-US"), "raw message");

  result.Msg.reset();
  // With key and message gone, the code's own catalogue text is used, and only now does the
  // culture change the outcome.
  EXPECT_EQ(result.GetDisplayText("en-US"), "Failed");
  // The literal is split because a hex escape takes in every hex digit that follows. Written in
  // one piece, the "c" of "chec" would be read as part of the second byte. The two bytes are the
  // UTF-8 form of the accented capital E.
  EXPECT_EQ(result.GetDisplayText("fr-FR"),
            "\xc3\x89"
            "chec");

  // A null argument is formatted as an empty string: the placeholder disappears and the text
  // before it, with its trailing space, remains.
  TavrinResult nullArgument(ResultCode::Failed, UserTextId::OIDC_LoginFailedWithReason, TextArguments{std::nullopt});
  EXPECT_EQ(nullArgument.GetDisplayText("en-US"), "OIDC login failed: ");

  // Last resort: with no key, no message and no declared code, the fallback sentence with the
  // number is shown.
  TavrinResult undeclared(static_cast<ResultCode>(7));
  EXPECT_EQ(undeclared.GetDisplayText("en-US"), "Unexpected error: 7 (0x00000007)");
}

}  // namespace
}  // namespace tavrin
