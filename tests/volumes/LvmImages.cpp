/*
 * Has lvm2 lay out a volume group on loop devices over image files, then fills LVs by copying
 * bytes straight into those files. The constructor attaches one device per PV spec and creates the
 * group; pvs_ and devices_ share their indexes, which the "%N" placeholders and PlaceIntoLv rely
 * on. Each lvm2 command goes through Lvm, which adds a configuration limiting it to these devices.
 * An LV has to exist before PlaceIntoLv can ask where its extents lie.
 */
#include "LvmImages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "VolumeImages.h"

namespace volumetest {

namespace {

// std::stoull skips the blanks lvm2 pads its columns with and stops at the newline; text without a
// number throws.
uint64_t Number(const std::string& text) { return std::stoull(text); }

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

void CopyRange(const std::string& from, uint64_t fromOffset, const std::string& to, uint64_t toOffset,
               uint64_t length) {
  std::ifstream in(from, std::ios::binary);
  // Opened for reading as well, since output mode alone would truncate the disk image to nothing.
  std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(in && out) << from << " -> " << to;
  in.seekg(static_cast<std::streamoff>(fromOffset));
  out.seekp(static_cast<std::streamoff>(toOffset));
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    in.read(buffer.data(), static_cast<std::streamsize>(n));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(n)) << from;
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    length -= n;
  }
  ASSERT_TRUE(out.good()) << to;
}

}  // namespace

bool LvmAvailable(std::string* why) {
  if (!HaveTool("lvcreate") || !HaveTool("losetup")) {
    *why = "lvm2 or losetup is not installed";
    return false;
  }
  if (std::system("losetup -f >/dev/null 2>&1") != 0) {
    *why = "no loop device can be attached here";
    return false;
  }
  return true;
}

LvmDisks::LvmDisks(const std::vector<LvmPvSpec>& pvs, const std::string& vg, const std::string& pvcreateOptions,
                   const std::string& vgcreateOptions)
    : pvs_(pvs), vg_(vg) {
  for (const LvmPvSpec& pv : pvs_) {
    std::string range = " -o " + std::to_string(pv.offset);
    if (pv.length) range += " --sizelimit " + std::to_string(pv.length);
    std::string device = Shell("losetup -f --show" + range + " " + pv.image);
    while (!device.empty() && device.back() == '\n') device.pop_back();
    // No group is made from part of the PVs; the devices attached so far are in devices_, so the
    // destructor still detaches them.
    if (device.empty()) return;
    devices_.push_back(device);
  }
  std::string all;
  for (size_t i = 0; i < devices_.size(); ++i) all += " %" + std::to_string(i);
  Lvm("pvcreate", pvcreateOptions + all);
  Lvm("vgcreate", vgcreateOptions + " " + vg_ + all);
}

LvmDisks::~LvmDisks() {
  for (const std::string& d : devices_) Shell("losetup -d " + d);
}

std::string LvmDisks::Config() const {
  std::string accept;
  // lvm2 takes the first pattern that matches, so the closing "r|.*|" rejects whatever was not
  // accepted before it. The "$" matters: without it /dev/loop1 would also accept /dev/loop10.
  for (const std::string& d : devices_) accept += "\"a|^" + d + "$|\",";
  return "devices { filter=[" + accept +
         "\"r|.*|\"] obtain_device_list_from_udev=0 use_devicesfile=0 hints=\"none\" } "
         "global { activation=0 use_lvmlockd=0 use_lvmpolld=0 } activation { udev_sync=0 udev_rules=0 "
         "monitoring=0 } backup { backup=0 archive=0 }";
}

std::string LvmDisks::Lvm(const std::string& tool, const std::string& args) {
  std::string expanded;
  for (size_t i = 0; i < args.size(); ++i) {
    // A placeholder is one digit, so it reaches PVs 0 to 9; a digit with no device behind it makes
    // at() throw.
    if (args[i] == '%' && i + 1 < args.size() && isdigit(static_cast<unsigned char>(args[i + 1]))) {
      expanded += devices_.at(static_cast<size_t>(args[i + 1] - '0'));
      ++i;
    } else {
      expanded += args[i];
    }
  }
  return Shell("LVM_SUPPRESS_FD_WARNINGS=1 " + tool + " --config '" + Config() + "' " + expanded + " 2>/dev/null");
}

void LvmDisks::PlaceIntoLv(const std::string& lv, const std::string& image) {
  const std::string units = " --noheadings --units b --nosuffix ";
  const uint64_t extent = Number(Lvm("vgs", units + "-o vg_extent_size " + vg_));
  std::vector<uint64_t> peStart;
  // pe_start counts from the start of the loop device, which is why the copy below adds the PV's
  // own offset in the image file.
  for (const std::string& d : devices_) peStart.push_back(Number(Lvm("pvs", units + "-o pe_start " + d)));
  const std::string segments =
      Lvm("lvs", units + "--separator '|' -o seg_start,stripes,stripe_size,seg_pe_ranges " + vg_ + "/" + lv);
  std::istringstream lines(segments);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('|') == std::string::npos) continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    ASSERT_EQ(f.size(), 4u) << line;
    const uint64_t segStart = Number(Words(f[0])[0]);
    const uint64_t stripes = Number(Words(f[1])[0]);
    const uint64_t stripeSize = stripes > 1 ? Number(Words(f[2])[0]) : 0;
    // "/dev/loop3:0-7 /dev/loop4:4-7": one device and extent range per stripe.
    struct Area {
      size_t pv;
      uint64_t first;
      uint64_t count;
    };
    std::vector<Area> areas;
    for (const std::string& r : Words(f[3])) {
      const size_t colon = r.rfind(':');
      const size_t dash = r.find('-', colon);
      // The device count stands for "not found" until a name matches. For "/dev/loop4:4-7" the
      // first extent is 4 and the count 7 - 4 + 1 = 4.
      Area a{devices_.size(), Number(r.substr(colon + 1, dash - colon - 1)), 0};
      a.count = Number(r.substr(dash + 1)) - a.first + 1;
      for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i] == r.substr(0, colon)) a.pv = i;
      }
      ASSERT_LT(a.pv, devices_.size()) << r;
      areas.push_back(a);
    }
    ASSERT_EQ(areas.size(), stripes) << line;
    const uint64_t segBytes = areas[0].count * extent * stripes;
    auto place = [&](const Area& a, uint64_t onArea, uint64_t lvOffset, uint64_t length) {
      const LvmPvSpec& pv = pvs_[a.pv];
      CopyRange(image, lvOffset, pv.image, pv.offset + peStart[a.pv] + a.first * extent + onArea, length);
    };
    if (stripes == 1) {
      place(areas[0], 0, segStart, segBytes);
      continue;
    }
    // Chunks go round the stripes in turn. With 2 stripes of 64 KiB, chunk 3 lands on stripe 1 at
    // 64 KiB into its area and comes from 192 KiB into the segment. The image must be as long as
    // the LV, or CopyRange fails on the short read.
    for (uint64_t chunk = 0; chunk * stripeSize < segBytes; ++chunk) {
      place(areas[chunk % stripes], (chunk / stripes) * stripeSize, segStart + chunk * stripeSize, stripeSize);
    }
  }
}

}  // namespace volumetest
