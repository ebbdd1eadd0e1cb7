// The mark each stream of a set carries as the job token of its start
// record (StreamSet.h): "dmhost-set <set id> <k>/<N>", the set id as 16
// lowercase hex digits, k and N decimal without leading zeros, 1 <= k <= N,
// 2 <= N <= 9999. The token comes from a stream file: anything else, a
// byte more or less, is no set's mark.
#pragma once

#include <cstdint>
#include <string>

namespace dmhost {

struct SetPlace {
  uint64_t setId = 0;
  int number = 0;  // 1..count
  int count = 0;
};

// The mark of stream k of n of set `setId` (at most 63 characters, as a
// job token holds).
std::string SetToken(uint64_t setId, int k, int n);
// False for a token that is not a set's mark.
[[nodiscard]] bool ParseSetToken(const std::string& token, SetPlace* place);
// A new set id, from the system's random source.
uint64_t NewSetId();

}  // namespace dmhost
