/*
 * Turns the records of a RecordReader into calls on an ItemVisitor. ItemDecoder::Run pulls one
 * record at a time, checks that it may stand where it does, and gives each piece of an item its
 * position, inflating compressed records on the way. A visitor stops the run by returning false,
 * which Run reports as a failure with the visitor's StopReason. DecodeFile joins a reader, a
 * decoder and a visitor for one path.
 */
#include <cstdint>

#include "platform/stream/StreamDecoder.h"

namespace vsstream {

// The defaults accept everything, so a visitor overrides just the events it needs, and an override
// returns true to go on.
ItemVisitor::~ItemVisitor() = default;
bool ItemVisitor::OnStart(const StartInfo&) { return true; }
bool ItemVisitor::OnIdentity(const Identity&) { return true; }
bool ItemVisitor::OnDiskInfo(const DiskInfo&) { return true; }
bool ItemVisitor::OnVolHeader(const VolHeader&) { return true; }
bool ItemVisitor::OnItemBegin(const Item&) { return true; }
bool ItemVisitor::OnItemData(const Item&, uint64_t, const char*, size_t) { return true; }
bool ItemVisitor::OnItemHole(const Item&, uint64_t, uint64_t) { return true; }
bool ItemVisitor::OnItemEnd(const Item&, const EndOfItem&) { return true; }
bool ItemVisitor::OnDiskReadCompleted(const DiskReadCompleted&) { return true; }
bool ItemVisitor::OnVMReadCompleted(const VMReadCompleted&) { return true; }
bool ItemVisitor::OnEnd(const EndInfo&) { return true; }
std::string ItemVisitor::StopReason() const { return "stopped by the caller"; }

namespace {

// An item's pieces are placed at the sum of the pieces before them; a sum
// that wraps would put later pieces back at the item's start.
std::string PastLimit(const Item& item) {
  return "item \"" + item.Name() + "\" holds more than 2^64 bytes of data and holes";
}

}  // namespace

bool ItemDecoder::Fail(uint64_t offset, const std::string& text) {
  error_ = "offset " + std::to_string(offset) + ": " + text;
  return false;
}

// Returns true only once the reader has accepted the end record and found nothing behind it. A
// null visitor makes the run a pure check, which still inflates compressed data. Calls already
// made are not undone by a later failure, so a visitor's results are provisional until this
// returns true.
bool ItemDecoder::Run(ItemVisitor* visitor) {
  ItemVisitor checkOnly;
  ItemVisitor& v = visitor ? *visitor : checkOnly;
  error_.clear();
  Record r;
  Item item;
  bool inItem = false;
  while (reader_->Next(&r)) {
    const uint16_t type = TypeCode(r.type);
    const char* name = TypeName(type);
    // An identity record may stand between the pieces of an item and leaves it open.
    if (inItem && !IsItemBodyType(type) && r.type != RecordType::kIdentity) {
      return Fail(r.offset,
                  std::string(name) + " record inside item \"" + item.Name() + "\", which has no end-of-file record");
    }
    if (!inItem && IsItemBodyType(type)) return Fail(r.offset, std::string(name) + " record outside an item");

    bool go = true;
    switch (r.type) {
      case RecordType::kStart:
        go = v.OnStart(r.start);
        break;
      case RecordType::kIdentity:
        go = v.OnIdentity(r.identity);
        break;
      case RecordType::kEnd:
        go = v.OnEnd(r.end);
        break;
      case RecordType::kDiskInfo:
        go = v.OnDiskInfo(r.diskInfo);
        break;
      case RecordType::kVolHeader:
        go = v.OnVolHeader(r.volHeader);
        break;
      case RecordType::kDiskReadCompleted:
        go = v.OnDiskReadCompleted(r.diskReadCompleted);
        break;
      case RecordType::kVMReadCompleted:
        go = v.OnVMReadCompleted(r.vmReadCompleted);
        break;
      case RecordType::kFileHeader:
      case RecordType::kFCFileHeader:
      case RecordType::kFileEntry:
        // A fresh Item starts the position and byte counts anew, so nothing carries over from the
        // item before.
        item = Item();
        item.streamOffset = r.offset;
        item.fileCollection = r.type == RecordType::kFCFileHeader;
        item.fileEntry = r.type == RecordType::kFileEntry;
        if (item.fileEntry) {
          item.entry = r.fileEntry;
        } else if (item.fileCollection) {
          item.fcHeader = r.fcFileHeader;
        } else {
          item.header = r.fileHeader;
        }
        inItem = true;
        go = v.OnItemBegin(item);
        break;
      case RecordType::kData: {
        // Compared by subtraction because the sum itself could wrap: at position UINT64_MAX - 5 a
        // size of 5 passes and 6 is refused.
        if (r.dataSize > UINT64_MAX - item.position) return Fail(r.offset, PastLimit(item));
        item.storedDataBytes += r.payloadSize;
        // During the call item.position is still the start of this piece, while storedDataBytes
        // already includes the record. After 100 data bytes and a hole of 50, the next piece is
        // placed at 150.
        go = v.OnItemData(item, item.position, r.data, static_cast<size_t>(r.dataSize));
        item.position += r.dataSize;
        item.dataBytes += r.dataSize;
        break;
      }
      case RecordType::kCompressedData: {
        // Handed on in bounded pieces: what a record claims to hold never
        // sets what it costs to read.
        if (r.compressed.originalSize > UINT64_MAX - item.position) return Fail(r.offset, PastLimit(item));
        std::string why;
        if (!inflater_.Begin(r.compressed, &why)) {
          return Fail(r.offset, "compressed data record of item \"" + item.Name() + "\": " + why);
        }
        item.storedDataBytes += r.payloadSize;
        // The position advances by the bytes actually produced, so the pieces lie back to back.
        // When the visitor returns false the rest of the record is left uninflated and the check
        // after the switch ends the run.
        while (go && !inflater_.Done()) {
          const char* piece = nullptr;
          size_t size = 0;
          if (!inflater_.Next(&piece, &size, &why)) {
            return Fail(r.offset, "compressed data record of item \"" + item.Name() + "\": " + why);
          }
          // A step without output is not passed to the visitor; the loop simply asks again.
          if (size == 0) continue;
          go = v.OnItemData(item, item.position, piece, size);
          item.position += size;
          item.dataBytes += size;
        }
        break;
      }
      case RecordType::kHole:
        if (r.holeSize > UINT64_MAX - item.position) return Fail(r.offset, PastLimit(item));
        go = v.OnItemHole(item, item.position, r.holeSize);
        item.position += r.holeSize;
        item.holeBytes += r.holeSize;
        break;
      case RecordType::kEndOfItem:
        inItem = false;
        // The item still holds its final totals here; they are replaced when the next header
        // arrives.
        go = v.OnItemEnd(item, r.endOfItem);
        break;
    }
    if (!go) return Fail(r.offset, v.StopReason());
  }
  // Next returns false both at the checked end and on an error, and only Failed tells the two
  // apart.
  if (reader_->Failed()) {
    error_ = reader_->Error();
    return false;
  }
  return true;
}

// `error` may be null; otherwise it receives either the open error or the decoder's text. The
// reader is declared before the decoder, which holds a bare pointer to it, and so is destroyed
// after it.
bool DecodeFile(const std::string& path, ItemVisitor* visitor, std::string* error) {
  std::unique_ptr<RecordReader> reader = RecordReader::Open(path, error);
  if (!reader) return false;
  ItemDecoder decoder(reader.get());
  if (decoder.Run(visitor)) return true;
  if (error) *error = decoder.Error();
  return false;
}

}  // namespace vsstream
