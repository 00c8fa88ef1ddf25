#pragma once
// Helpers of the administration-record tests: golden JSON checks and envelope round trips.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/Json/Json.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "TavrinSCM/admin/AdminRecordJsonTypes.h"

namespace tavrin::admintest {

// The record writes the golden text; the golden text reads back into a record that writes the
// same text again (write -> read -> write).
template <class T>
void ExpectGolden(const T& record, const std::string& golden) {
  SCOPED_TRACE(golden);
  const std::string written = json::Write(record);
  EXPECT_EQ(written, golden);
  const T back = json::Read<T>(written);
  EXPECT_EQ(json::Write(back), golden);
  if constexpr (requires { record == back; }) {
    EXPECT_TRUE(back == record) << "read back differs: " << json::Write(back);
  }
}

// Reading `text` gives a record that writes `expected`.
template <class T>
void ExpectReadsAs(const std::string& text, const std::string& expected) {
  SCOPED_TRACE(text);
  EXPECT_EQ(json::Write(json::Read<T>(text)), expected);
}

template <class T>
bool ReadFails(const std::string& text) {
  try {
    (void)json::Read<T>(text);
    return false;
  } catch (const json::JsonException&) {
    return true;
  }
}

// The record crosses an envelope under "TavrinSCM.<name>, TavrinSCM" and comes back writing the
// same JSON.
template <class T>
void ExpectEnvelopeRoundTrip(const T& record, const std::string& name) {
  SCOPED_TRACE(name);
  RegisterAdminRecordJsonTypes();
  const ObjectWrapper env = ObjectWrapper::Wrap(record);
  EXPECT_EQ(env.ObjectType, "TavrinSCM." + name + ", TavrinSCM");
  std::unique_ptr<json::Record> back = json::Read<ObjectWrapper>(json::Write(env)).Unwrap();
  ASSERT_TRUE(back);
  const T* typed = dynamic_cast<const T*>(back.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(json::Write(*typed), json::Write(record));
}

}  // namespace tavrin::admintest
