/*
 * Merges the readers' notes on entries that were not copied cleanly and prints them: a heading
 * with a count per kind, then one line for each kept entry. The counts go on rising when the list
 * of kept entries is full, so the two can differ. The last line accounts for the difference.
 */
#include "host/job/EntryNotesReport.h"

#include "interfaces/PathTests.h"

namespace dmhost {

namespace {

const char* KindText(EntryNoteKind kind) {
  switch (kind) {
    case EntryNoteKind::kLeftOut:
      return "left out";
    case EntryNoteKind::kReadShort:
      return "read short (ended as failed)";
    case EntryNoteKind::kChanged:
      return "changed while read";
  }
  // A value outside the cases above still gets a text.
  return "left out";
}

std::string Counted(unsigned long long n, const char* what) {
  return std::to_string(n) + (n == 1 ? " entry was " : " entries were ") + what;
}

}  // namespace

void AddEntryNotes(const EntryNotes& from, EntryNotes* to) {
  to->leftOut += from.leftOut;
  to->readShort += from.readShort;
  to->changed += from.changed;
  for (const EntryNote& n : from.first) {
    // Only the names are dropped when the list is full; the counts above have been added already.
    if (to->first.size() >= EntryNotes::kKept) break;
    to->first.push_back(n);
  }
}

void PrintEntryNotes(FILE* out, const std::string& cmd, const EntryNotes& notes) {
  if (notes.Total() == 0) return;
  std::string counts;
  auto add = [&](unsigned long long n, const char* what) {
    if (n == 0) return;
    counts += (counts.empty() ? "" : ", ") + Counted(n, what);
  };
  add(notes.leftOut, "left out");
  add(notes.readShort, "read short");
  add(notes.changed, "changed while read");
  std::fprintf(out, "%s: not a clean copy: %s:\n", cmd.c_str(), counts.c_str());
  for (const EntryNote& n : notes.first) {
    std::fprintf(out, "  %s: %s: %s\n", KindText(n.kind), platform::PrintableName(n.name).c_str(),
                 platform::PrintableName(n.why).c_str());
  }
  // With 25 notes of which 20 were kept, this reports 5 more.
  if (notes.Total() > notes.first.size()) {
    std::fprintf(out, "  (and %llu more; the readers' logs name each)\n",
                 static_cast<unsigned long long>(notes.Total() - notes.first.size()));
  }
}

}  // namespace dmhost
