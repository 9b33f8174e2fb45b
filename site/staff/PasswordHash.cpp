/*
 * Wraps libsodium's Argon2id string hashing. Each entry point starts the library once, and make
 * and verify work on libsodium's self-describing hash strings. A dummy hash, built on first need,
 * lets an unknown login spend one verification's time.
 */
#include "staff/PasswordHash.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace {

void initialise()
{
    static std::once_flag once;
    // If sodium_init fails, the lambda throws, which leaves the flag unset, so the next call tries
    // again.
    std::call_once(once, [] {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium cannot start");
    });
}

} // namespace

std::string PasswordHash::make(const std::string& password)
{
    initialise();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool PasswordHash::verify(const std::string& hash, const std::string& password)
{
    initialise();
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

namespace {

const std::string& dummyHash()
{
    static const std::string dummy = PasswordHash::make("vantrel-site: no such login");
    return dummy;
}

} // namespace

void PasswordHash::spendVerifyTime(const std::string& password)
{
    (void)verify(dummyHash(), password);
}

void PasswordHash::prepare()
{
    (void)dummyHash();
}

size_t PasswordHash::characters(const std::string& password)
{
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): 密码 is six bytes with two
    // lead bytes, so the count is 2.
    return size_t(std::count_if(password.begin(), password.end(),
                                [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
