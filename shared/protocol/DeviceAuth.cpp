/*
 * Implements the pairing and session primitives over libsodium. During pairing each end makes a
 * KeyPair, both reach the same shared key through siteSharedKey and terminalSharedKey, and both
 * turn the typed code into codeKey. pairProof and pairConfirm prove each side to the other, and
 * deviceKey binds all of these together. Each Connect then derives a sessionKey from the device
 * key and two nonces, and every call and reply carries a callMac or replyMac checked with sameMac.
 * Every MAC and keyed hash goes through mac or keyedHash with a fixed label, and init must have
 * succeeded before any of it runs.
 */
#include "protocol/DeviceAuth.h"

#include <sodium.h>

#include <cctype>

namespace DeviceAuth {

namespace {

const unsigned char* bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Writes the low `size` bytes, least significant first: 258 with size 4 gives 02 01 00 00. A
// negative value goes through its two's-complement bits, so -1 with size 4 gives ff ff ff ff.
std::string littleEndian(int64_t value, int size)
{
    std::string out;
    for (int i = 0; i < size; ++i)
        out += char(uint64_t(value) >> (8 * i) & 0xff);
    return out;
}

// Each message starts with a label of its own, so that a MAC made for one step is never taken for
// another's.
std::string mac(std::string_view key, std::string_view label, std::string_view message)
{
    // The hashed input is label, one NUL, then message. crypto_auth (HMAC-SHA512-256) reads
    // exactly crypto_auth_KEYBYTES (32) from key, so the caller must pass a 32-byte key.
    std::string input;
    input.reserve(label.size() + 1 + message.size());
    input.append(label).append(1, '\0').append(message);
    unsigned char out[crypto_auth_BYTES];
    crypto_auth(out, bytes(input), input.size(), bytes(key));
    // The copy may hold a password (callMac's Login body), so it is wiped before it is freed.
    sodium_memzero(input.data(), input.size());
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string keyedHash(std::string_view key, std::string_view label, std::string_view message)
{
    // This is keyed BLAKE2b with a 32-byte output. The key length is taken from key itself, so it
    // must lie within crypto_generichash's allowed key sizes.
    crypto_generichash_state state;
    crypto_generichash_init(&state, bytes(key), key.size(), kKeyBytes);
    crypto_generichash_update(&state, bytes(label), label.size());
    // Feeds the string literal's terminating NUL, the same label separator that mac uses.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(""), 1);
    crypto_generichash_update(&state, bytes(message), message.size());
    std::string out(kKeyBytes, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}

} // namespace

bool init()
{
    // Ties the header's sizes to libsodium's own. A libsodium with other sizes then fails to
    // compile instead of writing past a buffer.
    static_assert(kKeyBytes == crypto_auth_KEYBYTES && kMacBytes == crypto_auth_BYTES &&
                  kSaltBytes == crypto_pwhash_SALTBYTES && kPublicBytes == crypto_kx_PUBLICKEYBYTES &&
                  kKeyBytes == crypto_kx_SESSIONKEYBYTES);
    // sodium_init returns 0 on first success, 1 when already started and -1 on failure, so
    // repeated calls still report true.
    return sodium_init() >= 0;
}

std::string hex(std::string_view data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (const unsigned char c : data) {
        // High nibble first: the byte 0xa7 becomes "a7".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text, std::size_t size)
{
    // size counts bytes, so a 32-byte key needs exactly 64 hex characters. Any other length gives
    // nothing.
    if (text.size() != size * 2)
        return std::nullopt;
    std::string out(size, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return std::nullopt;
        // An even index sets the high nibble and an odd index ORs in the low one. For "A7", i=0
        // stores 0xa0 and i=1 makes it 0xa7. Both letter cases are accepted.
        out[i / 2] = char(i % 2 ? (out[i / 2] | value) : value << 4);
    }
    return out;
}

std::string randomBytes(std::size_t count)
{
    std::string out(count, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string normalizeCode(std::string_view typed)
{
    std::string code;
    for (const unsigned char c : typed) {
        if (c == ' ' || c == '-')
            continue;
        // The cast through unsigned char keeps toupper defined for bytes above 127. "ab-12 cd"
        // becomes "AB12CD", and any other character stays as typed.
        code += char(std::toupper(c));
    }
    return code;
}

KeyPair::~KeyPair()
{
    // Wipes only the secret half. The public key is sent in the clear anyway.
    sodium_memzero(secretKey.data(), secretKey.size());
}

KeyPair newKeyPair()
{
    KeyPair pair;
    pair.publicKey.assign(crypto_kx_PUBLICKEYBYTES, '\0');
    pair.secretKey.assign(crypto_kx_SECRETKEYBYTES, '\0');
    crypto_kx_keypair(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                      reinterpret_cast<unsigned char*>(pair.secretKey.data()));
    return pair;
}

std::optional<std::string> siteSharedKey(const KeyPair& site, std::string_view terminalPublic)
{
    if (terminalPublic.size() != crypto_kx_PUBLICKEYBYTES)
        return std::nullopt;
    // The server call yields both rx and tx. Only tx is kept, and it equals the rx of
    // crypto_kx_client_session_keys at the terminal, so both functions return the same 32 bytes. A
    // non-zero rc means the terminal's public key was rejected.
    unsigned char rx[crypto_kx_SESSIONKEYBYTES];
    std::string tx(crypto_kx_SESSIONKEYBYTES, '\0');
    const int rc = crypto_kx_server_session_keys(rx, reinterpret_cast<unsigned char*>(tx.data()), bytes(site.publicKey),
                                                 bytes(site.secretKey), bytes(terminalPublic));
    sodium_memzero(rx, sizeof rx);
    if (rc != 0)
        return std::nullopt;
    return tx;
}

std::optional<std::string> terminalSharedKey(const KeyPair& terminal, std::string_view sitePublic)
{
    if (sitePublic.size() != crypto_kx_PUBLICKEYBYTES)
        return std::nullopt;
    // Mirror of siteSharedKey: the terminal keeps rx, which matches the site's tx, and wipes its
    // own tx.
    std::string rx(crypto_kx_SESSIONKEYBYTES, '\0');
    unsigned char tx[crypto_kx_SESSIONKEYBYTES];
    const int rc =
        crypto_kx_client_session_keys(reinterpret_cast<unsigned char*>(rx.data()), tx, bytes(terminal.publicKey),
                                      bytes(terminal.secretKey), bytes(sitePublic));
    sodium_memzero(tx, sizeof tx);
    if (rc != 0)
        return std::nullopt;
    return rx;
}

std::optional<std::string> codeKey(std::string_view normalizedCode, std::string_view salt)
{
    if (salt.size() != kSaltBytes)
        return std::nullopt;
    std::string out(kKeyBytes, '\0');
    // Uses the normalized code as the password. A non-zero result, for example when the memory
    // limit cannot be allocated, becomes nothing.
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.data()), out.size(), normalizedCode.data(),
                      normalizedCode.size(), bytes(salt), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                      crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return out;
}

std::string pairProof(std::string_view codeKey, int32_t dev, std::string_view salt, std::string_view terminalPublic)
{
    // The message is dev as 4 little-endian bytes, then salt, then the public key, with no
    // separators. Dev 5 starts with 05 00 00 00. The layout is only unambiguous while salt and key
    // keep their fixed sizes.
    return mac(codeKey, "vantrel pair terminal",
               littleEndian(dev, 4) + std::string(salt) + std::string(terminalPublic));
}

std::string deviceKey(std::string_view codeKey, std::string_view sharedKey, std::string_view terminalPublic,
                      std::string_view sitePublic)
{
    // Keyed hash under the code's key over shared key, terminal public key and site public key, in
    // that order. Both ends must pass them in this order to get the same device key.
    return keyedHash(codeKey, "vantrel device key",
                     std::string(sharedKey) + std::string(terminalPublic) + std::string(sitePublic));
}

std::string pairConfirm(std::string_view deviceKey, std::string_view terminalPublic, std::string_view sitePublic)
{
    return mac(deviceKey, "vantrel pair confirm", std::string(terminalPublic) + std::string(sitePublic));
}

std::string connectProof(std::string_view deviceKey, int32_t dev, std::string_view terminalNonce)
{
    // Dev is encoded exactly as in pairProof, but the label differs, so a pairing proof never
    // verifies as a Connect proof.
    return mac(deviceKey, "vantrel connect", littleEndian(dev, 4) + std::string(terminalNonce));
}

std::string sessionKey(std::string_view deviceKey, std::string_view terminalNonce, std::string_view siteNonce)
{
    // Terminal nonce first, then site nonce. Swapping them gives another key.
    return keyedHash(deviceKey, "vantrel session", std::string(terminalNonce) + std::string(siteNonce));
}

std::string callMac(std::string_view sessionKey, std::string_view method, std::string_view body)
{
    // A Login body holds the password: no copy of it is left behind.
    std::string message;
    // The MAC covers "vantrel call", NUL, method, NUL, body. The second NUL keeps the method name
    // and the body apart.
    message.reserve(method.size() + 1 + body.size());
    message.append(method).append(1, '\0').append(body);
    std::string out = mac(sessionKey, "vantrel call", message);
    sodium_memzero(message.data(), message.size());
    return out;
}

std::string replyMac(std::string_view sessionKey, std::string_view method, int64_t counter, std::string_view body)
{
    std::string message(method);
    // The counter is 8 little-endian bytes, so a Connect reply (counter 0) has eight zero bytes
    // between the method's NUL and the body.
    message.append(1, '\0').append(littleEndian(counter, 8)).append(body);
    return mac(sessionKey, "vantrel reply", message);
}

bool sameMac(std::string_view expected, std::string_view given)
{
    // The length check comes first because sodium_memcmp reads given.size() bytes from both sides.
    return expected.size() == given.size() && sodium_memcmp(expected.data(), given.data(), given.size()) == 0;
}

} // namespace DeviceAuth
