#pragma once

#include <cstddef>
#include <string>

// Argon2id through libsodium's crypto_pwhash_str with the interactive limits. Hashing takes tens
// of milliseconds and 64 MiB: callers run it on the worker pool, never on an I/O thread.
namespace PasswordHash {

// Throws std::runtime_error when libsodium cannot start or runs out of memory.
std::string make(const std::string& password);
bool verify(const std::string& hash, const std::string& password);
// Takes the time of a verification, so that an unknown login answers as slowly as a known one.
void spendVerifyTime(const std::string& password);
// Makes the hash that spendVerifyTime verifies against, ahead of the first unknown login: that
// one would otherwise take the time of two hashes, long enough under load to miss a caller's
// deadline, and tell that the login is unknown.
void prepare();
// The characters of a UTF-8 text, which a minimum length counts (a Chinese character is one).
size_t characters(const std::string& password);

} // namespace PasswordHash
