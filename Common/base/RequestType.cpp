/*
 * Expands the request kind list into a constant array and answers lookups on it by binary search.
 * The name and sender queries use that same search, so a code in a gap reaches them as a null row.
 * Nothing here changes at run time, so calls need no locking.
 */
#include "Common/base/RequestType.h"

#include <algorithm>

namespace tavrin {

namespace {

constexpr RequestTypeInfo kRequestTypes[] = {
#define TAVRIN_REQUEST_TYPE_ROW(member, code, cls, base, sender) \
  {eRequestType::member, #member, cls, RequestBase::base, RequestSender::sender},
    TAVRIN_REQUEST_TYPES(TAVRIN_REQUEST_TYPE_ROW)
#undef TAVRIN_REQUEST_TYPE_ROW
};

// Equal neighbours fail too, so a duplicate code stops the build just as a misplaced row does.
constexpr bool IsSortedByCode() {
  for (std::size_t i = 1; i < std::size(kRequestTypes); ++i)
    if (static_cast<std::int32_t>(kRequestTypes[i - 1].Type) >= static_cast<std::int32_t>(kRequestTypes[i].Type))
      return false;
  return true;
}
static_assert(IsSortedByCode(), "the request kind table must list the codes in ascending order");

}  // namespace

std::span<const RequestTypeInfo> AllRequestTypes() { return kRequestTypes; }

const RequestTypeInfo* FindRequestTypeInfo(eRequestType type) {
  auto it = std::lower_bound(std::begin(kRequestTypes), std::end(kRequestTypes), type,
                             [](const RequestTypeInfo& row, eRequestType value) {
                               return static_cast<std::int32_t>(row.Type) < static_cast<std::int32_t>(value);
                             });
  // The search stops at the first code not below the one sought: 0x101D lands on EditUser (0x101E)
  // and is rejected here.
  if (it != std::end(kRequestTypes) && it->Type == type) return &*it;
  return nullptr;
}

std::string RequestTypeName(eRequestType type) {
  if (const auto* info = FindRequestTypeInfo(type)) return std::string(info->Name);
  // For example, 0x101D gives "4125".
  return std::to_string(static_cast<std::int32_t>(type));
}

bool IsServerInternalRequestType(eRequestType type) {
  const auto* info = FindRequestTypeInfo(type);
  return info != nullptr && info->Sender == RequestSender::ServerInternal;
}

bool IsAcceptedByServerOnConnection(eRequestType type) {
  const auto* info = FindRequestTypeInfo(type);
  // Server, BlockTransfer and None kinds also give false, so false does not imply ServerInternal.
  return info != nullptr && (info->Sender == RequestSender::Client || info->Sender == RequestSender::FileServer);
}

}  // namespace tavrin
