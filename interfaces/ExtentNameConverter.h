// Names of the extent items of a disk in the stream.
//
// Extent N is named "Extent" followed by N in decimal without padding
// ("Extent12"). Decoding accepts exactly that form: any other text, empty
// digits, a leading sign or zero padding, or a number beyond 64 bits is
// refused. Stateless; no call allocates beyond the returned string.
#pragma once

#include <string>

#include "interfaces/CZuError.h"

class ExtentNameConverter {
 public:
  // Fails (family kVirtualServer) only for extent 0, which no disk has.
  CZuError GetFilePath(unsigned long long number, std::string& name);
  // True and `number` set when `name` is an extent name; `number` is left
  // alone otherwise.
  bool GetExtentNumberFromFileName(std::string const& name, unsigned long long& number);
};
