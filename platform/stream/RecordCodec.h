// Encoding and decoding of record payloads (the part after the frame
// header). Encoders replace the contents of `out`. Decoders read exactly one
// payload and fail with a text naming the field that did not fit; bytes
// after the last field are accepted only when `allowTrailing` is set (a
// stream of a newer minor version may append fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/stream/Records.h"

namespace vsstream {

void EncodeStart(const StartInfo& v, std::string* out);
void EncodeIdentity(const Identity& v, std::string* out);
void EncodeEnd(const EndInfo& v, std::string* out);
void EncodeDiskInfo(const DiskInfo& v, std::string* out);
// The fields before the block; the block itself follows them in the payload
// and is handed to the endpoint separately, uncopied.
void EncodeVolHeaderFields(const std::string& vm, const std::string& name, uint64_t size, std::string* out);
void EncodeFileHeader(const FileHeader& v, std::string* out);
void EncodeFCFileHeader(const FCFileHeader& v, std::string* out);
void EncodeFileEntry(const FileEntryHeader& v, std::string* out);
void EncodeHole(uint64_t size, std::string* out);
void EncodeEndOfItem(const EndOfItem& v, std::string* out);
// The fields before the compressed bytes (method, original size).
constexpr size_t kCompressedDataFieldsSize = 9;
void EncodeCompressedDataFields(CompressionMethod method, uint64_t originalSize, unsigned char* out);
void EncodeDiskReadCompleted(const DiskReadCompleted& v, std::string* out);
void EncodeVMReadCompleted(const VMReadCompleted& v, std::string* out);

[[nodiscard]] bool DecodeStart(const unsigned char* p, size_t n, StartInfo* v, std::string* why);
bool DecodeIdentity(const unsigned char* p, size_t n, bool allowTrailing, Identity* v, std::string* why);
[[nodiscard]] bool DecodeEnd(const unsigned char* p, size_t n, bool allowTrailing, EndInfo* v, std::string* why);
bool DecodeDiskInfo(const unsigned char* p, size_t n, bool allowTrailing, DiskInfo* v, std::string* why);
[[nodiscard]] bool DecodeVolHeader(const unsigned char* p, size_t n, bool allowTrailing, VolHeader* v,
                                   std::string* why);
[[nodiscard]] bool DecodeFileHeader(const unsigned char* p, size_t n, bool allowTrailing, FileHeader* v,
                                    std::string* why);
[[nodiscard]] bool DecodeFCFileHeader(const unsigned char* p, size_t n, bool allowTrailing, FCFileHeader* v,
                                      std::string* why);
// Also refuses an unknown kind, permission bits above 07777, nanoseconds of
// a second or more, and a size or link target on the wrong kind.
[[nodiscard]] bool DecodeFileEntry(const unsigned char* p, size_t n, bool allowTrailing, FileEntryHeader* v,
                                   std::string* why);
[[nodiscard]] bool DecodeHole(const unsigned char* p, size_t n, bool allowTrailing, uint64_t* size, std::string* why);
[[nodiscard]] bool DecodeEndOfItem(const unsigned char* p, size_t n, bool allowTrailing, EndOfItem* v,
                                   std::string* why);
// Also refuses an unknown method, an original size of 0 or above the limit
// of a data record's payload, and a record without compressed bytes.
[[nodiscard]] bool DecodeCompressedData(const unsigned char* p, size_t n, CompressedData* v, std::string* why);
bool DecodeDiskReadCompleted(const unsigned char* p, size_t n, bool allowTrailing, DiskReadCompleted* v,
                             std::string* why);
[[nodiscard]] bool DecodeVMReadCompleted(const unsigned char* p, size_t n, bool allowTrailing, VMReadCompleted* v,
                                         std::string* why);

// Name, size and the p4 flag, the first fields both item header forms share
// (a file header sets p4 for a VM header and a disk container).
[[nodiscard]] bool DecodeItemNameSizeFlag(const unsigned char* p, size_t n, std::string* name, uint64_t* size, bool* p4,
                                          int64_t* p3 = nullptr);

}  // namespace vsstream
