// Hands every record of a decode to a checker, then, while the checker has
// found no problem, to a second visitor: a restore in one pass writes each
// record only after the checks of verify have passed it. The first problem
// stops the decode, with the checker's text as the reason.
#pragma once

#include <string>

#include "host/stream/StreamScan.h"
#include "platform/stream/StreamDecoder.h"

namespace dmhost {

class CheckFirstVisitor : public vsstream::ItemVisitor {
 public:
  // Both outlive this object.
  CheckFirstVisitor(StreamChecker* checker, vsstream::ItemVisitor* then)
      : check_(checker->visitor()), scan_(checker->scan()), then_(then) {}

  bool OnStart(const vsstream::StartInfo& start) override;
  bool OnIdentity(const vsstream::Identity& identity) override;
  bool OnDiskInfo(const vsstream::DiskInfo& disk) override;
  bool OnVolHeader(const vsstream::VolHeader& header) override;
  bool OnItemBegin(const vsstream::Item& item) override;
  bool OnItemData(const vsstream::Item& item, uint64_t offset, const char* data, size_t size) override;
  bool OnItemHole(const vsstream::Item& item, uint64_t offset, uint64_t size) override;
  bool OnItemEnd(const vsstream::Item& item, const vsstream::EndOfItem& end) override;
  bool OnDiskReadCompleted(const vsstream::DiskReadCompleted& notice) override;
  bool OnVMReadCompleted(const vsstream::VMReadCompleted& notice) override;
  bool OnEnd(const vsstream::EndInfo& end) override;
  std::string StopReason() const override;

 private:
  // The checker's verdict on the record it was just given.
  bool Passed(bool checked) const { return checked && !scan_->problem; }

  vsstream::ItemVisitor* check_;
  const StreamScan* scan_;
  vsstream::ItemVisitor* then_;
};

}  // namespace dmhost
