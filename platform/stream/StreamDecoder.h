// Reads an archive stream (docs/stream-format.md) back, from a file or a
// pipe, at two levels:
//
//   RecordReader  one checked record at a time (Next), with its typed fields;
//   ItemDecoder   the items (header, data and holes, end of file) and the
//                 records between them, handed to an ItemVisitor.
//
// Every fault ends the read with a text that names the byte offset of the
// record at fault, e.g. "offset 1234: checksum mismatch in data record":
// a bad frame or checksum, an unknown record type, a malformed payload, a
// stream cut anywhere (inside a record or before the end record), totals in
// the end record that do not match what was read, bytes after the end
// record, and (ItemDecoder) records out of item order. A stream whose end
// record says the job failed is complete and valid; EndInfo tells.
//
// Data payloads are not copied out of the reader's buffer: Record::data and
// VolHeader::data point into it and stay valid until the next Next call.
// A compressed data record (a 2.x stream) is checked as stored by the
// reader and handed to the visitor decompressed by the ItemDecoder, in
// pieces of at most kInflatePieceBytes whatever the record claims; its
// damage is an error naming the item and the record's offset.
// Nothing throws; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream/DataCompression.h"
#include "platform/stream/Records.h"
#include "platform/stream/StreamFormat.h"

namespace vsstream {

// One record. Only the fields of its type are filled; the object is reused
// by every Next call.
struct Record {
  RecordType type = RecordType::kStart;
  uint64_t offset = 0;       // stream offset of the record's frame header
  uint64_t payloadSize = 0;  // bytes after the frame header

  StartInfo start;
  Identity identity;  // kIdentity
  EndInfo end;
  DiskInfo diskInfo;
  VolHeader volHeader;
  FileHeader fileHeader;
  FCFileHeader fcFileHeader;
  FileEntryHeader fileEntry;
  const char* data = nullptr;  // kData
  uint64_t dataSize = 0;
  CompressedData compressed;  // kCompressedData (ItemDecoder decompresses it)
  uint64_t holeSize = 0;      // kHole
  EndOfItem endOfItem;
  DiskReadCompleted diskReadCompleted;
  VMReadCompleted vmReadCompleted;
};

class RecordReader {
 public:
  // Reads from `fd`, which stays the caller's.
  explicit RecordReader(int fd);
  // Opens a file (or fifo) by path; null with the reason in *error.
  static std::unique_ptr<RecordReader> Open(const std::string& path, std::string* error);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The next record; false after the end record (Done) or on a fault (Failed).
  bool Next(Record* record);

  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }
  // Bytes of the stream read and checked so far.
  uint64_t Offset() const { return consumed_; }
  const StartInfo& Start() const { return start_; }
  // The identity in force: the start record's, or the last identity record's.
  const Identity& CurrentIdentity() const { return identity_; }

 private:
  bool Fill(size_t n, size_t* have);
  bool Fail(uint64_t offset, const std::string& text);
  bool DecodePayload(uint16_t type, const unsigned char* p, size_t n, Record* r);

  int fd_;
  bool ownsFd_ = false;
  std::unique_ptr<unsigned char[]> buf_;
  size_t capacity_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  uint64_t consumed_ = 0;

  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
  StartInfo start_;
  Identity identity_;
  uint64_t records_ = 0;
  uint64_t items_ = 0;
  uint64_t dataBytes_ = 0;
  uint64_t holeBytes_ = 0;
};

// An item as the decoder sees it while its records go by.
struct Item {
  uint64_t streamOffset = 0;  // of its header record
  bool fileCollection = false;
  bool fileEntry = false;  // an entry of the file backup engine
  FileHeader header;       // when neither
  FCFileHeader fcHeader;   // when fileCollection
  FileEntryHeader entry;   // when fileEntry
  uint64_t position = 0;   // data and hole bytes so far: where the next piece goes
  uint64_t dataBytes = 0;
  uint64_t storedDataBytes = 0;  // what the stream stores of the data: less when compressed
  uint64_t holeBytes = 0;

  const std::string& Name() const { return fileEntry ? entry.name : fileCollection ? fcHeader.name : header.name; }
  uint64_t Size() const { return fileEntry ? entry.size : fileCollection ? fcHeader.size : header.size; }
};

// Callbacks of ItemDecoder, in stream order. Returning false stops the
// decode; StopReason() then gives the text for the decoder's error.
class ItemVisitor {
 public:
  virtual ~ItemVisitor();
  virtual bool OnStart(const StartInfo& start);
  virtual bool OnIdentity(const Identity& identity);
  virtual bool OnDiskInfo(const DiskInfo& disk);
  virtual bool OnVolHeader(const VolHeader& header);
  virtual bool OnItemBegin(const Item& item);
  // `offset` is the piece's place within the item.
  virtual bool OnItemData(const Item& item, uint64_t offset, const char* data, size_t size);
  virtual bool OnItemHole(const Item& item, uint64_t offset, uint64_t size);
  virtual bool OnItemEnd(const Item& item, const EndOfItem& end);
  virtual bool OnDiskReadCompleted(const DiskReadCompleted& notice);
  virtual bool OnVMReadCompleted(const VMReadCompleted& notice);
  virtual bool OnEnd(const EndInfo& end);
  virtual std::string StopReason() const;
};

class ItemDecoder {
 public:
  explicit ItemDecoder(RecordReader* reader) : reader_(reader) {}
  // Reads the whole stream; true when it is complete and valid and the
  // visitor never stopped it. A null visitor only checks the stream.
  bool Run(ItemVisitor* visitor);
  const std::string& Error() const { return error_; }

 private:
  bool Fail(uint64_t offset, const std::string& text);
  RecordReader* reader_;
  DataInflater inflater_;
  std::string error_;
};

// Opens `path` and runs an ItemDecoder over it.
bool DecodeFile(const std::string& path, ItemVisitor* visitor, std::string* error);

}  // namespace vsstream
