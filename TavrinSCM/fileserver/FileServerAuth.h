#pragma once
// The first record of a link to a file server: a push or pull authentication carrying the transfer
// contract it opens, with the user, token and client version of every link's Auth record.
#include <cstdint>

#include "Common/Json/JsonContract.h"
#include "Common/base/TransportRecords.h"

namespace tavrin {

// Opens a pull link: ContractId is the SessionId of the RequestPullFilesResult.
struct FileServerAuthPull : Auth {
  std::uint64_t ContractId = 0;
};
TAVRIN_JSON_CONTRACT(FileServerAuthPull);

// Opens a push link: ContractId is the Id of the push contract.
struct FileServerAuthPush : Auth {
  std::uint64_t ContractId = 0;
};
TAVRIN_JSON_CONTRACT(FileServerAuthPush);

}  // namespace tavrin
