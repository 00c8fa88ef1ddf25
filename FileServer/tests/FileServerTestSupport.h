#pragma once
// A file server's serving half (depot, push contracts, listener) on a free 127.0.0.1 port in a
// temporary folder, with a stand-in for the server that records the completion reports.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/crypto/Crypto.h"
#include "FileServer/FileServerHost.h"
#include "Server/tests/ServerTestSupport.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TestSupport/PushTestClient.h"

namespace tavrin::testing {

// The reports a file server sent to its server, and the answer it gets.
struct ReportLog {
  std::mutex Lock;
  std::condition_variable Arrived;
  std::vector<std::shared_ptr<const TavrinRequest>> Reports;
  ResultCode Answer = ResultCode::Ok;

  TavrinResult Receive(std::shared_ptr<const TavrinRequest> report) {
    std::lock_guard guard(Lock);
    Reports.push_back(std::move(report));
    Arrived.notify_all();
    return TavrinResult(Answer);
  }
  // Waits for the count-th report (1-based) and gives it.
  std::shared_ptr<const TavrinRequest> WaitFor(std::size_t count) {
    std::unique_lock guard(Lock);
    Arrived.wait_for(guard, std::chrono::seconds(60), [&] { return Reports.size() >= count; });
    return Reports.size() >= count ? Reports[count - 1] : nullptr;
  }
  std::size_t Count() {
    std::lock_guard guard(Lock);
    return Reports.size();
  }
};

class FileServerHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietLog();
    RegisterAllJsonTypes();
    root_ = folder_.Path() + "/FS-TEST/";
    certificate_ = Crypto::GenerateSelfSignedCertificate();
    FileServerHost::Params params;
    params.RootFolder = root_;
    params.BindAddress = "127.0.0.1";
    params.Certificate = certificate_;
    params.Reporter = [this](std::shared_ptr<const TavrinRequest> report) {
      return reports_.Receive(std::move(report));
    };
    Adjust(params.Limits);
    host_ = std::make_unique<FileServerHost>(LogManager::GetLogger("[FS][FS-TEST]"), std::move(params));
    ASSERT_TRUE(host_->StartListener());
  }
  void TearDown() override { host_->Stop(); }
  // The listener's limits of a test of its own.
  virtual void Adjust(FileServerLimits& /*limits*/) {}

  // A submit contract of user "alice" for the files, to the client's certificate.
  FileServerPushContractRequest Contract(std::uint64_t id, std::vector<FTFile> files, const PushTestClient& client) {
    FileServerPushContractRequest contract;
    contract.Id = id;
    contract.Username = "alice";
    contract.Token = 77;
    contract.ServerName = "Srv";
    contract.Repository = "Repo";
    contract.Branch = "Main";
    contract.FilesToTransfer = std::move(files);
    contract.ClientCertificateSha256Thumbprint = client.Certificate().Sha256Thumbprint();
    return contract;
  }
  bool Connect(PushTestClient& client, std::uint64_t id, const std::string& user = "alice") {
    return client.Connect("127.0.0.1", host_->Port(), certificate_.Sha256Thumbprint(), id, user);
  }

  TempFolder folder_;
  std::string root_;
  X509Certificate certificate_;
  ReportLog reports_;
  std::unique_ptr<FileServerHost> host_;
};

inline FTFile MakeFile(std::string name, std::uint32_t revision, std::int64_t size) {
  FTFile file;
  file.Filename = std::move(name);
  file.Revision = revision;
  file.Size = size;
  return file;
}

}  // namespace tavrin::testing
