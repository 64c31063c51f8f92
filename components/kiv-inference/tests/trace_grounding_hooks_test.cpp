/*
 * Covers the parts of inference that write records, read model output or touch the process: trace
 * lines and their ledger file, grounding boxes, error texts, the slot for a local offload target,
 * and scratch directories. Several tests work on real state, namely the environment and the
 * system's temporary directory, and clean up by hand at the end. Where a result depends on time, a
 * manual clock supplies it, so directory names and clock errors can be predicted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <set>
#include <thread>

#include "kiv/base/file.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/records/inference_trace.hpp"
#include "kiv/inference/tasks/grounding/grounding.hpp"
#include "kiv/inference/offload/offload.hpp"
#include "kiv/inference/runner/runner.hpp"
#include "kiv/inference/service/service.hpp"

namespace kiv::inference {
namespace trace_grounding_hooks_test {

namespace fs = std::filesystem;

// Leaves the optional fields unset, so a test adds only those it is about and can start again from
// a fresh copy.
InferenceTrace base_trace() {
  InferenceTrace t;
  t.trace_id = "t-1700000000-7";
  t.model_id = "m";
  t.task = TaskKind::code;
  t.routing_reason = "best";
  t.latency_ms = 12;
  t.input_tokens = 3;
  t.output_tokens = 4;
  t.timestamp = 1700000001;
  return t;
}

// An unset optional field leaves out its key altogether. Those that are set have fixed places
// between the token counts and the timestamp, which comes last, so the lines can be compared as
// plain text.
TEST(InferenceTrace, Lines) {
  InferenceTrace t = base_trace();
  EXPECT_EQ(trace_line(t),
            R"({"trace_id":"t-1700000000-7","model_id":"m","task":"code","routing_reason":"best","latency_ms":12,)"
            R"("input_tokens":3,"output_tokens":4,"timestamp":1700000001})");
  t.cache_read_input_tokens = 9;
  t.success = true;
  EXPECT_EQ(trace_line(t),
            R"({"trace_id":"t-1700000000-7","model_id":"m","task":"code","routing_reason":"best","latency_ms":12,)"
            R"("input_tokens":3,"output_tokens":4,"cache_read_input_tokens":9,"success":true,"timestamp":1700000001})");
  t = base_trace();
  t.task = TaskKind::reasoning;
  t.cache_creation_input_tokens = 5;
  t.success = false;
  // JSON has no NaN, so a quality that is set but not a number is written as null. The key stays,
  // unlike that of an unset quality.
  t.quality = std::numeric_limits<double>::quiet_NaN();
  t.error = "e";
  t.project_id = "p";
  t.intent = "i";
  EXPECT_EQ(trace_line(t),
            R"({"trace_id":"t-1700000000-7","model_id":"m","task":"reasoning","routing_reason":"best","latency_ms":12,)"
            R"("input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,"success":false,"quality":null,)"
            R"("error":"e","project_id":"p","intent":"i","timestamp":1700000001})");
  // 0.25 is exact in binary, so its printed form has no rounding digits.
  t.quality = 0.25;
  EXPECT_NE(trace_line(t).find(R"("quality":0.25,)"), std::string::npos);
}

TEST(InferenceTrace, AppendedToTheLedger) {
  const fs::path dir = unique_temp_path("trace-test");
  const fs::path ledger = dir / "nested" / "outcome_ledger.jsonl";
  // An empty batch does not create the file. The first batch with content also creates the missing
  // parent directories.
  append_traces(ledger, {});
  EXPECT_FALSE(fs::exists(ledger));
  append_traces(ledger, {base_trace(), base_trace()});
  append_traces(ledger, {base_trace()});
  const auto lines = kiv::base::read_lines(ledger);
  ASSERT_EQ(lines.lines.size(), 3u);
  // The third line comes from the second call, which shows that a later batch is added after the
  // earlier ones and does not replace them.
  EXPECT_EQ(lines.lines[2], trace_line(base_trace()));
  // No partial tail means that the last line, too, ends in a line feed, so the next append starts
  // on a line of its own.
  EXPECT_TRUE(lines.partial_tail.empty());
  // Exactly 0600: the group and others get no access to the ledger.
  EXPECT_EQ(fs::status(ledger).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A ledger path under a regular file cannot be created: an I/O error.
  try {
    append_traces(ledger / "x.jsonl", {base_trace()});
    ADD_FAILURE();
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.kind(), InferenceError::Kind::io);
  }
  fs::remove_all(dir);
}

GroundingBox box(std::string label, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return GroundingBox{std::move(label), std::nullopt, {a, b, c, d}};
}

// The first four numbers inside a closed box are its coordinates, whatever stands between them.
// With fewer than four the box is dropped, and further ones are ignored. The label is the nearest
// closed reference before the box, trimmed of white space, including the ideographic space;
// without one it is empty.
TEST(Grounding, Cases) {
  // Anything but a digit separates numbers, so "(-5,0.25,7)" reads as 5, 0, 25, 7. A number must
  // fit 32 bits: 4294967295 is accepted, while 4294967296 costs its box, though the box after it
  // is still read.
  const struct {
    std::string text;
    std::vector<GroundingBox> boxes;
  } cases[] = {
      {"", {}},
      {"a plain reply", {}},
      {"<|object_ref_start|>dog<|object_ref_end|><|box_start|>(10,20),(110,220)<|box_end|>", {box("dog", 10, 20, 110, 220)}},
      {"<|object_ref_start|>  dog \u3000<|object_ref_end|><|box_start|>(10,20),(110,220)<|box_end|>",
       {box("dog", 10, 20, 110, 220)}},
      {"<|box_start|>1 2 3 4<|box_end|>", {box("", 1, 2, 3, 4)}},
      {"<|object_ref_start|>a<|object_ref_end|> and <|object_ref_start|>b<|object_ref_end|><|box_start|>1,2,3,4<|box_end|>",
       {box("b", 1, 2, 3, 4)}},
      {"<|object_ref_start|>x<|object_ref_end|><|box_start|>(10,20),(110)<|box_end|>"
       "<|object_ref_start|>y<|object_ref_end|><|box_start|>(1,2),(3,4)<|box_end|>",
       {box("y", 1, 2, 3, 4)}},
      {"<|box_start|>(1,2),(3,4),(5,6)<|box_end|>", {box("", 1, 2, 3, 4)}},
      {"<|box_start|>(1,4294967296),(3,4)<|box_end|><|box_start|>(4294967295,0,0,0)<|box_end|>",
       {box("", 4294967295u, 0, 0, 0)}},
      {"<|box_start|>(-5,0.25,7)<|box_end|>", {box("", 5, 0, 25, 7)}},
      {"<|box_start|>(1,2,3,4)<|box_end|><|box_start|>(5,6,7,8)", {box("", 1, 2, 3, 4)}},
      {"<|box_start|><|box_end|><|box_start|>9,9,9,9<|box_end|>", {box("", 9, 9, 9, 9)}},
      // A label written after its box belongs to the next box.
      {"<|box_start|>1,2,3,4<|box_end|><|object_ref_start|>late<|object_ref_end|><|box_start|>5,6,7,8<|box_end|>",
       {box("", 1, 2, 3, 4), box("late", 5, 6, 7, 8)}},
      // An unclosed reference gives no label.
      {"<|object_ref_start|>open<|box_start|>1,2,3,4<|box_end|>", {box("", 1, 2, 3, 4)}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grounding_output(c.text), c.boxes) << c.text;
}

// Each error type puts its own prefix before the message, so a runner error carried inside an
// inference error shows both, the outer one first.
TEST(ProcessHooks, RunnerErrorDisplay) {
  EXPECT_EQ(RunnerError::declined("busy").display(), "runner declined: busy");
  EXPECT_EQ(RunnerError::failed("crashed").display(), "runner failed: crashed");
  EXPECT_EQ(InferenceError::inference_failed(RunnerError::failed("x").display()).display(),
            "inference failed: runner failed: x");
}

// Only the identity of this target matters: the test compares pointers and never calls generate.
class FakeTarget : public LocalOffloadTarget {
 public:
  boost::asio::awaitable<kiv::json::Value> generate(GenerateRequest) override { co_return kiv::json::Value(); }
};

TEST(ProcessHooks, WorkerSwitchAndOffloadSlot) {
  base::ManualClock clock;
  InferenceService service(ServiceConfig{}, make_remote_backend(http::Client(), AccountServices{}, clock), clock);
  ::unsetenv("KIV_INFERENCE_WORKER");
  EXPECT_FALSE(is_inference_worker());
  EXPECT_EQ(service.local_offload_target(), nullptr);
  auto target = std::make_shared<FakeTarget>();
  // Setting the slot returns the target it held before, which is null the first time.
  EXPECT_EQ(service.set_local_offload_target(target), nullptr);
  EXPECT_EQ(service.local_offload_target(), target);
  ::setenv("KIV_INFERENCE_WORKER", "", 1);
  // The variable counts as set even with an empty value: its presence makes the process a worker,
  // not its content.
  EXPECT_TRUE(is_inference_worker());
  EXPECT_EQ(service.local_offload_target(), nullptr);  // a worker never offloads
  ::unsetenv("KIV_INFERENCE_WORKER");
  // The slot kept its target while the worker variable hid it, so clearing the slot hands the same
  // pointer back.
  EXPECT_EQ(service.set_local_offload_target(nullptr), target);
  EXPECT_EQ(service.local_offload_target(), nullptr);
}

// The empty string needs its own check, because find_first_not_of returns npos for it as well.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// unique_temp_path creates the directory and does not merely name it, so each part of this test
// has to remove what it asked for.
TEST(ProcessHooks, ScratchDirectories) {
  const fs::path dir = unique_temp_path("stt");
  const std::string name = dir.filename().string();
  ASSERT_TRUE(name.starts_with("kiv-inference-stt-"));
  EXPECT_TRUE(all_digits(name.substr(std::string("kiv-inference-stt-").size())));
  EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(fs::is_directory(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the owner may enter or list the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(dir);

  // A stopped clock names the same directory twice: the second caller gets a later stamp.
  kiv::base::ManualClock clock;
  const fs::path first = unique_temp_path("tts", clock);
  const fs::path second = unique_temp_path("tts", clock);
  EXPECT_NE(first, second);
  fs::remove(first);
  fs::remove(second);

  // Threads asking for the same tag at once each get a private directory.
  constexpr int kThreads = 8;
  // Sized before the threads start: each one writes only its own element, so no lock is needed,
  // and the paths are read after all have been joined.
  std::vector<fs::path> made(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&made, &clock, i] { made[i] = unique_temp_path("audio-out", clock); });
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (const auto& p : made) fs::remove(p);

  // A directory someone else made first is not reused.
  kiv::base::ManualClock fixed;
  // The number in a directory name is the clock's system time in nanoseconds. Working it out from
  // the same stopped clock gives the very name the call below would try first.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(fixed.system_now().time_since_epoch()).count();
  const fs::path squatted = fs::temp_directory_path() / ("kiv-inference-sq-" + std::to_string(nanos));
  fs::create_directory(squatted);
  const fs::path mine = unique_temp_path("sq", fixed);
  EXPECT_NE(mine, squatted);
  fs::remove(mine);
  fs::remove(squatted);

  // A clock before 1970 is an inference failure.
  kiv::base::ManualClock early;
  // Five seconds before the epoch gives a negative time, which cannot serve as a stamp.
  early.set_system_now(kiv::base::Clock::SystemTime(std::chrono::seconds(-5)));
  try {
    (void)unique_temp_path("x", early);
    ADD_FAILURE();
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.kind(), InferenceError::Kind::inference_failed);
    EXPECT_TRUE(e.display().starts_with("inference failed: clock error: ")) << e.display();
  }
}

}  // namespace
}  // namespace kiv::inference
