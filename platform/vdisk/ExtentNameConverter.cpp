/*
 * Converts between extent numbers and file names, such as 12 and "Extent12", in both directions.
 */
#include "interfaces/ExtentNameConverter.h"

#include <cstdint>

namespace {
const char kPrefix[] = "Extent";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
}  // namespace

CZuError ExtentNameConverter::GetFilePath(unsigned long long number, std::string& name) {
  if (number == 0) return CZuError(CZuError::kVirtualServer, 10003, "extents are numbered from 1");
  name = kPrefix + std::to_string(number);
  return CZuError();
}

bool ExtentNameConverter::GetExtentNumberFromFileName(std::string const& name, unsigned long long& number) {
  if (name.size() <= kPrefixLength || name.compare(0, kPrefixLength, kPrefix) != 0) return false;
  // Exactly the names GetFilePath makes: no sign, no padding, no extent 0.
  if (name[kPrefixLength] == '0') return false;
  unsigned long long value = 0;
  for (size_t i = kPrefixLength; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap: after 1844674407370955161 a
    // digit 5 still fits (UINT64_MAX), a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Set only on success; a refused name leaves the caller's number unchanged.
  number = value;
  return true;
}
