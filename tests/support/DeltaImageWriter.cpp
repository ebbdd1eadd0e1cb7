/*
 * Builds small virtual disk images in memory, byte by byte, and writes each to disk in one go. The
 * three extent writers share a pattern: derive the number of grain tables from the capacity, lay
 * out header, directory, tables and grains in 512-byte sectors, then store positions through the
 * little-endian Put helpers. Tables are made only for grains that are passed in; other directory
 * entries stay zero. The stream-optimized writer instead appends as it goes and puts its tables
 * and directory after the grains. Descriptor text is built here too, and CidOf reads the CID back
 * from such text.
 */
#include "DeltaImageWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <regex>

namespace testsupport {
namespace {

// Stores little-endian whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The string
// grows with zeros when needed, so writing at s->size() appends; the table and directory loops
// rely on that.
void Put32(std::string* s, uint64_t at, uint32_t v) {
  if (s->size() < at + 4) s->resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string* s, uint64_t at, uint64_t v) {
  Put32(s, at, static_cast<uint32_t>(v));
  Put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}
// Overwrites in place: the replaced range is as long as the new bytes, so nothing behind it
// shifts.
void PutBytes(std::string* s, uint64_t at, const std::string& bytes) {
  if (s->size() < at + bytes.size()) s->resize(at + bytes.size(), '\0');
  s->replace(at, bytes.size(), bytes);
}
// Rounds up: 512 bytes give 1 sector, 513 give 2, and 0 gives 0.
uint64_t Sectors(uint64_t bytes) { return (bytes + 511) / 512; }
void PadToSector(std::string* s) { s->resize(Sectors(s->size()) * 512, '\0'); }

void WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
}

}  // namespace

void WriteCowdExtent(const std::string& path, uint64_t capacity, uint64_t grainSectors,
                     const std::vector<TestGrain>& grains) {
  const uint64_t tableEntries = 4096;
  // Rounds up to whole tables. With grains of 1 sector a table covers 4096 sectors, so a capacity
  // of 10000 needs (10000 + 4095) / 4096 = 3 tables.
  const uint64_t tables = (capacity + tableEntries * grainSectors - 1) / (tableEntries * grainSectors);
  std::string f(2048, '\0');  // the header takes four sectors
  PutBytes(&f, 0, "COWD");
  Put32(&f, 4, 1);  // version
  Put32(&f, 8, 3);  // flags
  Put32(&f, 12, static_cast<uint32_t>(capacity));
  Put32(&f, 16, static_cast<uint32_t>(grainSectors));
  Put32(&f, 20, 4);  // grain directory sector
  Put32(&f, 24, static_cast<uint32_t>(tables));
  const uint64_t gdSector = 4;
  uint64_t next = gdSector + Sectors(tables * 4);
  std::map<uint64_t, uint64_t> tableSector;
  // First pass: places the tables, in order of first use, so that all of them lie before the first
  // grain. A table takes 4096 * 4 / 512 = 32 sectors, and its directory entry is a sector number.
  for (const TestGrain& g : grains) {
    const uint64_t t = g.index / tableEntries;
    if (!tableSector.count(t)) {
      tableSector[t] = next;
      Put32(&f, (gdSector * 512) + t * 4, static_cast<uint32_t>(next));
      next += Sectors(tableEntries * 4);
    }
  }
  // Extends the file over directory and tables even when there are no grains; entries not set
  // later read as zero.
  f.resize(next * 512, '\0');
  for (const TestGrain& g : grains) {
    EXPECT_EQ(TestGrain::kData, g.kind) << "COWD has data grains only";
    EXPECT_EQ(grainSectors * 512, g.data.size());
    // Grain 4097 goes to table 1, entry 1, which is 4 bytes into that table. The entry is the
    // sector where the data starts; if an index is repeated, the later grain wins.
    Put32(&f, tableSector[g.index / tableEntries] * 512 + (g.index % tableEntries) * 4, static_cast<uint32_t>(next));
    PutBytes(&f, next * 512, g.data);
    next += grainSectors;
  }
  // Known only now that all the grains have been placed.
  Put32(&f, 28, static_cast<uint32_t>(next));  // first free sector
  WriteWhole(path, f);
}

void WriteSeSparseExtent(const std::string& path, uint64_t capacity, const std::vector<TestGrain>& grains) {
  // A table of 64 sectors holds 64 * 512 / 8 = 4096 entries of 8 bytes, so it covers 32768
  // sectors.
  const uint64_t grainSectors = 8, tableSectors = 64, tableEntries = tableSectors * 512 / 8;
  const uint64_t tables = (capacity + tableEntries * grainSectors - 1) / (tableEntries * grainSectors);
  const uint64_t gdSector = 8, gdSectors = std::max<uint64_t>(1, Sectors(tables * 8));
  const uint64_t tablesSector = gdSector + gdSectors;
  std::map<uint64_t, uint64_t> tableNumber;
  // Numbers the tables in order of first use; emplace leaves a table that already has a number
  // alone. Grains 5000, 10 and 5001 give table 1 the number 0 and table 0 the number 1.
  for (const TestGrain& g : grains) tableNumber.emplace(g.index / tableEntries, tableNumber.size());
  // Room for one table is kept even without grains. With a one-sector directory the tables start
  // at sector 9, and a single table puts the grains at sector 73.
  const uint64_t grainsSector = tablesSector + std::max<size_t>(1, tableNumber.size()) * tableSectors;
  std::string f(grainsSector * 512, '\0');
  Put64(&f, 0, 0xcafebabe);
  Put64(&f, 8, 0x200000001);
  Put64(&f, 16, capacity);
  Put64(&f, 24, grainSectors);
  Put64(&f, 32, tableSectors);
  Put64(&f, 80, 1);  // volatile header: sector 1, one sector
  Put64(&f, 88, 1);
  Put64(&f, 128, gdSector);
  Put64(&f, 136, gdSectors);
  Put64(&f, 144, tablesSector);
  Put64(&f, 152, tableNumber.size() * tableSectors);
  Put64(&f, 192, grainsSector);
  Put64(&f, 512, 0xcafecafe);
  // The low bits hold the table's number, not its sector; the sector is tablesSector + number *
  // 64, as used for entryAt below.
  for (const auto& t : tableNumber) Put64(&f, gdSector * 512 + t.first * 8, 0x1000000000000000ull | t.second);
  // Counts data grains only, because zero and unmapped grains are expressed by their entry alone
  // and take no space.
  uint64_t number = 0;
  for (const TestGrain& g : grains) {
    const uint64_t entryAt =
        (tablesSector + tableNumber[g.index / tableEntries] * tableSectors) * 512 + (g.index % tableEntries) * 8;
    uint64_t entry = 0;
    if (g.kind == TestGrain::kZero) {
      entry = 0x2000000000000000ull;
    } else if (g.kind == TestGrain::kUnmapped) {
      entry = 0x1000000000000000ull;
    } else {
      EXPECT_EQ(grainSectors * 512, g.data.size());
      // The grain's number: its 12 low bits in bits 48 to 59, the rest below.
      entry = 0x3000000000000000ull | (number & 0xfff) << 48 | number >> 12;
      // The number also fixes the place of the data. Number 4097 (0x1001) gives the entry
      // 0x3001000000000001: low bits 0x001 at bit 48, and 4097 >> 12 = 1 at the bottom.
      PutBytes(&f, (grainsSector + number * grainSectors) * 512, g.data);
      ++number;
    }
    Put64(&f, entryAt, entry);
  }
  Put64(&f, 200, number * grainSectors);
  WriteWhole(path, f);
}

std::vector<uint64_t> WriteStreamOptimized(const std::string& path, uint64_t capacity,
                                           const std::vector<TestGrain>& grains) {
  // Offsets of the grain markers in bytes, in the order of `grains`, so that a caller can find and
  // alter a particular grain.
  std::vector<uint64_t> markers;
  const uint64_t grainSectors = 128, tableEntries = 512;
  // A table covers 512 * 128 = 65536 sectors, so a capacity of 100000 needs 2 tables.
  const uint64_t tables = (capacity + tableEntries * grainSectors - 1) / (tableEntries * grainSectors);
  // The file name without its directory; with no slash, npos + 1 wraps to 0 and the whole path is
  // taken.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string descriptor =
      SparseDescriptor("streamOptimized", "5e5e5e5e", "ffffffff", "", capacity, "SPARSE", name);
  std::string header(512, '\0');
  PutBytes(&header, 0, "KDMV");
  Put32(&header, 4, 3);
  Put32(&header, 8, 1 | 1u << 16 | 1u << 17);  // line-end test, compressed grains, markers
  Put64(&header, 12, capacity);
  Put64(&header, 20, grainSectors);
  Put64(&header, 28, 1);
  Put64(&header, 36, Sectors(descriptor.size()));
  Put32(&header, 44, static_cast<uint32_t>(tableEntries));
  Put64(&header, 56, UINT64_MAX);  // grain directory at the end
  Put64(&header, 64, 1 + Sectors(descriptor.size()));
  PutBytes(&header, 73, std::string("\n \r\n", 4));
  header[77] = 1;  // deflate
  std::string f = header;
  PutBytes(&f, 512, descriptor);
  // From here on f is a whole number of sectors before each append, which is what makes f.size() /
  // 512 an exact position.
  PadToSector(&f);
  std::map<uint64_t, std::vector<uint32_t>> tableEntriesOf;
  for (const TestGrain& g : grains) {
    EXPECT_EQ(TestGrain::kData, g.kind);
    // In: the room available, which compressBound makes large enough for any input of this size.
    // Out: the actual compressed length, to which the buffer is then cut.
    uLongf stored = compressBound(g.data.size());
    std::string deflated(stored, '\0');
    EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&deflated[0]), &stored,
                              reinterpret_cast<const Bytef*>(g.data.data()), g.data.size(), 6));
    deflated.resize(stored);
    auto& table = tableEntriesOf[g.index / tableEntries];
    // Gives a new table its 512 zero entries and changes nothing for one that exists.
    table.resize(tableEntries, 0);
    // Taken before the marker is appended, so the entry points at the marker's sector and not at
    // the compressed bytes.
    table[g.index % tableEntries] = static_cast<uint32_t>(f.size() / 512);
    markers.push_back(f.size());
    std::string marker;
    // The marker is 12 bytes, the grain's first sector and its compressed size, and the data
    // follows directly in the same sector.
    Put64(&marker, 0, g.index * grainSectors);
    Put32(&marker, 8, static_cast<uint32_t>(stored));
    f += marker + deflated;
    PadToSector(&f);
  }
  // Unlike a grain's, this marker fills a whole sector. Its size field at byte 8 stays zero, which
  // tells a reader that a type follows at byte 12.
  auto metadataMarker = [&](uint64_t sectors, uint32_t type) {
    std::string m(512, '\0');
    Put64(&m, 0, sectors);
    Put32(&m, 12, type);
    f += m;
  };
  std::vector<uint32_t> directory(tables, 0);
  for (const auto& t : tableEntriesOf) {
    metadataMarker(tableEntries * 4 / 512, 1);
    // Read after the marker was appended, so it points at the table itself. A table is 2048 bytes,
    // exactly 4 sectors, and needs no padding.
    directory[t.first] = static_cast<uint32_t>(f.size() / 512);
    for (uint32_t e : t.second) Put32(&f, f.size(), e);
  }
  metadataMarker(Sectors(tables * 4), 2);
  const uint64_t gdSector = f.size() / 512;
  for (uint32_t e : directory) Put32(&f, f.size(), e);
  PadToSector(&f);
  metadataMarker(1, 3);
  // f already holds its own copy of the header, so only the footer appended next gets the real
  // directory position; the header at the start keeps UINT64_MAX.
  Put64(&header, 56, gdSector);
  f += header;
  f += std::string(512, '\0');  // end-of-stream marker
  WriteWhole(path, f);
  return markers;
}

std::string SparseDescriptor(const std::string& createType, const std::string& cid, const std::string& parentCid,
                             const std::string& parentHint, uint64_t sectors, const std::string& extentType,
                             const std::string& extentFile) {
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=" + cid + "\nparentCID=" + parentCid + "\ncreateType=\"" +
                     createType + "\"\n";
  // A base disk has no parent file, so the line is left out rather than written empty.
  if (!parentHint.empty()) text += "parentFileNameHint=\"" + parentHint + "\"\n";
  text += "# Extent description\nRW " + std::to_string(sectors) + " " + extentType + " \"" + extentFile + "\"\n";
  text += "ddb.virtualHWVersion = \"4\"\n";
  return text;
}

std::string CidOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // 64 KiB is enough to reach a descriptor that starts at sector 1, as above. A shorter file just
  // ends the read early, and gcount gives the length to keep.
  std::string head(64 << 10, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  std::smatch m;
  // The leading newline keeps "parentCID=" from matching. It also means that CID cannot be the
  // very first line. Without a match the result is empty.
  if (!std::regex_search(head, m, std::regex("\nCID=([0-9a-fA-F]+)"))) return "";
  return m[1];
}

}  // namespace testsupport
