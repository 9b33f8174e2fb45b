#pragma once

// How a terminal proves that it is the one paired with its device, shared by the reference driver
// and vantrel-site so that both ends compute the same bytes. docs/device-protocol.md describes
// the exchange for vendors; every primitive is libsodium's.
//
// Keys and MACs travel as lower-case hex. Byte strings are std::string; none of them is text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace DeviceAuth {

inline constexpr std::size_t kKeyBytes = 32;    // a device key, a session key, a code's key
inline constexpr std::size_t kNonceBytes = 32;  // Connect's nonces
inline constexpr std::size_t kSaltBytes = 16;   // crypto_pwhash_SALTBYTES
inline constexpr std::size_t kMacBytes = 32;    // crypto_auth_BYTES
inline constexpr std::size_t kPublicBytes = 32; // crypto_kx_PUBLICKEYBYTES

// The header that carries a call's MAC, and its reply's.
inline constexpr const char* kMacHeader = "X-Vantrel-Mac";
// The driver's key file, in the terminal's working directory beside Config.ini.
inline constexpr const char* kKeyFileName = "Device.key";

// Starts libsodium; false when it cannot start (then nothing here may be used).
bool init();

std::string hex(std::string_view bytes);
// The bytes of a hex text of exactly that many bytes; nothing for anything else.
std::optional<std::string> unhex(std::string_view text, std::size_t bytes);
std::string randomBytes(std::size_t count);

// A pairing code as a person typed it: case, blanks and dashes between groups do not matter.
std::string normalizeCode(std::string_view typed);

// --- pairing a terminal with its device
// A fresh key-exchange pair (crypto_kx) for one pairing.
struct KeyPair
{
    std::string publicKey;
    std::string secretKey;
    ~KeyPair();
};
KeyPair newKeyPair();
// The shared key of one pairing, the same at both ends; nothing for a public key that is not one
// (a low-order point).
std::optional<std::string> siteSharedKey(const KeyPair& site, std::string_view terminalPublic);
std::optional<std::string> terminalSharedKey(const KeyPair& terminal, std::string_view sitePublic);
// The key a pairing code stands for: Argon2id (crypto_pwhash, the interactive limits: 2 passes,
// 64 MiB) of the normalized code and the site's salt, so that a code overheard in an exchange
// costs a full Argon2id per guess. Nothing when memory cannot be had.
std::optional<std::string> codeKey(std::string_view normalizedCode, std::string_view salt);
// The terminal's proof that it knows the code, over its fresh key-exchange public key.
std::string pairProof(std::string_view codeKey, int32_t dev, std::string_view salt, std::string_view terminalPublic);
// The device key both ends derive: the key exchange's shared key (crypto_kx, the site's tx = the
// terminal's rx) keyed with the code's key, so that neither an eavesdropper who later learns the
// code nor one who only sees the exchange has it.
std::string deviceKey(std::string_view codeKey, std::string_view sharedKey, std::string_view terminalPublic,
                      std::string_view sitePublic);
// The site's confirmation that it derived the same device key.
std::string pairConfirm(std::string_view deviceKey, std::string_view terminalPublic, std::string_view sitePublic);

// --- sessions
// Connect's proof of the device key over the device address and the terminal's nonce.
std::string connectProof(std::string_view deviceKey, int32_t dev, std::string_view terminalNonce);
// The session's MAC key, from both nonces: a replayed Connect opens a session nobody can use.
std::string sessionKey(std::string_view deviceKey, std::string_view terminalNonce, std::string_view siteNonce);
// The MAC of a call: the method and the exact body (which names the session and its counter).
std::string callMac(std::string_view sessionKey, std::string_view method, std::string_view body);
// The MAC of the reply to a call with that counter (0 for Connect).
std::string replyMac(std::string_view sessionKey, std::string_view method, int64_t counter, std::string_view body);
// Compares in constant time; false for a MAC of another length.
bool sameMac(std::string_view expected, std::string_view given);

} // namespace DeviceAuth
