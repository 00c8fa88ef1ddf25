// tavcli's client certificate as a server that pins one sees it: a certificate from a PKCS#12
// bundle (the current kind and the older kind that needs OpenSSL's legacy provider) is presented
// at the log-in and again by a later command through the saved binding, and a log-in that names no
// certificate presents the user's self-signed one, which the pin refuses, also after a session was
// made with the bundle's. A kept session resumes only while the saved self-signed certificate is
// the one it was made with, a workspace command's log-in and its links to the file server included.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "Common/crypto/X509Certificate.h"

#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostedFolders;
using tavcli_testing::RunProgram;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;

constexpr const char* kPinnedUser = "carol";
constexpr const char* kPinnedPassword = "Carol.Pass-1";
constexpr const char* kBundlePassword = "Bundle-Pass-42";

// The SHA-256 thumbprint (64 upper-case hexadecimal digits) of a PEM certificate, by openssl.
std::string ThumbprintOf(const std::string& pem) {
  const RunResult run = RunProgram("openssl", {"x509", "-in", pem, "-noout", "-fingerprint", "-sha256"});
  std::string digits;
  const std::size_t equals = run.out.find('=');
  if (run.exitCode != 0 || equals == std::string::npos) return digits;
  for (char c : run.out.substr(equals + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(c));
  return digits;
}

TEST(TavcliClientCertificate, ThePinnedUserLogsInWithTheBundlesCertificateAndNotWithout) {
  HostedFolders folders;
  ASSERT_TRUE(folders.account.Ready()) << folders.account.Failure();
  TempFolder files;
  const std::string key = (files.path() / "key.pem").string();
  const std::string cert = (files.path() / "cert.pem").string();
  ASSERT_EQ(RunProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                   "-days", "30", "-subj", "/CN=tavcli client certificate test"})
                .exitCode,
            0);
  const std::string thumbprint = ThumbprintOf(cert);
  ASSERT_EQ(thumbprint.size(), 64u);
  const RunResult created =
      RunTavcli(folders.clientData.str(),
                {"create-user", std::string("--username:") + kPinnedUser, std::string("--loginname:") + kPinnedUser,
                 "--auth:password", std::string("--password:") + kPinnedPassword, "--group:Admin",
                 "--usercertthumbprint:" + thumbprint});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;

  struct Case {
    const char* name;
    std::vector<std::string> exportOptions;  // empty: no bundle, the self-signed certificate
    bool logsIn;
  };
  const std::vector<Case> cases = {
      {"current bundle", {"pkcs12", "-export"}, true},
      {"older bundle (legacy provider)", {"pkcs12", "-export", "-legacy"}, true},
      {"no bundle", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder clientData;
    std::vector<std::string> login = {"login", "--server:" + folders.account.Endpoint(),
                                      std::string("--user:") + kPinnedUser, std::string("--pass:") + kPinnedPassword,
                                      "--servercertthumbprint:" + folders.account.Thumbprint()};
    if (!c.exportOptions.empty()) {
      const std::string bundle = (files.path() / (std::string(c.name).substr(0, 5) + ".p12")).string();
      std::vector<std::string> exportArgs = c.exportOptions;
      exportArgs.insert(exportArgs.end(), {"-in", cert, "-inkey", key, "-out", bundle, "-passout",
                                           std::string("pass:") + kBundlePassword});
      ASSERT_EQ(RunProgram("openssl", exportArgs).exitCode, 0);
      login.push_back("--certpfx:" + bundle);
      login.push_back(std::string("--certpfxpwd:") + kBundlePassword);
    }
    const RunResult loggedIn = RunTavcli(clientData.str(), login);
    const std::string said = loggedIn.out + loggedIn.err;
    if (!c.logsIn) {
      EXPECT_NE(loggedIn.exitCode, 0) << said;
      EXPECT_NE(said.find("InvalidCertificate"), std::string::npos) << said;
      continue;
    }
    ASSERT_EQ(loggedIn.exitCode, 0) << said;
    // Twice through the saved binding: the second link may resume the first one's session.
    for (int command = 0; command < 2; ++command) {
      const RunResult listed = RunTavcli(clientData.str(), {"list-users"});
      EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
      EXPECT_NE(listed.out.find(std::string("  ") + kPinnedUser + "  login-name:" + kPinnedUser +
                                "  auth:Password  cert:pinned (" + thumbprint + ")"),
                std::string::npos)
          << listed.out;
    }
    // Once the saved binding is gone, a log-in that names no bundle presents the self-signed
    // certificate, which the pin refuses: the session the bundle's links made is kept, but it is
    // not resumed for another certificate.
    ASSERT_TRUE(fs::remove(clientData.path() / "token"));
    ASSERT_TRUE(fs::exists(clientData.path() / "tls-sessions"));
    const std::vector<std::string> withoutBundle(login.begin(), login.end() - 2);
    const RunResult again = RunTavcli(clientData.str(), withoutBundle);
    EXPECT_NE(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE((again.out + again.err).find("InvalidCertificate"), std::string::npos) << again.out << again.err;
  }
}

// A bundle that cannot be loaded (a wrong password, a damaged file), named on the command line or
// through the saved binding, stops the log-in before it connects: the error names the bundle and
// why, never the password, and no other certificate is presented in its place.
TEST(TavcliClientCertificate, ABundleThatCannotBeLoadedStopsTheLogInAndNamesTheBundle) {
  HostedFolders folders;
  ASSERT_TRUE(folders.account.Ready()) << folders.account.Failure();
  TempFolder files;
  const std::string key = (files.path() / "key.pem").string();
  const std::string cert = (files.path() / "cert.pem").string();
  const std::string bundle = (files.path() / "client.p12").string();
  ASSERT_EQ(RunProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                   "-days", "30", "-subj", "/CN=tavcli bundle test"})
                .exitCode,
            0);
  ASSERT_EQ(RunProgram("openssl", {"pkcs12", "-export", "-in", cert, "-inkey", key, "-out", bundle, "-passout",
                                   std::string("pass:") + kBundlePassword})
                .exitCode,
            0);
  const std::string damaged = (files.path() / "damaged.p12").string();
  const std::string whole = tavcli_testing::ReadWhole(bundle);
  std::ofstream(damaged, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const std::string wrongPassword = "Not-The-Bundle-Pass-9";
  const std::vector<std::string> login = {"login", "--server:" + folders.account.Endpoint(),
                                          std::string("--user:") + tavcli_testing::HostedAccount::kUser,
                                          "--servercertthumbprint:" + folders.account.Thumbprint()};
  const auto expectRefused = [&](const RunResult& run, const std::string& path, const char* reason) {
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "Failed to log in\nFailed to load certificate from file '" + path + "'. " + reason + "\n");
    EXPECT_EQ((run.out + run.err).find(wrongPassword), std::string::npos);
    EXPECT_EQ((run.out + run.err).find(kBundlePassword), std::string::npos);
  };
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong password", bundle, wrongPassword, X509Certificate::kWrongPkcs12Password},
           {"damaged bundle", damaged, kBundlePassword, X509Certificate::kNotAPkcs12Bundle},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = login;
    args.insert(args.end(), {"--certpfx:" + c.path, "--certpfxpwd:" + c.password});
    expectRefused(RunTavcli(folders.Data(), args), c.path, c.reason);
  }

  // The saved binding names the bundle: once the file is damaged, a command says so.
  TempFolder clientData;
  std::vector<std::string> args = login;
  args.insert(args.end(), {std::string("--pass:") + tavcli_testing::HostedAccount::kPassword, "--certpfx:" + bundle,
                           std::string("--certpfxpwd:") + kBundlePassword});
  const RunResult loggedIn = RunTavcli(clientData.str(), args);
  ASSERT_EQ(loggedIn.exitCode, 0) << loggedIn.out << loggedIn.err;
  std::ofstream(bundle, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  expectRefused(RunTavcli(clientData.str(), {"list-users"}), bundle, X509Certificate::kNotAPkcs12Bundle);
}

// A log-in resumes a kept session only while the saved self-signed certificate is the one the
// session was made with. Deleted, or replaced by another, it makes the log-in run a full handshake
// that presents the one saved now (made again when deleted) and keeps a session for it.
TEST(TavcliClientCertificate, ALogInResumesOnlyWhileTheSavedSelfSignedCertificateIsTheSessionsOwn) {
  HostedFolders folders;
  ASSERT_TRUE(folders.account.Ready()) << folders.account.Failure();
  const fs::path appData = folders.clientData.path();
  const fs::path selfSigned = appData / "CertStore" / "SelfSigned" / "client.pem";
  const fs::path sessions = appData / "tls-sessions";
  ASSERT_TRUE(fs::exists(selfSigned));
  ASSERT_TRUE(fs::exists(sessions));
  const std::string first = tavcli_testing::ReadWhole(selfSigned.string());
  // Runs list-users; whether its log-in ran a full handshake (it kept a new session).
  const auto listRanAFullHandshake = [&] {
    const std::string before = tavcli_testing::ReadWhole(sessions.string());
    const RunResult run = RunTavcli(folders.clientData.str(), {"list-users"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("  alice  login-name:alice  auth:Password"), std::string::npos) << run.out;
    return tavcli_testing::ReadWhole(sessions.string()) != before;
  };
  EXPECT_FALSE(listRanAFullHandshake());

  fs::remove(selfSigned);
  EXPECT_TRUE(listRanAFullHandshake());
  ASSERT_TRUE(fs::exists(selfSigned));
  const std::string second = tavcli_testing::ReadWhole(selfSigned.string());
  EXPECT_NE(second, first);
  EXPECT_FALSE(listRanAFullHandshake());

  // The first certificate back in place of the second: the session made with it resumes.
  std::ofstream(selfSigned, std::ios::binary | std::ios::trunc) << first;
  EXPECT_FALSE(listRanAFullHandshake());

  // Replaced by another one (its certificate, then its key, as the store writes them).
  TempFolder files;
  const std::string key = (files.path() / "key.pem").string();
  const std::string cert = (files.path() / "cert.pem").string();
  ASSERT_EQ(RunProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                   "-days", "30", "-subj", "/CN=SelfSigned"})
                .exitCode,
            0);
  const std::string third = tavcli_testing::ReadWhole(cert) + tavcli_testing::ReadWhole(key);
  std::ofstream(selfSigned, std::ios::binary | std::ios::trunc) << third;
  EXPECT_TRUE(listRanAFullHandshake());
  EXPECT_FALSE(listRanAFullHandshake());
  EXPECT_EQ(tavcli_testing::ReadWhole(selfSigned.string()), third);

  // Without the sessions the handshake is a full one, with the saved certificate.
  fs::remove(sessions);
  EXPECT_TRUE(listRanAFullHandshake());
  EXPECT_EQ(tavcli_testing::ReadWhole(selfSigned.string()), third);
}

// The self-signed certificate deleted between a workspace's commands, before any link to the file
// server kept a session: the submit's log-in presents the new one, which the contract then pins,
// and the push's full handshake presents that same one; a sync elsewhere pulls the file.
TEST(TavcliClientCertificate, ASelfSignedCertificateMadeAgainBetweenCommandsIsTheOneEveryLinkPresents) {
  HostedFolders folders;
  ASSERT_TRUE(folders.account.Ready()) << folders.account.Failure();
  const fs::path selfSigned = folders.clientData.path() / "CertStore" / "SelfSigned" / "client.pem";
  const fs::path source = folders.Root("source"), copy = folders.Root("copy");
  for (const auto& [name, root] : {std::pair{"source", source}, std::pair{"copy", copy}}) {
    const RunResult created = folders.account.CreateWorkspace(folders.Data(), name, root);
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  }
  const auto run = [&](const fs::path& root, std::vector<std::string> args) {
    const RunResult ran = RunTavcli(folders.Data(), std::move(args), {}, root.string());
    EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  };
  std::ofstream(source / "a.txt") << "one";
  run(source, {"add", "--files:a.txt"});
  ASSERT_TRUE(fs::remove(selfSigned));
  run(source, {"submit-changelist", "--clid:0", "--description:first"});
  ASSERT_TRUE(fs::remove(selfSigned));
  run(copy, {"sync"});
  EXPECT_EQ(tavcli_testing::ReadWhole((copy / "a.txt").string()), "one");
}

// A workspace command's log-in offers the session the user's last command kept, and keeps the
// one a full handshake made. A server started again has lost its sessions (they live in its
// memory): the log-in runs a full handshake. Another server on the port, with another certificate,
// is refused as before, and the original one, started again, is logged into as before.
TEST(TavcliClientCertificate, AWorkspaceCommandsLogInResumesTheSessionTheLastCommandKept) {
  HostedFolders folders;
  ASSERT_TRUE(folders.account.Ready()) << folders.account.Failure();
  const fs::path appData = folders.clientData.path();
  const fs::path sessions = appData / "tls-sessions";
  const RunResult created = folders.account.CreateWorkspace(folders.Data(), "resumes", folders.Root("resumes"));
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  // Runs status; whether its log-in ran a full handshake (it kept a new session).
  const auto statusRanAFullHandshake = [&] {
    const std::string before = tavcli_testing::ReadWhole(sessions.string());
    const RunResult run = RunTavcli(folders.Data(), {"status", "--workspace:resumes"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Workspace Status:\n  Name                  : resumes\n"), std::string::npos) << run.out;
    return tavcli_testing::ReadWhole(sessions.string()) != before;
  };
  ASSERT_TRUE(fs::exists(sessions));
  EXPECT_FALSE(statusRanAFullHandshake());  // the plain commands' session
  fs::remove(sessions);
  EXPECT_TRUE(statusRanAFullHandshake());
  EXPECT_TRUE(fs::exists(sessions));
  EXPECT_FALSE(statusRanAFullHandshake());  // the workspace command's own session

  ASSERT_EQ(folders.account.Host().Stop(), 0);
  ASSERT_NE(folders.account.StartAgain().find("[host-server] Running - Ok\n"), std::string::npos);
  EXPECT_TRUE(statusRanAFullHandshake());
  EXPECT_FALSE(statusRanAFullHandshake());

  ASSERT_EQ(folders.account.Host().Stop(), 0);
  {
    TempFolder otherData;
    HostServer other(otherData.str(), folders.account.Port());
    ASSERT_NE(other.WaitForOutput("[host-server] Running").find("[host-server] Running"), std::string::npos)
        << other.Output();
    const RunResult refused = RunTavcli(folders.Data(), {"status", "--workspace:resumes"});
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find("InvalidServerCertificate"), std::string::npos)
        << refused.out << refused.err;
    EXPECT_EQ(other.Stop(), 0);
  }
  ASSERT_NE(folders.account.StartAgain().find("[host-server] Running - Ok\n"), std::string::npos);
  EXPECT_TRUE(statusRanAFullHandshake());
}

// A submit's and a sync's links to the file server resume the session the last transfer kept, as a
// log-in does, so that with every session kept no link runs a full handshake and none writes the
// file of sessions. Without that file, a push runs a full handshake and keeps its new session there,
// which the next pull resumes.
TEST(TavcliClientCertificate, TheLinksOfASubmitAndOfASyncToTheFileServerResumeTheSessionTheLastTransferKept) {
  HostedFolders folders;
  ASSERT_TRUE(folders.account.Ready()) << folders.account.Failure();
  const fs::path sessions = folders.clientData.path() / "tls-sessions";
  const fs::path source = folders.Root("source"), copy = folders.Root("copy");
  for (const auto& [name, root] : {std::pair{"source", source}, std::pair{"copy", copy}}) {
    const RunResult created = folders.account.CreateWorkspace(folders.Data(), name, root);
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  }
  const auto run = [&](const fs::path& root, std::vector<std::string> args) {
    const RunResult ran = RunTavcli(folders.Data(), std::move(args), {}, root.string());
    EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  };
  const auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  const auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The first push and pull run full handshakes and keep their sessions.
  write(source / "a.txt", "one");
  run(source, {"add", "--files:a.txt"});
  run(source, {"submit-changelist", "--clid:0", "--description:first"});
  run(copy, {"sync"});
  ASSERT_EQ(read(copy / "a.txt"), "one");

  // Whether the command wrote the file of sessions: one of its links ran a full handshake.
  const auto kept = [&](const fs::path& root, std::vector<std::string> args) {
    const std::string before = read(sessions);
    run(root, std::move(args));
    return read(sessions) != before;
  };
  write(source / "a.txt", "two");
  run(source, {"edit", "--files:a.txt"});
  EXPECT_FALSE(kept(source, {"submit-changelist", "--clid:0", "--description:second"}));
  EXPECT_FALSE(kept(copy, {"sync"}));
  EXPECT_EQ(read(copy / "a.txt"), "two");

  // The edit's log-in keeps a new session; the push's link has none to resume.
  fs::remove(sessions);
  write(source / "a.txt", "three");
  run(source, {"edit", "--files:a.txt"});
  const std::string beforePush = read(sessions);
  run(source, {"submit-changelist", "--clid:0", "--description:third"});
  EXPECT_NE(read(sessions), beforePush);
  EXPECT_FALSE(kept(copy, {"sync"}));
  EXPECT_EQ(read(copy / "a.txt"), "three");
}

}  // namespace
}  // namespace tavrin
