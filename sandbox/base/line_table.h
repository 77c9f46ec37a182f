// The one shape of a row in the tables of the sandbox's two line languages:
// the script's commands (script/script.h) and the live window's input
// actions (live/gui_input.h). Each language's parser reads its table, and
// so do --help and, through --help, the docs test; `Op` is what a line
// does, `Arg` how a word after the line's own words is read (for a script
// command, also the field of the command it goes to). Rows are
// written with designated initialisers, and their texts live as long as
// the program.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/exit_status.h"

namespace sandbox {

template <class Op, class Arg>
struct LineRow {
  const char* words;  // the line's own words ("ui click"), which messages name it by
  Op op;
  std::vector<Arg> args = {};     // the words after them
  const char* usage;              // as --help, the docs and messages show it
  const char* meaning;            // null: documented with the row before
  bool bareWords = false;         // the own words count only unquoted ("car null"; "car \"null\"" is a car)
  const char* missing = nullptr;  // the message for too few words, when not the language's own
  const char* tooMany = nullptr;  // and for too many
  // On the first row of a group ("ui click"): how a message names a second
  // word of the group that no row has ("unknown ui action").
  const char* unknownWord = nullptr;
};

// A language's reference, as --help prints it and the tables of
// docs/sandbox.md show it: (usage, meaning) a row, rows that share a
// meaning on one entry ("no-game / game").
template <class Op, class Arg>
std::vector<std::pair<std::string, std::string>> referenceOf(std::span<const LineRow<Op, Arg>> table) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& row : table) {
    if (row.meaning)
      entries.emplace_back(row.usage, row.meaning);
    else if (!entries.empty())
      entries.back().first += std::string(" / ") + row.usage;
  }
  return entries;
}

// The row of `op`: what a message names it by.
template <class Op, class Arg>
const LineRow<Op, Arg>& rowOf(std::span<const LineRow<Op, Arg>> table, Op op) {
  for (const auto& row : table)
    if (row.op == op) return row;
  SANDBOX_INTERNAL_ERROR("a line of no row in its table");
}

}  // namespace sandbox
