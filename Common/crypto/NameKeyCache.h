#pragma once
// Keys derived from texts that are no secret of their own: the login name that the saved log-in's
// key is sealed under, the machine name, the protection text of protected files. Deriving one
// (PBKDF2, 3000 rounds) costs about a millisecond, and every command that reads the saved log-in
// needs two or three, so each is derived once per user account: it is kept in this process and in
// an owner-only file of the application-data folder ("name-keys", 0600 in the 0700 folder), beside
// the files that these keys open and with the same protection. Never use it for a key derived from
// a password: that key is the secret itself.
#include <string>
#include <string_view>

#include "Common/crypto/TavrinKey.h"

namespace tavrin::NameKeyCache {

// Crypto::GenerateTavrinKey of the text, from this process's keys, then the file, then derived
// (and added to both). Any thread.
TavrinKey KeyOf(std::string_view text);

// The file: the application-data folder + "name-keys". Each entry is 64 bytes: HMAC-SHA256 of the
// text under the key, then the key; a file that is not the account's own, is readable or writable
// by others, or has an entry that does not match its text, is not believed (the key is derived
// again).
std::string FilePath();

// Forgets the keys this process holds, as a new process would start (tests).
void ForgetKeysOfThisProcess();

}  // namespace tavrin::NameKeyCache
