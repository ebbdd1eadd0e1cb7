// Stream item names: each level introduced by a backslash ("\guid\disk\Extent7").
#pragma once

#include <initializer_list>
#include <string>

#include "interfaces/KYlog.h"

namespace itemnames {

// Item names travel in a 1024-byte field of the product: at most 1023
// characters.
const size_t kMaxItemName = 1023;

// Builds the name from `levels`. A name longer than kMaxItemName is refused
// with a log line (a truncated name would file data under another item), and
// false is returned.
bool Format(_KyLogDef* logDef, std::string* out, std::initializer_list<std::string> levels);

// Whether the name of `levels` fits kMaxItemName, without building it.
bool Fits(std::initializer_list<std::string> levels);

}  // namespace itemnames
