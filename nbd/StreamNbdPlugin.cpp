// An nbdkit plugin that serves the disks of a stream, read through the
// stream's index (platform/streamsource): one export per disk, named
// "VM/disk", read-only.
//
//   nbdkit PLUGIN stream=FILE [stream=FILE…] [base=FILE…] [search=DIR…] [disk=VM/disk]
//
// A set of streams is served by naming each member with stream=. The bases
// of an incremental copy are found by change id among base= files and the
// streams of search= folders. Every payload is checked against its record's
// checksum before a byte of it is sent: a damaged record fails the request
// with EIO and a line in nbdkit's log, never wrong bytes. Block status
// comes from the index, so clients skip holes without reading them.
//
// nbdkit calls in from many threads at once (thread model parallel): the
// exports are built once in config_complete and read-only afterwards, and a
// disk source may be read by any number of threads (StreamDiskSource.h).
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/streamsource/DiskAllocation.h"
#include "platform/streamsource/IndexedStream.h"
#include "platform/streamsource/StreamDiskSource.h"

namespace {

struct Export {
  std::string name;  // "VM/disk"
  std::unique_ptr<streamsource::StreamDiskSource> source;
};

struct Config {
  std::vector<std::string> streams;
  std::vector<std::string> bases;
  std::vector<std::string> searches;
  std::string disk;  // serve only this one
};

Config& config() {
  static Config* c = new Config;
  return *c;
}
std::vector<Export>& exportsServed() {
  static std::vector<Export>* e = new std::vector<Export>;
  return *e;
}
streamsource::StreamLibrary& library() {
  static streamsource::StreamLibrary* l = new streamsource::StreamLibrary;
  return *l;
}

int ConfigKey(const char* key, const char* value) {
  try {
    std::string k = key;
    if (k == "stream") {
      config().streams.push_back(value);
    } else if (k == "base") {
      config().bases.push_back(value);
    } else if (k == "search") {
      config().searches.push_back(value);
    } else if (k == "disk") {
      if (!config().disk.empty()) {
        nbdkit_error("disk= given twice");
        return -1;
      }
      config().disk = value;
    } else {
      nbdkit_error("unknown parameter \"%s\" (the plugin takes stream=, base=, search= and disk=)", key);
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    nbdkit_error("%s", e.what());
    return -1;
  }
}

// Opens the streams, their bases' library and one source per disk. A disk
// whose chain cannot be opened is left out with the reason, unless it is the
// disk= asked for, which fails the start.
int ConfigComplete() {
  try {
    Config& c = config();
    if (c.streams.empty()) {
      nbdkit_error("no stream given: stream=FILE names the stream to serve");
      return -1;
    }
    for (const std::string& b : c.bases) library().AddStream(b);
    for (const std::string& s : c.searches) {
      std::string error;
      if (!library().AddFolder(s, &error)) {
        nbdkit_error("search=%s: %s", s.c_str(), error.c_str());
        return -1;
      }
    }
    std::vector<std::shared_ptr<streamsource::IndexedStream>> opened;
    for (const std::string& path : c.streams) {
      std::string note, error;
      auto stream = streamsource::IndexedStream::Open(path, &note, &error);
      if (!stream) {
        nbdkit_error("%s", error.c_str());
        return -1;
      }
      if (!note.empty()) nbdkit_debug("%s", note.c_str());
      library().AddOpen(stream);
      opened.push_back(stream);
    }
    bool found = c.disk.empty();
    for (const auto& stream : opened) {
      const streamsource::StreamIndex& index = stream->Index();
      for (uint64_t i = 0; i < index.DiskCount(); ++i) {
        streamsource::DiskEntry d = index.Disk(i);
        std::string name = d.vm + "/" + d.name;
        if (!c.disk.empty() && name != c.disk) continue;
        for (const Export& e : exportsServed()) {
          if (e.name == name) {
            nbdkit_error("%s: disk %s is in two of the streams given", stream->Path().c_str(), name.c_str());
            return -1;
          }
        }
        std::string error;
        auto source = streamsource::StreamDiskSource::Open(stream, i, &library(), &error);
        if (!source) {
          if (!c.disk.empty()) {
            nbdkit_error("%s", error.c_str());
            return -1;
          }
          nbdkit_error("not served: %s", error.c_str());
          continue;
        }
        found = true;
        exportsServed().push_back(Export{name, std::move(source)});
      }
    }
    if (!found) {
      nbdkit_error("no disk %s in the streams given", c.disk.c_str());
      return -1;
    }
    if (exportsServed().empty()) {
      nbdkit_error("the streams given hold no disk that can be served");
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    nbdkit_error("%s", e.what());
    return -1;
  }
}

void Unload() { exportsServed().clear(); }

int ListExports(int /*readonly*/, int /*is_tls*/, struct nbdkit_exports* exports) {
  for (const Export& e : exportsServed()) {
    std::string description = std::to_string(e.source->Size()) + " bytes";
    if (nbdkit_add_export(exports, e.name.c_str(), description.c_str()) == -1) return -1;
  }
  return 0;
}

const char* DefaultExport(int /*readonly*/, int /*is_tls*/) {
  return exportsServed().empty() ? "" : exportsServed().front().name.c_str();
}

// The plugin has no pwrite: nbdkit offers every export read-only, and
// writes reach an overlay only (nbdkit's cow filter), never the stream.
void* Open(int /*readonly*/) {
  const char* asked = nbdkit_export_name();
  std::string name = asked ? asked : "";
  if (name.empty() && !exportsServed().empty()) name = exportsServed().front().name;
  for (Export& e : exportsServed()) {
    if (e.name == name) return &e;
  }
  nbdkit_error("no export \"%s\" (nbdinfo --list shows the disks served)", name.c_str());
  nbdkit_set_error(ENOENT);
  return nullptr;
}

int64_t GetSize(void* handle) { return static_cast<int64_t>(static_cast<Export*>(handle)->source->Size()); }

int CanMultiConn(void* /*handle*/) { return 1; }
int CanExtents(void* /*handle*/) { return 1; }
int CanCache(void* /*handle*/) { return NBDKIT_CACHE_EMULATE; }

int Pread(void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t /*flags*/) {
  Export* e = static_cast<Export*>(handle);
  try {
    std::string error;
    if (!e->source->Read(offset, buf, count, &error)) {
      nbdkit_error("%s: read of %u bytes at %llu: %s", e->name.c_str(), count, static_cast<unsigned long long>(offset),
                   error.c_str());
      nbdkit_set_error(EIO);
      return -1;
    }
    return 0;
  } catch (const std::exception& ex) {
    nbdkit_error("%s: %s", e->name.c_str(), ex.what());
    nbdkit_set_error(EIO);
    return -1;
  }
}

int Extents(void* handle, uint32_t count, uint64_t offset, uint32_t flags, struct nbdkit_extents* extents) {
  Export* e = static_cast<Export*>(handle);
  try {
    bool failed = false;
    bool first = true;
    streamsource::MapAllocation(*e->source, offset, count, [&](uint64_t at, uint64_t length, bool zero) {
      if (failed || (!first && (flags & NBDKIT_FLAG_REQ_ONE))) return;
      first = false;
      uint32_t type = zero ? (NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO) : 0;
      if (nbdkit_add_extent(extents, at, length, type) == -1) failed = true;
    });
    return failed ? -1 : 0;
  } catch (const std::exception& ex) {
    nbdkit_error("%s: %s", e->name.c_str(), ex.what());
    nbdkit_set_error(EIO);
    return -1;
  }
}

struct nbdkit_plugin MakePlugin() {
  struct nbdkit_plugin p;
  std::memset(&p, 0, sizeof(p));
  p.name = "dmhost";
  p.longname = "dmhost stream disks";
  p.version = DM_VERSION;
  p.description = "serves the disks of a dmhost stream, read-only, through its index";
  p.unload = Unload;
  p.config = ConfigKey;
  p.config_complete = ConfigComplete;
  p.config_help =
      "stream=FILE     the stream (repeat for each member of a set)\n"
      "base=FILE       a stream an incremental copy may take its base from (repeatable)\n"
      "search=DIR      a folder of such streams (repeatable)\n"
      "disk=VM/disk    serve only this disk";
  p.magic_config_key = "stream";
  p.list_exports = ListExports;
  p.default_export = DefaultExport;
  p.open = Open;
  p.get_size = GetSize;
  p.can_multi_conn = CanMultiConn;
  p.can_extents = CanExtents;
  p.can_cache = CanCache;
  p.pread = Pread;
  p.extents = Extents;
  return p;
}

struct nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
