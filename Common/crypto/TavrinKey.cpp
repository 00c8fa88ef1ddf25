#include "Common/crypto/TavrinKey.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(TavrinKey) {
  static const json::TypeInfo& info = json::RecordContract<TavrinKey>("TavrinKey")
                                          .Member("DerivedBytes", &TavrinKey::DerivedBytes, json::Secret)
                                          .Build();
  return info;
}

}  // namespace tavrin
