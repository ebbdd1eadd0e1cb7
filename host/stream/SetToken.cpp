/*
 * Writes and reads the short text that marks a stream as member k of a set of n, and makes the
 * random id the members share. ParseSetToken accepts only the form SetToken writes, and fills the
 * place only once the whole text has passed.
 */
#include "host/stream/SetToken.h"

#include <sys/random.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace dmhost {

namespace {

const char kTokenWord[] = "dmhost-set ";
constexpr size_t kIdDigits = 16;
constexpr size_t kCountDigits = 4;

// A count of 1 to kCountDigits digits without a leading zero at *pos.
bool ReadCount(const std::string& text, size_t* pos, int* value) {
  const size_t start = *pos;
  int v = 0;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    // A fifth digit is refused before it is added, which also keeps v far below the limit of int.
    if (*pos - start == kCountDigits) return false;
    v = v * 10 + (text[*pos] - '0');
    ++*pos;
  }
  if (*pos == start || text[start] == '0') return false;
  *value = v;
  return true;
}

}  // namespace

std::string SetToken(uint64_t setId, int k, int n) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%016" PRIx64 " %d/%d", kTokenWord, setId, k, n);
  return text;
}

bool ParseSetToken(const std::string& token, SetPlace* place) {
  const std::string word = kTokenWord;
  if (token.size() > 63 || token.compare(0, word.size(), word) != 0) return false;
  size_t pos = word.size();
  uint64_t id = 0;
  for (size_t i = 0; i < kIdDigits; ++i, ++pos) {
    if (pos >= token.size()) return false;
    const char c = token[pos];
    // Capitals are refused, as SetToken writes lower-case digits.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    id = id << 4 | static_cast<uint64_t>(digit);
  }
  int k = 0, n = 0;
  if (pos >= token.size() || token[pos++] != ' ' || !ReadCount(token, &pos, &k)) return false;
  if (pos >= token.size() || token[pos++] != '/' || !ReadCount(token, &pos, &n) || pos != token.size()) return false;
  // ReadCount has already refused 0, so k is at least 1. "dmhost-set 00000000000000ff 2/3" gives
  // id 255, number 2 and count 3, while "1/1" and "3/2" fail.
  if (n < 2 || k > n) return false;
  place->setId = id;
  place->number = k;
  place->count = n;
  return true;
}

uint64_t NewSetId() {
  uint64_t id = 0;
  // A short read counts as failure too, so a partly filled id is not used.
  if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
    // No random source: the time and the process still tell two copies apart.
    id = static_cast<uint64_t>(time(nullptr)) << 20 ^ static_cast<uint64_t>(getpid());
  }
  return id;
}

}  // namespace dmhost
