/*
 * Makes the pairing secrets from libsodium's random source and hashes them for the store. Codes
 * are drawn character by character from an alphabet, and tokens are random bytes written as hex.
 * secretHash gives a secret's SHA-256 digest as 64 lowercase hex characters.
 */
#include "pairing/Pairing.h"

#include "protocol/DeviceAuth.h"

#include <sodium.h>

#include <cctype>

namespace Pairing {

namespace {

const char kAlphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr size_t kCodeLength = 10;

std::string hex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, so the byte 0xa5 becomes "a5".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

} // namespace

std::string newCode()
{
    std::string code;
    // sizeof counts the terminating zero, so the draw is uniform over the 31 characters, and ten
    // draws give 31^10 codes.
    for (size_t i = 0; i < kCodeLength; ++i)
        code += kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
    return code;
}

std::string normalizeCode(const std::string& typed)
{
    // The terminal's driver reads a typed code by the same rule.
    return DeviceAuth::normalizeCode(typed);
}

std::string newToken()
{
    // 32 random bytes become a 64-character hex token.
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    return hex(raw, sizeof raw);
}

std::string secretHash(const std::string& secret)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    return hex(digest, sizeof digest);
}

} // namespace Pairing
