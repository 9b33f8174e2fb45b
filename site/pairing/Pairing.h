#pragma once

#include <cstdint>
#include <string>

// Secrets of the evaluator pages. The store keeps their hashes only, so a copy of the database
// pairs no page.
namespace Pairing {

// How long a pairing code can be used.
inline constexpr int64_t kCodeLifetimeMs = 15 * 60 * 1000;

// Ten characters without look-alikes (no 0/O, 1/I/L), easy to type on a tablet when the QR code
// cannot be scanned.
std::string newCode();
// Accepts what a person typed: case and spaces or dashes between groups do not matter.
std::string normalizeCode(const std::string& typed);
std::string newToken();
std::string secretHash(const std::string& secret);

} // namespace Pairing
