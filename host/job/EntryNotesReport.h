// What the readers noted about entries they left out, read short or saw
// change while reading (CPipelayer::NoteEntry), as the user's terminal gets
// it: one count line per kind and the entries by name.
//
// Failure: none; printing is best effort and nothing throws.
#pragma once

#include <cstdio>
#include <string>

#include "interfaces/CPipelayer.h"

namespace dmhost {

// Adds the counts of `from` to `to` and its kept entries while `to` has room.
void AddEntryNotes(const EntryNotes& from, EntryNotes* to);

// "dmhost files: 2 entries were left out, 1 was read short:" and a line per
// kept entry ("  left out: <name>: <why>"); names are printed with control
// characters as \xNN, so a crafted name cannot drive the terminal. Nothing
// when there is no note.
void PrintEntryNotes(FILE* out, const std::string& cmd, const EntryNotes& notes);

}  // namespace dmhost
