// The JSON form of "fs.json".
#include <gtest/gtest.h>

#include "Common/Json/JsonUtils.h"
#include "FileServer/FileServerStatus.h"

namespace tavrin::testing {
namespace {

// Builds a status tree in memory and compares its exact JSON, then reads hand-written JSON into
// the same types. Servers, repositories and branches are nested maps keyed by name, and the
// lookups walk down them by those names.
TEST(FileServerStatusJson, DefaultsAreLeftOutAndEmptyBindingsStayAnObject) {
  FileServerStatus status;
  status.Name = "FS-1";
  FileServerServerStatus server;
  server.Name = "Srv";
  FileServerRepositoryStatus repository;
  repository.Name = "Repo";
  FileServerBranchStatus fresh;
  fresh.Name = "dev";
  FileServerBranchStatus held;
  held.Name = "main";
  held.CLID = 1042;
  (*repository.Branches)["dev"] = fresh;
  (*repository.Branches)["main"] = held;
  (*server.Repositories)["Repo"] = repository;
  (*status.Servers)["Srv"] = server;
  // Branch dev has no CLID in the text because its value is the default 0, while main shows 1042.
  // The repository's access is left out too.
  EXPECT_EQ(Utils::SerializeJson(status, false),
            R"({"Name":"FS-1","Servers":{"Srv":{"Name":"Srv","Repositories":{"Repo":{"Name":"Repo","Branches":)"
            R"({"dev":{"Name":"dev"},"main":{"CLID":1042,"Name":"main"}}}}}},"FSEndpointBindings":{}})");
  EXPECT_EQ(status.GetLatestAvailableCLID("Srv", "Repo", "main"), 1042u);
  EXPECT_EQ(status.GetLatestAvailableCLID("Srv", "Repo", "dev"), 0u);
  // A repository with no access set and one that does not exist give the same result.
  EXPECT_EQ(status.GetRepositoryAccess("Srv", "Repo"), FileServerAccess::NoAccess);
  EXPECT_EQ(status.GetRepositoryAccess("Srv", "Other"), FileServerAccess::NoAccess);
}

TEST(FileServerStatusJson, ReadsMembersInAnyLetterCaseAndMissingBindingsAsEmpty) {
  auto status = Utils::DeserializeFromJsonString<FileServerStatus>(
      R"({"name":"FS-1","SERVERS":{"Srv":{"name":"Srv","repositories":{"Repo":{"NAME":"Repo","access":3,)"
      R"("branches":{"main":{"clid":7,"name":"main"}}}}}}})");
  // Access 3 reads as Primary, and the absent bindings must give an empty map, not null.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Name, "FS-1");
  EXPECT_EQ(status->GetRepositoryAccess("Srv", "Repo"), FileServerAccess::Primary);
  EXPECT_EQ(status->GetLatestAvailableCLID("Srv", "Repo", "main"), 7u);
  ASSERT_TRUE(status->FSEndpointBindings);
  EXPECT_TRUE(status->FSEndpointBindings->empty());
}

}  // namespace
}  // namespace tavrin::testing
