/*
 * Exercises the approval ledger as a file of JSON lines. Recording appends a line and updates the
 * records in memory; opening reads the file back, lets the last line for a fingerprint win and
 * counts the lines it had to skip. Most tests write through one ledger and then open the same path
 * again, so that what they check comes from disk and not from memory. The later ones cover failing
 * writes, lines cut short or not valid UTF-8, and several threads appending at once.
 */
#include "kiv/engine/gates/ledger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/file.hpp"
#include "kiv/engine/gates/permission_gate.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace ledger_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ApprovalLedgerFile : public ::testing::Test {
 protected:
  // The mask belongs to the whole process, so the old value is kept and put back in TearDown. With
  // 022 a file created as 0666 would end up as 0644. The owner-only test can therefore tell that
  // the tight mode comes from the ledger and was not inherited from a strict mask.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  void write_text(const std::string& text) {
    // Opening this way replaces the old content, which lets a test write several files in turn to
    // one path. Binary mode keeps carriage returns and stray bytes as given, and the stream is
    // closed on return, before a ledger opens the file.
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  std::vector<std::string> lines() const { return kiv::base::read_lines(path_).lines; }

  // The line with its decided_at value replaced by "T".
  static std::string without_time(const std::string& line) {
    return std::regex_replace(line, std::regex(R"("decided_at":"[^"]*")"), R"("decided_at":"T")");
  }

  // Members are initialised in declaration order and the next two build on this one, so tmp_ must
  // stay before dir_, and dir_ before path_.
  kiv::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path path_ = dir_ / "approvals.jsonl";
  mode_t old_umask_ = 022;
};

TEST_F(ApprovalLedgerFile, ApproveThenRejectAppendsTwoLinesAndTheLastWins) {
  const ir::Action call = kiv::json::read<ir::Action>(
      R"({"id":"a1","type":"tool_call","tool":"shell","parameters":{"command":"kubectl apply -f x.yaml"}})");
  const std::string fp = R"(tool_call|shell|{"command":"kubectl apply -f x.yaml"})";

  ASSERT_FALSE(fs::exists(path_));
  // The gate holds the ledger together with its path, so the record calls below reach the file
  // through the gate.
  PermissionGate gate = attach_ledger(new_permission_gate(PermissionTier::full_access), open_approval_ledger(path_));
  EXPECT_FALSE(fs::exists(path_));  // opening a missing ledger creates nothing

  // Both calls concern the same action and hence the same fingerprint. The second passes no
  // evidence, which the file shows as null.
  record_approval(gate, call, "alice", "rollout window", std::string("CHG-1"));
  record_rejection(gate, call, "bob", "window closed");

  const std::vector<std::string> text = lines();
  // The rejection does not overwrite the approval: both lines stay in the file, and which one
  // counts is settled when it is read.
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(without_time(text[0]),
            R"({"fingerprint":"tool_call|shell|{\"command\":\"kubectl apply -f x.yaml\"}","required_tier":"full_access",)"
            R"("decision":"approved","reviewer":"alice","reason":"rollout window","evidence":"CHG-1","decided_at":"T"})");
  EXPECT_EQ(without_time(text[1]),
            R"({"fingerprint":"tool_call|shell|{\"command\":\"kubectl apply -f x.yaml\"}","required_tier":"full_access",)"
            R"("decision":"rejected","reviewer":"bob","reason":"window closed","evidence":null,"decided_at":"T"})");
  // Checks what without_time hides: the time carries the offset +00:00, and decided_at is the last
  // member of the line.
  EXPECT_THAT(text[1], ::testing::ContainsRegex(R"("decided_at":"[0-9-]+T[0-9:.]+\+00:00"\}$)"));

  const ApprovalLedger reopened = open_approval_ledger(path_);
  // Two lines but one record, because both have the same fingerprint and the later line replaces
  // the earlier.
  ASSERT_EQ(reopened.records.size(), 1u);
  const ApprovalRecord* r = lookup_approval(reopened, fp);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->decision, ApprovalDecision::rejected);
  EXPECT_EQ(r->reviewer, "bob");
  EXPECT_EQ(r->evidence, std::nullopt);
  // The record in the gate's memory and the one read from disk agree in full, including
  // decided_at, so the time survives the trip unchanged.
  EXPECT_EQ(*r, *lookup_approval(gate.ledger, fp));

  // A new gate learns of the rejection through the file alone, and the rejection counts even
  // though this session is granted full_access.
  PermissionGate fresh = attach_ledger(new_permission_gate(PermissionTier::full_access), open_approval_ledger(path_));
  EXPECT_EQ(evaluate_with_gate(fresh, call).reason, "previously rejected by bob (window closed)");
}

TEST_F(ApprovalLedgerFile, NewFileIsOwnerOnly) {
  ApprovalLedger ledger = open_approval_ledger(path_);
  // The file does not exist until this first record is written, so its mode is set here and not
  // when the ledger is opened.
  record_for_fingerprint(ledger, "k", PermissionTier::read_only, ApprovalDecision::approved, "r", "x");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ApprovalLedgerFile, InvalidLinesAreSkipped) {
  // Several bad lines below reuse the fingerprint "a" with the time "t". If one of them were
  // accepted it would replace this record, and the later check for "t1" would fail.
  const std::string good1 =
      R"({"fingerprint":"a","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","evidence":null,"decided_at":"t1"})";
  // Valid despite its looks: members may come in any order, an unknown member is ignored, missing
  // evidence reads as none, and decided_at is kept as plain text without being parsed as a time.
  const std::string no_evidence =
      R"({"decided_at":"whenever","reason":"x","reviewer":"r","decision":"rejected","required_tier":"sandbox_edit","fingerprint":"b","extra":[1,{"y":2}]})";
  // The array form needs all seven values in field order. The six-element array among the bad
  // lines lacks one and is skipped.
  const std::string array_form = R"(["c","full_access","approved","r","x","ev","t3"])";
  // Whitespace around the object is tolerated, including a carriage return and a no-break space
  // (the bytes c2 a0). JSON itself does not count the latter as whitespace.
  const std::string crlf_and_spaces =
      "  \t" R"({"fingerprint":"d","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"})"
      " \xc2\xa0\r";
  // After two blank lines, which are not counted as skipped, each line has one defect: unknown
  // tier, text after the object, repeated member, unknown decision, number as reviewer, missing
  // decided_at, short array, and no JSON at all.
  const std::vector<std::string> bad = {
      "",
      "   ",
      R"({"fingerprint":"a","required_tier":"admin","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"})",
      R"({"fingerprint":"a","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"} xyz)",
      R"({"fingerprint":"a","fingerprint":"b","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x","decided_at":"t"})",
      R"({"fingerprint":"a","required_tier":"read_only","decision":"maybe","reviewer":"r","reason":"x","decided_at":"t"})",
      R"({"fingerprint":"a","required_tier":"read_only","decision":"approved","reviewer":7,"reason":"x","decided_at":"t"})",
      R"({"fingerprint":"a","required_tier":"read_only","decision":"approved","reviewer":"r","reason":"x"})",
      R"(["a","read_only","approved","r","x","t"])",
      R"(not json)",
  };
  std::string text = good1 + "\n";
  for (const std::string& line : bad) text += line + "\n";
  text += no_evidence + "\n" + array_form + "\n" + crlf_and_spaces + "\n";
  // A last line cut short by a failed write.
  text += R"({"fingerprint":"a","required_tier":"full_access","decision":"rej)";
  write_text(text);

  const ApprovalLedger ledger = open_approval_ledger(path_);
  // The four records are a, b, c and d. Three of them stand after the bad lines, so reading goes
  // on past a line it cannot use.
  EXPECT_EQ(ledger.records.size(), 4u);
  EXPECT_EQ(ledger.skipped_lines, 9u);  // the eight bad non-blank lines and the cut-short one
  ASSERT_NE(lookup_approval(ledger, "a"), nullptr);
  EXPECT_EQ(lookup_approval(ledger, "a")->decision, ApprovalDecision::approved);
  EXPECT_EQ(lookup_approval(ledger, "a")->decided_at, "t1");

  const ApprovalRecord* b = lookup_approval(ledger, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, (ApprovalRecord{"b", PermissionTier::sandbox_edit, ApprovalDecision::rejected, "r", "x",
                                std::nullopt, "whenever"}));
  const ApprovalRecord* c = lookup_approval(ledger, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, (ApprovalRecord{"c", PermissionTier::full_access, ApprovalDecision::approved, "r", "x",
                                std::string("ev"), "t3"}));
  EXPECT_NE(lookup_approval(ledger, "d"), nullptr);
}

TEST_F(ApprovalLedgerFile, RecordWithoutEvidenceRoundTrips) {
  ApprovalLedger ledger = open_approval_ledger(path_);
  // The reason holds quotes and a line break. The break has to be escaped in the file, or one
  // record would spread over two lines and neither would parse.
  const ApprovalRecord written = record_for_fingerprint(ledger, "flow:sensitive_to_sink:a1,a2:", PermissionTier::full_access,
                                                        ApprovalDecision::approved, "ops", "reviewed \"carefully\"\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], HasSubstr(R"("reason":"reviewed \"carefully\"\n","evidence":null,)"));
  const ApprovalLedger reopened = open_approval_ledger(path_);
  ASSERT_NE(lookup_approval(reopened, written.fingerprint), nullptr);
  EXPECT_EQ(*lookup_approval(reopened, written.fingerprint), written);
}

TEST_F(ApprovalLedgerFile, DirectoryPathFailsToOpenAndToWrite) {
  // A missing file opens as an empty ledger, but a path that exists and cannot be read as a file
  // is an error.
  EXPECT_THROW(open_approval_ledger(dir_), kiv::base::FileError);

  ApprovalLedger ledger = new_in_memory_ledger();
  // The path is set by hand because opening this directory throws, and the test needs a ledger
  // that gets as far as writing.
  ledger.path = dir_;
  EXPECT_THROW(record_for_fingerprint(ledger, "k", PermissionTier::read_only, ApprovalDecision::approved, "r", "x"),
               kiv::base::FileError);
  EXPECT_EQ(lookup_approval(ledger, "k"), nullptr);  // a failed write keeps nothing
}

TEST_F(ApprovalLedgerFile, MissingParentDirectoryFailsTheWriteAndKeepsNothing) {
  // Opening succeeds since a missing file just means no records yet. The missing directory is
  // noticed at the first write, which does not create it.
  ApprovalLedger ledger = open_approval_ledger(dir_ / "missing" / "approvals.jsonl");
  EXPECT_TRUE(ledger.records.empty());
  EXPECT_THROW(write_approval_record(ledger, ApprovalRecord{"k", PermissionTier::read_only,
                                                            ApprovalDecision::approved, "r", "x", std::nullopt, "t"}),
               kiv::base::FileError);
  EXPECT_TRUE(ledger.records.empty());
}

TEST_F(ApprovalLedgerFile, LinesThatAreNotUtf8AreSkippedAndAFileOfNothingElseIsRefused) {
  // Pastes its arguments in without escaping, which lets the cases place raw invalid bytes inside
  // an otherwise complete line.
  auto line = [](const std::string& fingerprint, const std::string& reason) {
    return R"({"fingerprint":")" + fingerprint +
           R"(","required_tier":"read_only","decision":"approved","reviewer":"r","reason":")" + reason +
           R"(","decided_at":"t"})";
  };
  struct Case {
    std::string text;
    std::vector<std::string> fingerprints;  // the records read; empty with refused
    std::uint64_t skipped;
    bool refused;
  };
  const std::string whole = line("c", "caf\xc3\xa9");
  // Keeps everything up to and including the first byte of the two-byte character, as a write
  // stopped halfway through it would.
  const std::string cut = whole.substr(0, whole.find('\xc3') + 1);  // ends inside the "é"
  ASSERT_EQ(static_cast<unsigned char>(cut.back()), 0xc3);
  // A file without a usable record is refused when it has a byte such as 0xff that cannot occur in
  // UTF-8. A character merely cut off at the end of a line counts as an interrupted write, so that
  // line is skipped and the ledger opens empty. One good record is enough to have a line with 0xff
  // skipped too.
  const Case cases[] = {
      // A crash cut the last line inside a character; the next writer ended it.
      {line("a", "x") + "\n" + cut + "\n" + line("b", "y") + "\n", {"a", "b"}, 1, false},
      // The cut line is still the last one.
      {line("a", "x") + "\n" + cut, {"a"}, 1, false},
      // The very first write was cut: an empty ledger, not a refusal.
      {cut, {}, 1, false},
      // ... and so was the second writer's, after it had ended the first line.
      {cut + "\n" + line("b", "y").substr(0, 20), {}, 2, false},
      {cut + "\n" + line("b", "y").substr(0, 20) + "\n", {}, 2, false},
      {line("a", "\xff") + "\n" + line("b", "y") + "\n", {"b"}, 1, false},
      // Not a ledger at all.
      {line("a", "\xff") + "\n", {}, 0, true},
      {"\x7f" "ELF\x02\x01\x01\n\xff\xfe\n", {}, 0, true},
  };
  for (const Case& c : cases) {
    write_text(c.text);
    if (c.refused) {
      // Catches the error by hand to check its message as well as its type.
      try {
        open_approval_ledger(path_);
        ADD_FAILURE() << "expected FileError for " << c.text;
      } catch (const kiv::base::FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("stream did not contain valid UTF-8"));
      }
      continue;
    }
    ApprovalLedger ledger = open_approval_ledger(path_);
    std::vector<std::string> got;
    for (const auto& [fingerprint, record] : ledger.records) got.push_back(fingerprint);
    // The order in which the records are walked is not relied on, so the names are sorted to match
    // the expected lists.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.fingerprints) << c.text;
    EXPECT_EQ(ledger.skipped_lines, c.skipped) << c.text;
    // Recording goes on, and the new record reads back whole.
    record_for_fingerprint(ledger, "new", PermissionTier::read_only, ApprovalDecision::approved, "r", "z");
    // Opens the file again so the check does not rest on memory. For the texts that end in a cut
    // line, the writer has to end that line first; otherwise the new record would be glued to the
    // fragment and skipped with it.
    EXPECT_NE(lookup_approval(open_approval_ledger(path_), "new"), nullptr) << c.text;
  }
}

TEST_F(ApprovalLedgerFile, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 100;
  // Makes each line over 20,000 bytes long, so that a line written in several pieces would give
  // other threads room to cut in.
  const std::string long_reason(20000, 'r');
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Each
    // thread opens its own ledger, so the file is all they write to in common.
    threads.emplace_back([&, t] {
      ApprovalLedger ledger = open_approval_ledger(path_);
      for (int i = 0; i < kRecords; ++i) {
        record_for_fingerprint(ledger, "w" + std::to_string(t) + "-" + std::to_string(i), PermissionTier::sandbox_edit,
                               ApprovalDecision::approved, "writer", long_reason);
      }
    });
  }
  // The file may still be growing until the last thread has ended, so the joins must come before
  // the reads below.
  for (std::jthread& th : threads) th.join();

  const kiv::base::LinesRead read = kiv::base::read_lines(path_);
  EXPECT_EQ(read.partial_tail, "");
  EXPECT_EQ(read.lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // The line count alone could miss mixed-up content. As each thread and index pair gives its own
  // fingerprint, 4 times 100 records means that all 400 lines also parsed.
  EXPECT_EQ(open_approval_ledger(path_).records.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace kiv::engine
