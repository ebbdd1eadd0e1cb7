// libFuzzer target for the untrusted input of the file level: a stream's
// records with the file entry among them (decoded item by item, as list,
// verify and restore read them), the file entry payload alone, an entry
// name mapped to restore path components, a collect file line mapped to a
// local path, and a wildcard pattern matched against a name (the input
// split at its first NUL). Build with -DVS_FUZZ=ON and clang; run
// build/bin/fuzz_file_level.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/stream/FileEntryScan.h"
#include "interfaces/FileBackupEngine.h"
#include "interfaces/Wildcard.h"
#include "platform/stream/RecordCodec.h"
#include "platform/stream/StreamDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vsstream::FileEntryHeader entry;
  std::string why;
  vsstream::DecodeFileEntry(data, size, false, &entry, &why);

  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> components;
  dmhost::MapEntryName(text, &components, &why);
  FSIDANameMapper mapper;
  mapper.AddMapping("vm\\C/", "/volume");
  std::string root, relative;
  mapper.Map(text, &root, &relative);
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    platform::WildcardMatch(text.c_str() + nul + 1, text.c_str(), true);
    platform::WildcardMatch(text.c_str() + nul + 1, text.c_str(), false);
  }

  int fd = memfd_create("stream", 0);
  if (fd < 0) return 0;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    lseek(fd, 0, SEEK_SET);
    vsstream::RecordReader reader(fd);
    vsstream::ItemDecoder decoder(&reader);
    decoder.Run(nullptr);
  }
  close(fd);
  return 0;
}
