/*
 * Runs the registration functions of the JSON engine, the envelopes and the records, once per
 * process.
 */
#include "TavrinSCM/RegisterJsonTypes.h"

#include <mutex>

#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/FileStreamBlock.h"
#include "TavrinSCM/admin/AdminRecordJsonTypes.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/repository/HistoryRecordJsonTypes.h"

namespace tavrin {

void RegisterAllJsonTypes() {
  static std::once_flag once;
  // Concurrent callers wait until the first has finished. Should a registration throw, the next
  // call runs the whole list again.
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
