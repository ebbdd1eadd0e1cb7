// Strict conversions of settings and message text: the whole text must be the
// value (surrounding white space allowed), nothing is silently cut off.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Decimal with an optional sign; false on anything else or overflow.
bool ParseInt64(std::string const& text, int64_t* value);
// Decimal without a sign, or hexadecimal with "0x"; false otherwise.
bool ParseUInt64(std::string const& text, uint64_t* value);
// "true"/"false", "yes"/"no", "1"/"0" in any letter case.
bool ParseBool(std::string const& text, bool* value);
// ASCII comparison ignoring letter case.
bool EqualsIgnoreCase(std::string const& a, std::string const& b);

// "0x" and the value in hexadecimal, zero-padded to at least `minDigits`
// digits, for messages that name on-disk fields.
enum class HexCase { kLower, kUpper };
std::string HexText(uint64_t value, int minDigits, HexCase letters = HexCase::kLower);

}  // namespace platform
