// What a test's stream decoder saw, as one text line per record or item
// event ("item \<vm>\<disk> size=...", "vmdone ..."), in stream order. Each
// test area's decoder adds the details it checks (contents, headers, ids).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct DecodedEvents {
  bool ok = false;    // the stream decoded to its end record
  std::string error;  // why not
  std::vector<std::string> events;
  bool jobSucceeded = false;

  // The events, one per line.
  std::string Joined() const {
    std::string all;
    for (const std::string& e : events) all += e + "\n";
    return all;
  }
  // How many events start with `prefix`.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& e : events) {
      if (e.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }
};

}  // namespace testsupport
