#include "TavrinSCM/RegisterJsonTypes.h"

#include <mutex>

#include "Common/crypto/Crypto.h"
#include "Common/files/FileStreamBlock.h"
#include "Common/base/TransportRecords.h"
#include "Common/Json/TypeRegistry.h"
#include "TavrinSCM/admin/AdminRecordJsonTypes.h"
#include "TavrinSCM/repository/HistoryRecordJsonTypes.h"
#include "TavrinSCM/admin/ResultRecords.h"

namespace tavrin {

void RegisterAllJsonTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    json::RegisterJsonEngineTypes();
    Crypto::RegisterEnvelopeTypes();
    RegisterBlockRecordJsonTypes();
    RegisterResultAndRequestTypes();
    RegisterAdminRecordJsonTypes();
    RegisterHistoryRecordJsonTypes();
  });
}

}  // namespace tavrin
