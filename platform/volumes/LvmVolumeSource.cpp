/*
 * Gathers the physical volumes found on disks into volume groups, then serves one logical volume's
 * bytes out of them. AssembleLvmGroups must run first: it fills each group's pvSources in the
 * order of its pvs, so a stripe's PV index works on both. OpenLvmLogicalVolume checks that every
 * stripe has a source long enough for it, then hands copies of the layout to a
 * LogicalVolumeSource. That source splits a read into runs contiguous on one PV and passes each to
 * that PV's source, which must outlive it.
 */
#include "platform/volumes/LvmVolumeSource.h"

#include <algorithm>

namespace volumes {

namespace {

// Holds no read position, so each Read depends only on its arguments. peStarts_ and pvs_ share the
// index LvmStripe::pv; pvs_ may hold null for a PV this LV does not use.
class LogicalVolumeSource : public ByteSource {
 public:
  LogicalVolumeSource(LvmLogicalVolume lv, uint64_t extentBytes, std::vector<uint64_t> peStarts,
                      std::vector<ByteSource*> pvs, std::string name)
      : lv_(std::move(lv)),
        extentBytes_(extentBytes),
        peStarts_(std::move(peStarts)),
        pvs_(std::move(pvs)),
        name_(std::move(name)) {}

  uint64_t Size() const override { return lv_.size; }
  std::string Name() const override { return name_; }

  // Succeeds only when the whole length was read. After a failure the buffer may already hold the
  // runs before the failing one.
  bool Read(uint64_t offset, void* buffer, size_t length, std::string* error) override {
    if (!RangeInside(offset, length, lv_.size)) {
      *error =
          name_ + ": read of " + std::to_string(length) + " bytes at " + std::to_string(offset) + " is outside the LV";
      return false;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      const LvmSegment& seg = SegmentAt(offset);
      // Inside the segment; all below the LV's size, which was checked.
      const uint64_t inSegment = offset - seg.startExtent * extentBytes_;
      const size_t stripes = seg.stripes.size();
      uint64_t stripeIndex = 0;
      uint64_t onStripe = inSegment;
      uint64_t runLeft = seg.extentCount * extentBytes_ - inSegment;
      // Chunks go round the stripes in turn. With 2 stripes and 64 KiB chunks, byte 200 KiB of the
      // segment is in chunk 3: stripe 1, after one full chunk there, so 64 + 8 = 72 KiB into that
      // stripe, with 56 KiB left before the next chunk moves to another PV. One stripe skips this,
      // since its stripeBytes is 0 and would be a divisor.
      if (stripes > 1) {
        const uint64_t chunk = inSegment / seg.stripeBytes;
        stripeIndex = chunk % stripes;
        onStripe = (chunk / stripes) * seg.stripeBytes + inSegment % seg.stripeBytes;
        runLeft = seg.stripeBytes - inSegment % seg.stripeBytes;
      }
      const LvmStripe& stripe = seg.stripes[stripeIndex];
      const uint64_t pvOffset = peStarts_[stripe.pv] + stripe.firstExtent * extentBytes_ + onStripe;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length, runLeft));
      if (!pvs_[stripe.pv]->Read(pvOffset, out, n, error)) {
        *error = name_ + ": " + *error;
        return false;
      }
      out += n;
      offset += n;
      length -= n;
    }
    return true;
  }

 private:
  const LvmSegment& SegmentAt(uint64_t offset) const {
    const uint64_t extent = offset / extentBytes_;
    // Finds the first segment starting after the extent and steps back one. With segments starting
    // at 0 and 10, extent 9 gives the first and extent 10 the second.
    auto it = std::upper_bound(lv_.segments.begin(), lv_.segments.end(), extent,
                               [](uint64_t e, const LvmSegment& s) { return e < s.startExtent; });
    return *(it - 1);  // segments start at extent 0 and cover the LV
  }

  LvmLogicalVolume lv_;
  uint64_t extentBytes_;
  std::vector<uint64_t> peStarts_;
  std::vector<ByteSource*> pvs_;
  std::string name_;
};

}  // namespace

std::string LvmUuidText(const std::string& uuid) {
  // The groups below add up to 32 characters; text of any other length is returned as it came.
  if (uuid.size() != 32) return uuid;
  static const size_t kGroups[] = {6, 4, 4, 4, 4, 4, 6};
  std::string out;
  size_t pos = 0;
  for (size_t g : kGroups) {
    if (!out.empty()) out.push_back('-');
    out.append(uuid, pos, g);
    pos += g;
  }
  return out;
}

void AssembleLvmGroups(const std::vector<LvmFoundPhysicalVolume>& pvs, std::vector<LvmFoundGroup>* groups,
                       std::vector<std::string>* notices) {
  groups->clear();
  // The newest metadata of each group, from the PVs that carry it.
  for (const LvmFoundPhysicalVolume& pv : pvs) {
    if (!pv.metadata.hasMetadata) continue;
    const LvmVolumeGroup& g = pv.metadata.group;
    // Groups are told apart by UUID, so two of the same name stay separate. On equal seqno the
    // copy found first stays.
    auto same =
        std::find_if(groups->begin(), groups->end(), [&](const LvmFoundGroup& f) { return f.group.uuid == g.uuid; });
    if (same == groups->end()) {
      LvmFoundGroup f;
      f.group = g;
      groups->push_back(std::move(f));
    } else if (g.seqno > same->group.seqno) {
      same->group = g;
    }
  }
  std::vector<bool> used(pvs.size(), false);
  for (LvmFoundGroup& f : *groups) {
    f.pvSources.assign(f.group.pvs.size(), nullptr);
    for (size_t p = 0; p < f.group.pvs.size(); ++p) {
      for (size_t i = 0; i < pvs.size(); ++i) {
        if (LvmUuidWithoutDashes(pvs[i].metadata.label.pvUuid) != f.group.pvs[p].uuid) continue;
        if (f.pvSources[p]) {
          notices->push_back(pvs[i].source->Name() + ": holds LVM PV " + LvmUuidText(f.group.pvs[p].uuid) + " as " +
                             f.pvSources[p]->Name() + " does; the first is read");
        } else {
          f.pvSources[p] = pvs[i].source;
        }
        // Set for a duplicate too, so that it is not reported again below as belonging to no
        // group.
        used[i] = true;
      }
      if (!f.pvSources[p]) {
        f.missingPvs.push_back(f.group.pvs[p].key + " (" + LvmUuidText(f.group.pvs[p].uuid) + ")");
      }
    }
  }
  for (size_t i = 0; i < pvs.size(); ++i) {
    // This also catches a PV that carries metadata but whose UUID the newest copy of its group
    // does not list.
    if (!used[i]) {
      notices->push_back(pvs[i].source->Name() + ": LVM PV " + LvmUuidText(pvs[i].metadata.label.pvUuid) +
                         " belongs to no volume group found on the VM's disks");
    }
  }
}

std::unique_ptr<ByteSource> OpenLvmLogicalVolume(const LvmFoundGroup& found, const LvmLogicalVolume& lv,
                                                 const std::string& name, std::string* error) {
  const std::string full = found.group.name + "/" + lv.name;
  if (!lv.refusal.empty()) {
    *error = name + ": LV " + full + ": " + lv.refusal;
    return nullptr;
  }
  const uint64_t extentBytes = found.group.extentBytes;
  std::vector<uint64_t> peStarts;
  for (const LvmPhysicalVolume& pv : found.group.pvs) peStarts.push_back(pv.peStart);
  for (const LvmSegment& seg : lv.segments) {
    // extentCount covers all stripes: 12 extents on 3 stripes take 4 on each PV. With peStart 1
    // MiB, firstExtent 10 and 4 MiB extents, such a stripe ends at 1 + 14 * 4 = 57 MiB, which its
    // source must reach.
    const uint64_t perStripe = seg.extentCount / seg.stripes.size();
    for (const LvmStripe& s : seg.stripes) {
      const LvmPhysicalVolume& pv = found.group.pvs[s.pv];
      ByteSource* source = found.pvSources[s.pv];
      if (!source) {
        *error = name + ": LV " + full + " lies on PV " + pv.key + " (" + LvmUuidText(pv.uuid) +
                 "), which is on none of the VM's disks";
        return nullptr;
      }
      // Inside the PV's extents, as ReadVolumeGroup checked, so no overflow.
      const uint64_t end = pv.peStart + (s.firstExtent + perStripe) * extentBytes;
      if (end > source->Size()) {
        *error = name + ": LV " + full + " runs past the end of " + source->Name();
        return nullptr;
      }
    }
  }
  return std::unique_ptr<ByteSource>(
      new LogicalVolumeSource(lv, extentBytes, std::move(peStarts), found.pvSources, name));
}

}  // namespace volumes
