// The records the sandbox and its worker say to each other, read in process:
// any byte a field holds comes back as it was, a record comes whole however
// its bytes arrive, and what is no record of the reader's direction, or is
// too long, is left out without taking the next one with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/records.h"

namespace {

using sandbox::FromWorker;
using sandbox::RecordReader;
using sandbox::ToWorker;

std::vector<sandbox::Record<FromWorker>> readAll(RecordReader<FromWorker>& reader) {
  std::vector<sandbox::Record<FromWorker>> out;
  while (auto r = reader.next()) out.push_back(*r);
  return out;
}

TEST(Records, EveryByteOfAFieldComesBackAsItWas) {
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  const std::vector<std::string> fields{every, "", "\\", "\\n", "\t\t", every + every};
  RecordReader<FromWorker> reader;
  reader.feed(recordLine(FromWorker::Kept, fields));
  const auto records = readAll(reader);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, FromWorker::Kept);
  EXPECT_EQ(records[0].fields, fields);
}

TEST(Records, ARecordIsWholeHoweverItsBytesArrive) {
  const std::string lines = recordLine(FromWorker::Playing, {"match.qsc:4 (kickoff)", "p"}) +
                            recordLine(FromWorker::InModule, {"the hook on \"X\""}) + recordLine(FromWorker::KeptEnd);
  for (std::size_t piece = 1; piece <= lines.size(); ++piece) {
    RecordReader<FromWorker> reader;
    std::vector<sandbox::Record<FromWorker>> records;
    for (std::size_t at = 0; at < lines.size(); at += piece) {
      reader.feed(std::string_view(lines).substr(at, piece));
      for (auto& r : readAll(reader)) records.push_back(r);
    }
    ASSERT_EQ(records.size(), 3u) << "pieces of " << piece;
    EXPECT_EQ(records[0].fields, (std::vector<std::string>{"match.qsc:4 (kickoff)", "p"}));
    EXPECT_EQ(records[1].kind, FromWorker::InModule);
    EXPECT_TRUE(records[2].fields.empty());
  }
}

// The other direction's kinds, bytes that are no kind and overlong lines
// are each skipped to their line's end; the record after each still comes.
TEST(Records, WhatIsNoRecordOfTheReadersOwnIsSkipped) {
  const std::string next = recordLine(FromWorker::End, {"0"});
  struct Row {
    const char* what;
    std::string line;
    int overlong;
  };
  const Row rows[] = {
      {"a kind of the brief", recordLine(ToWorker::Script, {"match.qsc", "kickoff"}), 0},
      {"no kind at all", "?\tfield\n", 0},
      {"an empty line", "\n", 0},
      {"a line past the bound", "T\t" + std::string(100, 'x') + "\n", 1},
  };
  for (const auto& row : rows) {
    RecordReader<FromWorker> reader(64);
    reader.feed(row.line + next);
    const auto records = readAll(reader);
    ASSERT_EQ(records.size(), 1u) << row.what;
    EXPECT_EQ(records[0].kind, FromWorker::End) << row.what;
    EXPECT_EQ(reader.overlong(), row.overlong) << row.what;
  }
  // Held no longer than the bound while it waits for its end.
  RecordReader<FromWorker> reader(64);
  for (int i = 0; i < 1000; ++i) reader.feed(std::string(64, 'T'));
  EXPECT_FALSE(reader.next());
  reader.feed("\n" + next);
  const auto records = readAll(reader);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(reader.overlong(), 1);
}

// A kept value as long as the link takes goes in pieces, each record within
// the reader's bound even when every byte is escaped.
TEST(Records, ALongestKeptValueFitsTheLinkInPieces) {
  const std::string piece(sandbox::kKeptPieceBytes, '\\');
  const std::string name(sandbox::kMaxKeptName, 'n');
  EXPECT_LE(recordLine(FromWorker::Kept, {name, piece}).size(), sandbox::kMaxRecordBytes);
  EXPECT_LE(recordLine(FromWorker::KeptMore, {piece}).size(), sandbox::kMaxRecordBytes);
}

}  // namespace
