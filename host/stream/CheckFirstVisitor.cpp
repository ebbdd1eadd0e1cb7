/*
 * Each callback hands its record to the checker first, and the short circuit of && lets the second
 * visitor see it only when Passed agrees. Passed looks at both the checker's return value and the
 * problem flag of its scan, which is why the checker has to be the left operand: the flag is read
 * after the call that may have set it. Records passed on earlier are not taken back when a later
 * one fails.
 */
#include "host/stream/CheckFirstVisitor.h"

namespace dmhost {

bool CheckFirstVisitor::OnStart(const vsstream::StartInfo& start) {
  return Passed(check_->OnStart(start)) && then_->OnStart(start);
}

bool CheckFirstVisitor::OnIdentity(const vsstream::Identity& identity) {
  return Passed(check_->OnIdentity(identity)) && then_->OnIdentity(identity);
}

bool CheckFirstVisitor::OnDiskInfo(const vsstream::DiskInfo& disk) {
  return Passed(check_->OnDiskInfo(disk)) && then_->OnDiskInfo(disk);
}

bool CheckFirstVisitor::OnVolHeader(const vsstream::VolHeader& header) {
  return Passed(check_->OnVolHeader(header)) && then_->OnVolHeader(header);
}

bool CheckFirstVisitor::OnItemBegin(const vsstream::Item& item) {
  return Passed(check_->OnItemBegin(item)) && then_->OnItemBegin(item);
}

bool CheckFirstVisitor::OnItemData(const vsstream::Item& item, uint64_t offset, const char* data, size_t size) {
  return Passed(check_->OnItemData(item, offset, data, size)) && then_->OnItemData(item, offset, data, size);
}

bool CheckFirstVisitor::OnItemHole(const vsstream::Item& item, uint64_t offset, uint64_t size) {
  return Passed(check_->OnItemHole(item, offset, size)) && then_->OnItemHole(item, offset, size);
}

bool CheckFirstVisitor::OnItemEnd(const vsstream::Item& item, const vsstream::EndOfItem& end) {
  return Passed(check_->OnItemEnd(item, end)) && then_->OnItemEnd(item, end);
}

bool CheckFirstVisitor::OnDiskReadCompleted(const vsstream::DiskReadCompleted& notice) {
  return Passed(check_->OnDiskReadCompleted(notice)) && then_->OnDiskReadCompleted(notice);
}

bool CheckFirstVisitor::OnVMReadCompleted(const vsstream::VMReadCompleted& notice) {
  return Passed(check_->OnVMReadCompleted(notice)) && then_->OnVMReadCompleted(notice);
}

bool CheckFirstVisitor::OnEnd(const vsstream::EndInfo& end) { return Passed(check_->OnEnd(end)) && then_->OnEnd(end); }

// The checker's text comes first because a problem it found kept the record from the second
// visitor, which then has no reason of its own to give.
std::string CheckFirstVisitor::StopReason() const { return scan_->problem ? scan_->problemText : then_->StopReason(); }

}  // namespace dmhost
