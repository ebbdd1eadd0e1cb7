/*
 * Turns the parsed metadata tree into a checked LvmVolumeGroup with sizes in bytes.
 * ReadVolumeGroup takes the extent size first, then the PVs, then the LVs, because the limits of
 * the PVs depend on the extent size and the stripes of an LV refer to PVs by their index. A value
 * that breaks a rule rejects the whole group. An LV of a segment type other than "striped" is no
 * such error: it is kept with a refusal text and without segments.
 */
#include "platform/volumes/LvmVolumeGroup.h"

#include <algorithm>

namespace volumes {

namespace {

constexpr uint64_t kSector = 512;

// The limit itself is still allowed. The sign is tested before the cast, which would turn a
// negative number into a huge one. On failure out is left unchanged.
bool GetNumber(const LvmTextSection& s, const char* key, uint64_t limit, uint64_t* out, std::string* error) {
  const LvmTextValue* v = s.Find(key);
  if (!v || v->kind != LvmTextValue::Kind::kNumber) {
    *error = "'" + s.name + "' has no number '" + key + "'";
    return false;
  }
  if (v->number < 0 || static_cast<uint64_t>(v->number) > limit) {
    *error = "'" + s.name + "': " + key + " = " + std::to_string(v->number) + " is out of bounds";
    return false;
  }
  *out = static_cast<uint64_t>(v->number);
  return true;
}

// A missing key and a value of another kind both give an empty string, so callers that need the
// text must test for that.
std::string GetString(const LvmTextSection& s, const char* key) {
  const LvmTextValue* v = s.Find(key);
  return v && v->kind == LvmTextValue::Kind::kString ? v->text : std::string();
}

bool HasFlag(const LvmTextSection& s, const char* key, const char* flag) {
  const LvmTextValue* v = s.Find(key);
  if (!v || v->kind != LvmTextValue::Kind::kList) return false;
  for (const LvmTextValue& item : v->items) {
    if (item.kind == LvmTextValue::Kind::kString && item.text == flag) return true;
  }
  return false;
}

// What a segment type means to a reader, for the refusal text.
std::string RefusalFor(const std::string& type) {
  // rfind with position 0 is a prefix test, so it covers "raid1" and "raid5_ls" alike.
  if (type.rfind("raid", 0) == 0) return "a RAID LV (" + type + ") cannot be read here";
  if (type == "mirror") return "a mirrored LV cannot be read here";
  if (type == "thin") return "a thin LV cannot be read here";
  if (type == "thin-pool") return "a thin pool cannot be read here";
  if (type == "cache" || type == "cache-pool" || type == "writecache") return "a cached LV cannot be read here";
  if (type == "vdo" || type == "vdo-pool") return "a VDO LV cannot be read here";
  if (type == "snapshot") return "a snapshot LV cannot be read here";
  return "an LV of segment type '" + type + "' cannot be read here";
}

// Sets the type before any check. For a type other than "striped" it stops after the extent range,
// which the caller still needs to check that the segments join up.
bool ReadSegment(const LvmTextSection& s, const LvmVolumeGroup& vg, LvmSegment* seg, std::string* type,
                 std::string* error) {
  *type = GetString(s, "type");
  if (!GetNumber(s, "start_extent", UINT32_MAX * uint64_t{16}, &seg->startExtent, error) ||
      !GetNumber(s, "extent_count", UINT32_MAX * uint64_t{16}, &seg->extentCount, error)) {
    return false;
  }
  if (seg->extentCount == 0) {
    *error = "'" + s.name + "' holds no extent";
    return false;
  }
  if (*type != "striped") return true;  // refused by the caller; its layout is not looked at
  uint64_t stripeCount = 0;
  if (!GetNumber(s, "stripe_count", kMaxLvmStripes, &stripeCount, error)) return false;
  // Zero is tested first, so the remainder never divides by it. 100 extents on 3 stripes are
  // refused, since each stripe must hold the same whole number of extents.
  if (stripeCount == 0 || seg->extentCount % stripeCount != 0) {
    *error = "'" + s.name + "': " + std::to_string(seg->extentCount) + " extents cannot lie on " +
             std::to_string(stripeCount) + " stripes";
    return false;
  }
  // With a single stripe nothing alternates, so stripe_size is not asked for and stripeBytes keeps
  // its default.
  if (stripeCount > 1) {
    uint64_t stripeSectors = 0;
    if (!GetNumber(s, "stripe_size", vg.extentBytes / kSector, &stripeSectors, error)) return false;
    // LVM's stripe sizes are powers of two of at least 4 KiB and divide the extent.
    if (stripeSectors < 8 || (stripeSectors & (stripeSectors - 1)) != 0 ||
        vg.extentBytes % (stripeSectors * kSector) != 0) {
      *error = "'" + s.name + "': stripe_size = " + std::to_string(stripeSectors) + " is not a stripe size";
      return false;
    }
    seg->stripeBytes = stripeSectors * kSector;
  }
  const LvmTextValue* list = s.Find("stripes");
  // The list holds pairs of PV name and first extent, hence two items for each stripe.
  if (!list || list->kind != LvmTextValue::Kind::kList || list->items.size() != stripeCount * 2) {
    *error = "'" + s.name + "' does not list " + std::to_string(stripeCount) + " stripes";
    return false;
  }
  // 300 extents on 3 stripes take 100 extents from each PV range.
  const uint64_t perStripe = seg->extentCount / stripeCount;
  for (size_t i = 0; i < list->items.size(); i += 2) {
    const LvmTextValue& name = list->items[i];
    const LvmTextValue& first = list->items[i + 1];
    if (name.kind != LvmTextValue::Kind::kString || first.kind != LvmTextValue::Kind::kNumber || first.number < 0) {
      *error = "'" + s.name + "': a stripe is not a PV name and an extent";
      return false;
    }
    LvmStripe stripe;
    // The size of the PV list is no valid index, so it stands for "not found" until a name
    // matches.
    stripe.pv = vg.pvs.size();
    for (size_t p = 0; p < vg.pvs.size(); ++p) {
      if (vg.pvs[p].key == name.text) stripe.pv = p;
    }
    if (stripe.pv == vg.pvs.size()) {
      *error = "'" + s.name + "' names a PV '" + name.text + "' the group does not have";
      return false;
    }
    stripe.firstExtent = static_cast<uint64_t>(first.number);
    const LvmPhysicalVolume& pv = vg.pvs[stripe.pv];
    // The first test keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With peCount 1000 and a first extent of 950, a stripe of 100 extents is refused
    // because only 50 are left.
    if (stripe.firstExtent > pv.peCount || perStripe > pv.peCount - stripe.firstExtent) {
      *error = "'" + s.name + "' runs past the end of PV '" + pv.key + "'";
      return false;
    }
    seg->stripes.push_back(stripe);
  }
  return true;
}

bool ReadLogicalVolume(const LvmTextSection& s, const LvmVolumeGroup& vg, size_t* segmentsSeen, LvmLogicalVolume* lv,
                       std::string* error) {
  lv->name = s.name;
  lv->uuid = GetString(s, "id");
  uint64_t count = 0;
  if (!GetNumber(s, "segment_count", kMaxLvmSegments, &count, error)) return false;
  // segmentsSeen runs over the whole group, so the cap applies to all its LVs together. It never
  // exceeds the cap, so the subtraction cannot wrap.
  if (count == 0 || count > kMaxLvmSegments - *segmentsSeen) {
    *error = "LV '" + s.name + "' has " + std::to_string(count) + " segments";
    return false;
  }
  *segmentsSeen += count;
  uint64_t nextExtent = 0;
  for (uint64_t i = 1; i <= count; ++i) {
    // Segments are found by number, so their order in the text does not matter.
    const LvmTextSection* segText = s.FindSection("segment" + std::to_string(i));
    if (!segText) {
      *error = "LV '" + s.name + "' has no segment" + std::to_string(i);
      return false;
    }
    LvmSegment seg;
    std::string type;
    if (!ReadSegment(*segText, vg, &seg, &type, error)) {
      *error = "LV '" + s.name + "': " + *error;
      return false;
    }
    // The first type that is not striped names the refusal; later ones do not replace it.
    if (type != "striped" && lv->refusal.empty()) {
      lv->refusal = RefusalFor(type);
      lv->segmentType = type;
    }
    // Segments must cover the LV without gap or overlap: after one that starts at 0 with 100
    // extents, the next must start at 100.
    if (seg.startExtent != nextExtent) {
      *error = "LV '" + s.name + "': segment" + std::to_string(i) + " does not start where the one before ends";
      return false;
    }
    nextExtent += seg.extentCount;  // both below 2^36, so no overflow
    lv->segments.push_back(std::move(seg));
  }
  // Dividing avoids the overflow that the product below could have. extentBytes is not zero, as
  // ReadVolumeGroup has checked it.
  if (nextExtent > UINT64_MAX / vg.extentBytes) {
    *error = "LV '" + s.name + "' is larger than a disk can be";
    return false;
  }
  lv->size = nextExtent * vg.extentBytes;
  // A segment of another type carries no stripes, so even an LV that is only partly striped loses
  // its whole map. Its size stays for the listing.
  if (!lv->refusal.empty()) lv->segments.clear();
  return true;
}

}  // namespace

// The metadata text may write a UUID with dashes, while the label holds 32 characters in a row;
// removing them puts both in the same form.
std::string LvmUuidWithoutDashes(const std::string& uuid) {
  std::string out;
  for (char c : uuid) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

bool ReadVolumeGroup(const LvmTextSection& root, LvmVolumeGroup* vg, std::string* error) {
  *vg = LvmVolumeGroup();
  const LvmTextSection* group = nullptr;
  for (const LvmTextSection& s : root.sections) {
    // The group's name is not known beforehand, so the group is recognised by its physical_volumes
    // section. The first such section is taken.
    if (s.FindSection("physical_volumes")) {
      group = &s;
      break;
    }
  }
  if (!group) {
    *error = "the metadata describes no volume group";
    return false;
  }
  vg->name = group->name;
  vg->uuid = GetString(*group, "id");
  uint64_t extentSectors = 0;
  if (!GetNumber(*group, "seqno", UINT32_MAX, &vg->seqno, error) ||
      !GetNumber(*group, "extent_size", UINT32_MAX, &extentSectors, error)) {
    return false;
  }
  // Zero would make the limits below divide by zero.
  if (extentSectors == 0) {
    *error = "extent_size = " + std::to_string(extentSectors) + " is not an extent size";
    return false;
  }
  // An extent_size of 8192 sectors gives 4 MiB. The largest value let through stays below 2^41
  // bytes.
  vg->extentBytes = extentSectors * kSector;
  const LvmTextSection* pvs = group->FindSection("physical_volumes");
  if (pvs->sections.size() > kMaxLvmPhysicalVolumes) {
    *error = "the group lists " + std::to_string(pvs->sections.size()) + " PVs";
    return false;
  }
  for (const LvmTextSection& p : pvs->sections) {
    LvmPhysicalVolume pv;
    pv.key = p.name;
    pv.uuid = LvmUuidWithoutDashes(GetString(p, "id"));
    uint64_t peStartSectors = 0;
    // Both limits are quotients, so neither the start nor the length in bytes can overflow when
    // multiplied out.
    if (!GetNumber(p, "pe_start", UINT64_MAX / kSector, &peStartSectors, error) ||
        !GetNumber(p, "pe_count", UINT64_MAX / vg->extentBytes, &pv.peCount, error)) {
      return false;
    }
    pv.peStart = peStartSectors * kSector;
    if (pv.peCount * vg->extentBytes > UINT64_MAX - pv.peStart) {
      *error = "PV '" + p.name + "' is larger than a disk can be";
      return false;
    }
    if (pv.uuid.size() != 32) {
      *error = "PV '" + p.name + "' has no UUID";
      return false;
    }
    // The position in this list is the index that the stripes store, so the order must not change
    // once LVs have been read.
    vg->pvs.push_back(std::move(pv));
  }
  const LvmTextSection* lvs = group->FindSection("logical_volumes");
  if (!lvs) return true;  // a group without LVs
  if (lvs->sections.size() > kMaxLvmLogicalVolumes) {
    *error = "the group lists " + std::to_string(lvs->sections.size()) + " LVs";
    return false;
  }
  size_t segmentsSeen = 0;
  for (const LvmTextSection& l : lvs->sections) {
    LvmLogicalVolume lv;
    // Hidden LVs are read as well, so they count towards the segment cap and an error in one
    // rejects the group; they are left out only afterwards.
    if (!ReadLogicalVolume(l, *vg, &segmentsSeen, &lv, error)) return false;
    if (!HasFlag(l, "status", "VISIBLE")) continue;
    // A snapshot is known by the name of its store (what lvcreate was
    // given); the LV that carries the "snapshot" segment is LVM's own.
    const LvmTextSection* first = l.FindSection("segment1");
    if (lv.segmentType == "snapshot" && first && !GetString(*first, "cow_store").empty()) {
      lv.name = GetString(*first, "cow_store");
    }
    vg->lvs.push_back(std::move(lv));
  }
  return true;
}

}  // namespace volumes
