#include "TavrinSCM/RegisterJsonTypes.h"

#include <mutex>

#include "Common/Crypto.h"
#include "Common/FileStreamBlock.h"
#include "Common/Json/TransportRecords.h"
#include "Common/Json/TypeRegistry.h"
#include "TavrinSCM/AdminRecordJsonTypes.h"
#include "TavrinSCM/HistoryRecordJsonTypes.h"
#include "TavrinSCM/ResultRecords.h"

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
