#pragma once
// Helpers shared by the tests of the history and transfer records.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "Common/Json/Json.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "TavrinSCM/repository/HistoryRecordJsonTypes.h"

namespace tavrin::histtest {

// Writes the value, compares with the golden text, reads the golden text back and writes it again.
template <class T>
void ExpectGoldenRoundTrip(const T& value, std::string_view golden) {
  const std::string written = json::Write(value);
  EXPECT_EQ(written, golden);
  const T back = json::Read<T>(golden);
  EXPECT_EQ(json::Write(back), golden);
}

// The message of the read error, or "" when the text reads.
template <class T>
std::string ReadError(std::string_view text) {
  try {
    (void)json::Read<T>(text);
    return {};
  } catch (const json::JsonException& e) {
    const std::string message = e.what();
    return message.empty() ? std::string("(empty message)") : message;
  }
}

inline bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Sends the record through an envelope (as the framed connection does) and checks that it comes
// back as the same type with the same JSON; returns the record read back.
template <class T>
std::unique_ptr<T> EnvelopeRoundTrip(const T& record, std::string_view expectedName) {
  RegisterHistoryRecordJsonTypes();
  const ObjectWrapper env = ObjectWrapper::Wrap(record);
  EXPECT_EQ(env.ObjectType.value_or(""), std::string(expectedName) + ", TavrinSCM");
  const std::string frame = json::Write(env);
  std::unique_ptr<json::Record> back = json::Read<ObjectWrapper>(frame).Unwrap();
  EXPECT_NE(back, nullptr) << expectedName;
  if (!back) return nullptr;
  auto* typed = dynamic_cast<T*>(back.get());
  EXPECT_NE(typed, nullptr) << expectedName;
  if (!typed) return nullptr;
  EXPECT_EQ(json::Write(*typed), json::Write(record)) << expectedName;
  back.release();
  return std::unique_ptr<T>(typed);
}

}  // namespace tavrin::histtest
