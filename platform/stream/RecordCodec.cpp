/*
 * Converts the stream's record structures to payload bytes and back. Encoders append fixed-width
 * little-endian integers and length-prefixed text through one writer; decoders chain the matching
 * reads with &&, so the first bad field stops the rest, and most then check for leftover bytes.
 * The bytes carry no field tags, so an encoder and its decoder must keep the same fields in the
 * same order. A decoder that returns false may already have filled part of its output, which
 * callers must then ignore.
 */
#include "platform/stream/RecordCodec.h"

#include <cstring>

#include "platform/stream/StreamFormat.h"

namespace vsstream {
namespace {

class BodyWriter {
 public:
  // Clearing here lets a caller reuse one string for many records without old bytes in front.
  explicit BodyWriter(std::string* out) : out_(out) { out_->clear(); }
  void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  // Signed values travel as the unsigned value of the same width, so -1 becomes four FF bytes and
  // I32 in the reader turns it back.
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  // Text is a 32-bit byte length and then the bytes, with no terminator: "vm" becomes 02 00 00 00
  // 76 6D.
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    out_->append(s);
  }
  void Raw(const char* p, size_t n) { out_->append(p, n); }

 private:
  // Encodes all eight bytes and keeps the first few. This works because little-endian order puts
  // the low bytes first: 0x0102 with two bytes gives 02 01.
  void Put(uint64_t v, int bytes) {
    unsigned char b[8];
    PutLE64(b, v);
    out_->append(reinterpret_cast<const char*>(b), static_cast<size_t>(bytes));
  }
  std::string* out_;
};

// Reads fields in order; the first field that does not fit ends the read
// and names itself in the reason.
class BodyReader {
 public:
  // Borrows the payload without copying it, so the bytes must outlive the reader. The reason
  // pointer may be null when the caller needs only the result.
  BodyReader(const unsigned char* p, size_t n, std::string* why) : p_(p), n_(n), why_(why) {}

  bool U8(uint8_t* v, const char* field) {
    if (!Need(1, field)) return false;
    *v = p_[pos_++];
    return true;
  }
  bool Bool(bool* v, const char* field) {
    uint8_t b = 0;
    if (!U8(&b, field)) return false;
    // Refusing other values keeps a single encoding for each flag and exposes fields read out of
    // step.
    if (b > 1) return Fail(std::string("flag ") + field + " is " + std::to_string(b) + ", not 0 or 1");
    *v = b != 0;
    return true;
  }
  bool U16(uint16_t* v, const char* field) {
    if (!Need(2, field)) return false;
    *v = GetLE16(p_ + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v, const char* field) {
    if (!Need(4, field)) return false;
    *v = GetLE32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t* v, const char* field) {
    if (!Need(8, field)) return false;
    *v = GetLE64(p_ + pos_);
    pos_ += 8;
    return true;
  }
  bool I32(int32_t* v, const char* field) {
    uint32_t u = 0;
    if (!U32(&u, field)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool I64(int64_t* v, const char* field) {
    uint64_t u = 0;
    if (!U64(&u, field)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  bool Str(std::string* v, const char* field) {
    uint32_t len = 0;
    if (!U32(&len, field)) return false;
    // The position never passes the end, so this subtraction cannot wrap, whereas adding a huge
    // claimed length to the position could. With 10 bytes left, a claim of 11 fails before
    // anything is copied.
    if (len > n_ - pos_) {
      return Fail(std::string("text ") + field + " claims " + std::to_string(len) + " bytes, only " +
                  std::to_string(n_ - pos_) + " left in the record");
    }
    v->assign(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    return true;
  }
  // Returns a pointer into the payload instead of a copy, valid only as long as the payload is.
  // The 64-bit length is compared before it is narrowed to size_t.
  bool Bytes(const char** data, uint64_t len, const char* field) {
    if (len > n_ - pos_) {
      return Fail(std::string(field) + " claims " + std::to_string(len) + " bytes, only " + std::to_string(n_ - pos_) +
                  " left in the record");
    }
    *data = reinterpret_cast<const char*>(p_ + pos_);
    pos_ += static_cast<size_t>(len);
    return true;
  }
  bool AtEnd() const { return pos_ == n_; }

  // Trailing bytes are tolerated when the caller allows them, as for a newer minor version that
  // appended fields; otherwise they are an error.
  bool Finish(bool allowTrailing) {
    if (pos_ == n_ || allowTrailing) return true;
    return Fail(std::to_string(n_ - pos_) + " unexpected bytes after the last field");
  }

 private:
  bool Need(size_t bytes, const char* field) {
    if (n_ - pos_ >= bytes) return true;
    return Fail(std::string("record ends inside field ") + field);
  }
  bool Fail(const std::string& text) {
    if (why_) *why_ = text;
    return false;
  }
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
  std::string* why_;
};

// Shared by the start and identity records. Any change here must be mirrored in GetIdentity, or
// both kinds stop decoding.
void PutIdentity(BodyWriter& w, const Identity& v) {
  w.U32(v.realmId);
  w.U32(v.archiveGroupId);
  w.U32(v.archiveFileId);
  w.I64(v.jobId);
  w.Str(v.jobToken);
}

bool GetIdentity(BodyReader& r, Identity* v) {
  return r.U32(&v->realmId, "realmId") && r.U32(&v->archiveGroupId, "archiveGroupId") &&
         r.U32(&v->archiveFileId, "archiveFileId") && r.I64(&v->jobId, "jobId") && r.Str(&v->jobToken, "jobToken");
}

}  // namespace

void EncodeStart(const StartInfo& v, std::string* out) {
  BodyWriter w(out);
  // The magic goes first and without a length, so a decoder can reject a foreign stream before it
  // interprets a single field.
  w.Raw(kStreamMagic, sizeof(kStreamMagic));
  w.U16(v.versionMajor);
  w.U16(v.versionMinor);
  PutIdentity(w, v.identity);
}

void EncodeIdentity(const Identity& v, std::string* out) {
  BodyWriter w(out);
  PutIdentity(w, v);
}

void EncodeEnd(const EndInfo& v, std::string* out) {
  BodyWriter w(out);
  w.Bool(v.jobSucceeded);
  w.U64(v.records);
  w.U64(v.items);
  w.U64(v.dataBytes);
  w.U64(v.holeBytes);
}

void EncodeDiskInfo(const DiskInfo& v, std::string* out) {
  BodyWriter w(out);
  w.Str(v.vm);
  w.Str(v.name);
  w.Str(v.volumeName);
  w.U64(v.kind);
  w.U64(v.productType);
  w.U64(v.diskType);
  w.U64(v.size);
  w.U64(v.a);
  w.U64(v.b);
  // These two fields must stay last: a reader recognises them only by bytes remaining after the
  // older fields. The copyKnown flag is not written, as GetDiskCopy derives it.
  w.U64(v.startExtent);
  w.Str(v.baseChangeId);
}

// Writes only the fields in front of the block. The caller supplies the block's bytes after them,
// and their count must equal size, because DecodeVolHeader takes exactly that many.
void EncodeVolHeaderFields(const std::string& vm, const std::string& name, uint64_t size, std::string* out) {
  BodyWriter w(out);
  w.Str(vm);
  w.Str(name);
  w.U64(size);
}

void EncodeFileHeader(const FileHeader& v, std::string* out) {
  BodyWriter w(out);
  w.Str(v.name);
  w.U64(v.size);
  w.I64(v.p3);
  w.Bool(v.p4);
  w.Bool(v.p5);
  w.Bool(v.p6);
  w.I32(v.p7);
  w.U32(v.p8);
  w.I32(v.p9);
  w.U64(v.p10);
  w.Bool(v.p11);
  w.Bool(v.p12);
  w.Bool(v.p13);
}

void EncodeFileEntry(const FileEntryHeader& v, std::string* out) {
  BodyWriter w(out);
  w.Str(v.name);
  w.U64(v.size);
  // The kind takes one byte. Nothing is validated on this side; DecodeFileEntry is where
  // impossible combinations are refused.
  w.U8(static_cast<uint8_t>(v.kind));
  w.U32(v.mode);
  w.U32(v.uid);
  w.U32(v.gid);
  w.I64(v.mtimeSeconds);
  w.U32(v.mtimeNanoseconds);
  w.Str(v.linkTarget);
}

void EncodeFCFileHeader(const FCFileHeader& v, std::string* out) {
  BodyWriter w(out);
  w.Str(v.name);
  w.U64(v.size);
  w.I64(v.p3);
  w.Bool(v.p4);
  w.Bool(v.p5);
  w.I32(v.p6);
  w.U32(v.p7);
  w.I32(v.p8);
  w.U64(v.p9);
  w.Bool(v.p10);
  w.Bool(v.p11);
  // No count is written before the attributes; the decoder reads exactly ten.
  for (uint64_t a : v.attributes) w.U64(a);
}

void EncodeHole(uint64_t size, std::string* out) {
  BodyWriter w(out);
  w.U64(size);
}

// Writes into a plain array instead of a string, so the caller must provide nine bytes: one for
// the method and eight for the size. The compressed frame follows them.
void EncodeCompressedDataFields(CompressionMethod method, uint64_t originalSize, unsigned char* out) {
  out[0] = static_cast<unsigned char>(method);
  PutLE64(out + 1, originalSize);
}

void EncodeEndOfItem(const EndOfItem& v, std::string* out) {
  BodyWriter w(out);
  w.Bool(v.complete);
  w.Bool(v.implicit);
  w.U32(v.value);
}

void EncodeDiskReadCompleted(const DiskReadCompleted& v, std::string* out) {
  BodyWriter w(out);
  w.Str(v.vm);
  w.Str(v.diskName);
  w.Str(v.changeId);
}

void EncodeVMReadCompleted(const VMReadCompleted& v, std::string* out) {
  BodyWriter w(out);
  w.Str(v.vm);
}

bool DecodeStart(const unsigned char* p, size_t n, StartInfo* v, std::string* why) {
  // The length test comes first so that memcmp never reads past a short payload.
  if (n < sizeof(kStreamMagic) || std::memcmp(p, kStreamMagic, sizeof(kStreamMagic)) != 0) {
    if (why) *why = "the start record does not begin with the stream magic \"VSSTREAM\"";
    return false;
  }
  BodyReader r(p + sizeof(kStreamMagic), n - sizeof(kStreamMagic), why);
  if (!r.U16(&v->versionMajor, "versionMajor") || !r.U16(&v->versionMinor, "versionMinor")) return false;
  // Only the major version decides whether the stream can be read; a higher minor is accepted and
  // handled by the trailing-bytes rule below.
  if (v->versionMajor != kVersionMajor && v->versionMajor != kCompressedVersionMajor) {
    if (why) {
      *why = "stream version " + std::to_string(v->versionMajor) + "." + std::to_string(v->versionMinor) +
             " is not supported (this decoder reads " + std::to_string(kVersionMajor) + ".x and " +
             std::to_string(kCompressedVersionMajor) + ".x)";
    }
    return false;
  }
  // A newer minor version may have appended fields after the identity, so leftovers are skipped
  // then. For a known minor they are refused.
  return GetIdentity(r, &v->identity) && r.Finish(v->versionMinor > kVersionMinor);
}

bool DecodeIdentity(const unsigned char* p, size_t n, bool allowTrailing, Identity* v, std::string* why) {
  BodyReader r(p, n, why);
  return GetIdentity(r, v) && r.Finish(allowTrailing);
}

bool DecodeEnd(const unsigned char* p, size_t n, bool allowTrailing, EndInfo* v, std::string* why) {
  BodyReader r(p, n, why);
  return r.Bool(&v->jobSucceeded, "jobSucceeded") && r.U64(&v->records, "records") && r.U64(&v->items, "items") &&
         r.U64(&v->dataBytes, "dataBytes") && r.U64(&v->holeBytes, "holeBytes") && r.Finish(allowTrailing);
}

// The fields version 1.1 appended: present when bytes follow the 1.0 ones.
bool GetDiskCopy(BodyReader& r, DiskInfo* v) {
  // Must run right after the older fields. A payload that ends here is a valid 1.0 record and
  // leaves both fields untouched, but once even one more byte follows, both have to be complete.
  v->copyKnown = !r.AtEnd();
  if (!v->copyKnown) return true;
  return r.U64(&v->startExtent, "startExtent") && r.Str(&v->baseChangeId, "baseChangeId");
}

bool DecodeDiskInfo(const unsigned char* p, size_t n, bool allowTrailing, DiskInfo* v, std::string* why) {
  BodyReader r(p, n, why);
  return r.Str(&v->vm, "vm") && r.Str(&v->name, "name") && r.Str(&v->volumeName, "volumeName") &&
         r.U64(&v->kind, "kind") && r.U64(&v->productType, "productType") && r.U64(&v->diskType, "diskType") &&
         r.U64(&v->size, "size") && r.U64(&v->a, "a") && r.U64(&v->b, "b") && GetDiskCopy(r, v) &&
         r.Finish(allowTrailing);
}

bool DecodeVolHeader(const unsigned char* p, size_t n, bool allowTrailing, VolHeader* v, std::string* why) {
  // The order matters: the size has to be decoded before Bytes uses it as the block's length. The
  // resulting data pointer refers to the caller's payload.
  BodyReader r(p, n, why);
  return r.Str(&v->vm, "vm") && r.Str(&v->name, "name") && r.U64(&v->size, "size") &&
         r.Bytes(&v->data, v->size, "the block") && r.Finish(allowTrailing);
}

bool DecodeFileHeader(const unsigned char* p, size_t n, bool allowTrailing, FileHeader* v, std::string* why) {
  BodyReader r(p, n, why);
  return r.Str(&v->name, "name") && r.U64(&v->size, "size") && r.I64(&v->p3, "p3") && r.Bool(&v->p4, "p4") &&
         r.Bool(&v->p5, "p5") && r.Bool(&v->p6, "p6") && r.I32(&v->p7, "p7") && r.U32(&v->p8, "p8") &&
         r.I32(&v->p9, "p9") && r.U64(&v->p10, "p10") && r.Bool(&v->p11, "p11") && r.Bool(&v->p12, "p12") &&
         r.Bool(&v->p13, "p13") && r.Finish(allowTrailing);
}

bool DecodeFileEntry(const unsigned char* p, size_t n, bool allowTrailing, FileEntryHeader* v, std::string* why) {
  BodyReader r(p, n, why);
  // Held as a raw byte until its range is checked, so that no unknown number is stored as a
  // FileEntryKind.
  uint8_t kind = 0;
  if (!(r.Str(&v->name, "name") && r.U64(&v->size, "size") && r.U8(&kind, "kind") && r.U32(&v->mode, "mode") &&
        r.U32(&v->uid, "uid") && r.U32(&v->gid, "gid") && r.I64(&v->mtimeSeconds, "mtimeSeconds") &&
        r.U32(&v->mtimeNanoseconds, "mtimeNanoseconds") && r.Str(&v->linkTarget, "linkTarget") &&
        r.Finish(allowTrailing))) {
    return false;
  }
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (kind < 1 || kind > 3) return fail("kind " + std::to_string(kind) + " is not 1, 2 or 3");
  v->kind = static_cast<FileEntryKind>(kind);
  // Leaves room for the permission, setuid, setgid and sticky bits only. A full st_mode such as
  // 0100644 (33188) is refused for its file type bits.
  if (v->mode > 07777) return fail("mode " + std::to_string(v->mode) + " has bits above 07777");
  if (v->mtimeNanoseconds >= 1000000000u) return fail("mtimeNanoseconds is a second or more");
  if (v->kind != FileEntryKind::kFile && v->size != 0) return fail("a folder or link with a size");
  // Both sides are booleans, so equality catches two mistakes at once: a link with an empty target
  // (true, true) and a non-link with a target (false, false).
  if ((v->kind == FileEntryKind::kLink) == v->linkTarget.empty()) {
    return fail(v->kind == FileEntryKind::kLink ? "a link without a target" : "a link target on a non-link");
  }
  return true;
}

bool DecodeFCFileHeader(const unsigned char* p, size_t n, bool allowTrailing, FCFileHeader* v, std::string* why) {
  BodyReader r(p, n, why);
  if (!(r.Str(&v->name, "name") && r.U64(&v->size, "size") && r.I64(&v->p3, "p3") && r.Bool(&v->p4, "p4") &&
        r.Bool(&v->p5, "p5") && r.I32(&v->p6, "p6") && r.U32(&v->p7, "p7") && r.I32(&v->p8, "p8") &&
        r.U64(&v->p9, "p9") && r.Bool(&v->p10, "p10") && r.Bool(&v->p11, "p11"))) {
    return false;
  }
  // The names serve only the error text, so a short record reports which attribute it ended in.
  static const char* const kNames[10] = {"p12", "p13", "p14", "p15", "p16", "p17", "p18", "p19", "p20", "p21"};
  for (int i = 0; i < 10; ++i) {
    if (!r.U64(&v->attributes[i], kNames[i])) return false;
  }
  return r.Finish(allowTrailing);
}

bool DecodeHole(const unsigned char* p, size_t n, bool allowTrailing, uint64_t* size, std::string* why) {
  BodyReader r(p, n, why);
  return r.U64(size, "size") && r.Finish(allowTrailing);
}

// Takes no allowTrailing because everything after the two fields is the frame itself. The original
// size is limited here, before the inflater uses it as the bound for its buffer.
bool DecodeCompressedData(const unsigned char* p, size_t n, CompressedData* v, std::string* why) {
  BodyReader r(p, n, why);
  uint8_t method = 0;
  if (!r.U8(&method, "method") || !r.U64(&v->originalSize, "originalSize")) return false;
  std::string text;
  if (method != static_cast<uint8_t>(CompressionMethod::kZstd)) {
    text = "compression method " + std::to_string(method) + " is unknown (1 = zstd)";
  } else if (v->originalSize == 0 || v->originalSize > kMaxPayload) {
    text = "original size " + std::to_string(v->originalSize) + " is not within 1 to " + std::to_string(kMaxPayload);
  } else if (n == kCompressedDataFieldsSize) {
    text = "no compressed bytes";
  }
  if (!text.empty()) {
    if (why) *why = text;
    return false;
  }
  v->method = static_cast<CompressionMethod>(method);
  // The frame is not copied, so the payload must stay in place until it has been inflated.
  v->bytes = reinterpret_cast<const char*>(p + kCompressedDataFieldsSize);
  v->size = n - kCompressedDataFieldsSize;
  return true;
}

bool DecodeEndOfItem(const unsigned char* p, size_t n, bool allowTrailing, EndOfItem* v, std::string* why) {
  BodyReader r(p, n, why);
  if (!(r.Bool(&v->complete, "complete") && r.Bool(&v->implicit, "implicit") && r.U32(&v->value, "value") &&
        r.Finish(allowTrailing))) {
    return false;
  }
  // Of the four flag combinations only this one is refused; an end that is neither complete nor
  // implicit is valid.
  if (v->complete && v->implicit) {
    if (why) *why = "an implicit end-of-file cannot be complete";
    return false;
  }
  return true;
}

bool DecodeDiskReadCompleted(const unsigned char* p, size_t n, bool allowTrailing, DiskReadCompleted* v,
                             std::string* why) {
  BodyReader r(p, n, why);
  return r.Str(&v->vm, "vm") && r.Str(&v->diskName, "diskName") && r.Str(&v->changeId, "changeId") &&
         r.Finish(allowTrailing);
}

bool DecodeVMReadCompleted(const unsigned char* p, size_t n, bool allowTrailing, VMReadCompleted* v, std::string* why) {
  BodyReader r(p, n, why);
  return r.Str(&v->vm, "vm") && r.Finish(allowTrailing);
}

// Peeks at the leading fields that plain and file collection headers have in common. It leaves the
// rest unread and so never calls Finish; success does not mean the whole record is valid. A file
// entry does not fit, since its kind follows the size.
bool DecodeItemNameSizeFlag(const unsigned char* p, size_t n, std::string* name, uint64_t* size, bool* p4,
                            int64_t* p3) {
  BodyReader r(p, n, nullptr);
  int64_t third = 0;
  bool ok = r.Str(name, "name") && r.U64(size, "size") && r.I64(&third, "p3") && r.Bool(p4, "p4");
  // The third field has to be read to reach p4 even when the caller does not want it, hence the
  // local copy and the optional pointer.
  if (ok && p3) *p3 = third;
  return ok;
}

}  // namespace vsstream
