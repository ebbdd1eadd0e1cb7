// The decoded fields of every archive stream record. Plain values; the
// writer encodes them, the decoder fills them (RecordCodec.h).
#pragma once

#include <cstdint>
#include <string>

namespace vsstream {

// Who the stream belongs to: the archive identity and the job.
struct Identity {
  uint32_t realmId = 0;
  uint32_t archiveGroupId = 0;
  uint32_t archiveFileId = 0;
  int64_t jobId = 0;
  std::string jobToken;

  bool operator==(const Identity& o) const {
    return realmId == o.realmId && archiveGroupId == o.archiveGroupId && archiveFileId == o.archiveFileId &&
           jobId == o.jobId && jobToken == o.jobToken;
  }
  bool operator!=(const Identity& o) const { return !(*this == o); }
};

struct StartInfo {
  uint16_t versionMajor = 0;
  uint16_t versionMinor = 0;
  Identity identity;
};

// Written by the host when it closes the pipeline: the outcome of the job
// and the totals of everything before this record.
struct EndInfo {
  bool jobSucceeded = false;
  uint64_t records = 0;    // records before the end record, the start record included
  uint64_t items = 0;      // file and file-collection headers
  uint64_t dataBytes = 0;  // payload bytes of data records
  uint64_t holeBytes = 0;  // sizes of hole records
};

// The values of a file header, named after their position in
// vsArchive::sendFileHeader (the name is parameter 1, the size 2). The
// readers set p4 for the VM header and a disk container, and put a disk
// container's extent size into p8.
struct FileHeader {
  std::string name;
  uint64_t size = 0;
  int64_t p3 = 0;
  bool p4 = false;
  bool p5 = false;
  bool p6 = false;
  int32_t p7 = 0;
  uint32_t p8 = 0;
  int32_t p9 = 0;
  uint64_t p10 = 0;
  bool p11 = false;
  bool p12 = false;
  bool p13 = false;
};

// The values of a file-collection header, by position in
// vsArchive::sendFCFileHeader; attributes[0..9] are parameters 12 to 21.
struct FCFileHeader {
  std::string name;
  uint64_t size = 0;
  int64_t p3 = 0;
  bool p4 = false;
  bool p5 = false;
  int32_t p6 = 0;
  uint32_t p7 = 0;
  int32_t p8 = 0;
  uint64_t p9 = 0;
  bool p10 = false;
  bool p11 = false;
  uint64_t attributes[10] = {};
};

// `kind` as the reader sent it (vsDiskInfoKind): a disk (a = extent size,
// b = allocated extent count), a configuration file (a = 0, b = 1); other
// kinds are passed through.
struct DiskInfo {
  std::string vm;
  std::string name;
  std::string volumeName;
  uint64_t kind = 0;
  uint64_t productType = 0;
  uint64_t diskType = 0;
  uint64_t size = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  // Version 1.1: what the copy of a disk (kind 3) was asked to send, so a
  // restore can tell a full copy from the changes since a base. Absent in a
  // 1.0 stream (`copyKnown` false).
  bool copyKnown = false;
  uint64_t startExtent = 1;  // 1: the whole disk; N: extents from N on
  std::string baseChangeId;  // "": a full copy; else the changes since this id
};

// A disk's first block. `data` points into the decoder's buffer and stays
// valid until the decoder reads the next record.
struct VolHeader {
  std::string vm;
  std::string name;
  const char* data = nullptr;
  uint64_t size = 0;
};

// Ends an item. `implicit` marks an end the endpoint wrote itself because
// the item was left open (a new item, a non-item record or the close came
// first); such an end is never complete.
struct EndOfItem {
  bool complete = false;
  bool implicit = false;
  uint32_t value = 0;
};

// One entry of the file backup engine: a file (its data follows as data
// records), a folder or a symbolic link (header only). `name` is the entry's
// client-side path as the collect file listed it.
enum class FileEntryKind : uint8_t { kFile = 1, kFolder = 2, kLink = 3 };

struct FileEntryHeader {
  std::string name;
  uint64_t size = 0;  // a file's size when it was opened; 0 for folders and links
  FileEntryKind kind = FileEntryKind::kFile;
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtimeSeconds = 0;
  uint32_t mtimeNanoseconds = 0;  // below 1 000 000 000
  std::string linkTarget;         // links only
};

// A data record stored compressed (version 2): `bytes` is one frame of
// `method` that decompresses to `originalSize` bytes of the open item.
// `bytes` points into the decoder's buffer, as a data record's data does.
enum class CompressionMethod : uint8_t { kZstd = 1 };

struct CompressedData {
  CompressionMethod method = CompressionMethod::kZstd;
  uint64_t originalSize = 0;
  const char* bytes = nullptr;
  uint64_t size = 0;
};

struct DiskReadCompleted {
  std::string vm;
  std::string diskName;
  std::string changeId;
};

struct VMReadCompleted {
  std::string vm;
};

}  // namespace vsstream
