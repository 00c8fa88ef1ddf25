/*
 * Builds the JSON contracts of the two records that open a file server link. Each registers its
 * own ContractId and takes the Auth members through Base; the function-local static makes the
 * building run once, on first use.
 */
#include "TavrinSCM/fileserver/FileServerAuth.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(FileServerAuthPull) {
  static const auto& info = json::RecordContract<FileServerAuthPull>("FileServerAuthPull")
                                .Member("ContractId", &FileServerAuthPull::ContractId)
                                .Base<Auth>()
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerAuthPush) {
  static const auto& info = json::RecordContract<FileServerAuthPush>("FileServerAuthPush")
                                .Member("ContractId", &FileServerAuthPush::ContractId)
                                .Base<Auth>()
                                .Build();
  return info;
}

}  // namespace tavrin
