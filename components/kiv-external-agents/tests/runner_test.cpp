// Runs of the coding-agent tools against the stand-in (testing/stand-ins/coding-agent, reached
// through the override settings): argument lists and stdin bytes, the MCP file, images, the three
// readers, time limits, cancellation and clean-up.
#include "kiv/external_agents/runner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/external_agents/images.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "stand_in.hpp"

namespace kiv::external_agents {
namespace runner_test {

namespace fs = std::filesystem;
using kiv::json::Value;
using Args = std::vector<std::string>;

// Going through the real decoder lets the tests write options as JSON; an empty text stands for
// all defaults.
InvokeOptions opts(std::string_view json) { return decode_invoke_options(json); }

TEST(ArgumentLists, ClaudeCodexGemini) {
  // These six arguments come first in each Claude call. The lambda cuts them off, so the
  // expectations below show just what an option adds, and the comparison with the empty options
  // checks the six themselves.
  const Args fixed{"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose"};
  auto claude = [&](std::string_view json, std::optional<std::string> mcp = {}) {
    Args args = build_claude_args(opts(json), mcp);
    return Args(args.begin() + static_cast<long>(fixed.size()), args.end());
  };
  EXPECT_EQ(build_claude_args(opts(""), {}), fixed);
  // A model of white space alone counts as not given, yet a model with other text is passed on
  // untrimmed, so " opus" keeps its leading space.
  EXPECT_EQ(claude(R"({"model":"  "})"), Args{});
  EXPECT_EQ(claude(R"({"model":" opus"})"), (Args{"--model", " opus"}));
  // An empty list is not the same as no list: the flag is still passed, with an empty value. The
  // names are joined by one space and empty names are kept, which is why ["","x"] becomes " x".
  EXPECT_EQ(claude(R"({"allowed_tools":[]})"), (Args{"--allowed-tools", ""}));
  EXPECT_EQ(claude(R"({"allowed_tools":["Read","Edit"]})"), (Args{"--allowed-tools", "Read Edit"}));
  EXPECT_EQ(claude(R"({"allowed_tools":["","x"]})"), (Args{"--allowed-tools", " x"}));
  // Zero turns is a value of its own and is passed on. The working directory adds no Claude
  // argument.
  EXPECT_EQ(claude(R"({"max_turns":0,"cwd":"/w"})", "/t/m.json"),
            (Args{"--max-turns", "0", "--mcp-config", "/t/m.json"}));

  const Args codex_fixed{"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "workspace-write"};
  auto codex = [&](std::string_view json) {
    InvokeOptions o = opts(json);
    // The endpoint is a parameter of its own here, so the lambda hands over the one from the
    // decoded options.
    Args args = build_codex_args(o, o.mcp_endpoint);
    return Args(args.begin() + static_cast<long>(codex_fixed.size()), args.end());
  };
  // The closing "-" stays last whatever options come before it; the task itself goes to Codex on
  // standard input. Turn limit, tool list and an empty endpoint add nothing to the Codex
  // arguments.
  EXPECT_EQ(codex(""), Args{"-"});
  EXPECT_EQ(codex(R"({"model":" m","cwd":"/work dir","max_turns":3,"allowed_tools":["a"],"mcp_endpoint":""})"),
            (Args{"-m", " m", "--cd", "/work dir", "-"}));
  EXPECT_EQ(codex(R"({"mcp_endpoint":"http://127.0.0.1:9/mcp"})"),
            (Args{"-c", R"(mcp_servers.kiv={type="http",url="http://127.0.0.1:9/mcp"})", "-"}));
  // A quote in the endpoint stays inside the TOML string.
  EXPECT_EQ(codex(R"({"mcp_endpoint":"http://h/\",evil=\"1\\\n"})"),
            (Args{"-c", R"(mcp_servers.kiv={type="http",url="http://h/\",evil=\"1\\\n"})", "-"}));

  // A staging directory without image paths adds no --include-directories, and neither the working
  // directory nor a blank model shows up in the arguments.
  EXPECT_EQ(build_gemini_args(opts(R"({"cwd":"/w","model":" "})"), "do it", {}, std::string("/t/.tmpabc")),
            (Args{"-p", "do it", "--yolo"}));
  // Image paths become @ references joined by spaces behind the task. With an empty task the
  // prompt starts right at the first reference, with no leading space.
  EXPECT_EQ(build_gemini_args(opts(R"({"model":"g"})"), "", {"/d/img0.png", "/d/img2.gif"}, std::string("/")),
            (Args{"-p", "@/d/img0.png @/d/img2.gif", "--yolo", "-m", "g", "--include-directories", "/"}));
}

TEST(ArgumentLists, McpConfigAndClaudeMessage) {
  EXPECT_EQ(build_mcp_config_json("http://x/\"q"), R"({"mcpServers":{"kiv":{"type":"http","url":"http://x/\"q"}}})");
  // Without attachments the content is a plain string. As soon as attachments are given it becomes
  // an array of blocks, even if none of them can be loaded.
  ClaudeUserMessage plain = build_claude_user_message("fix \"it\"", {});
  EXPECT_EQ(plain.line, R"({"message":{"content":"fix \"it\"","role":"user"},"type":"user"})");
  EXPECT_EQ(plain.images, 0u);
  // Neither a missing path nor a directory yields a block, and an empty task adds no text block,
  // so the array stays empty. The count covers loaded images, not requested ones.
  ClaudeUserMessage none = build_claude_user_message("", {{"/nonexistent.png", {}}, {"/", {}}});
  EXPECT_EQ(none.line, R"({"message":{"content":[],"role":"user"},"type":"user"})");
  EXPECT_EQ(none.images, 0u);
}

// Gives each image test a directory of its own and a collector that records the diagnostics, so
// that a test can check which skipped files were reported and which were passed over in silence.
class Images : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) { return dir.write(name, bytes); }
  std::string sized(const std::string& name, std::uint64_t size) {
    // The signature comes first so that the file still counts as a PNG after resize_file has
    // filled it up with zero bytes. The explicit length 4 takes exactly the signature bytes.
    const std::string path = dir.write(name, std::string("\x89PNG", 4));
    fs::resize_file(path, size);
    return path;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& e : capture->events()) {
      // The size is appended when the event carries one, so a single string comparison covers both
      // the text and the number.
      if (e.level == base::diag::Level::warn) out.push_back(e.message + (e.field_text("bytes") ? " " + *e.field_text("bytes") : ""));
    }
    return out;
  }
  kiv::testing::TempDir dir;
  std::shared_ptr<base::diag::CaptureCollector> capture = std::make_shared<base::diag::CaptureCollector>();
  // Must stay declared after capture: members are initialised in the order of declaration, and
  // this one is built from it.
  base::diag::ScopedCollector scoped{capture};
};

TEST_F(Images, CapKindsAndWarnings) {
  // The cap is inclusive: a file of exactly that size passes and one byte more fails.
  EXPECT_TRUE(image_within_size_cap(sized("cap.png", IMAGE_SIZE_CAP)));
  EXPECT_FALSE(image_within_size_cap(sized("over.png", IMAGE_SIZE_CAP + 1)));
  EXPECT_FALSE(image_within_size_cap(dir.at("missing")));
  EXPECT_FALSE(image_within_size_cap(dir.path().string()));
  // Four files were asked about, three were refused and one warning came out. Just the oversized
  // file is reported; the missing one and the directory give false silently. The number is the cap
  // of 33554432 bytes plus the one extra byte.
  EXPECT_EQ(warnings(), Args{"image attachment exceeds size cap; skipping 33554433"});

  // The kind is decided by the leading bytes alone. GIF needs the exact version 87a or 89a, RIFF
  // also needs WEBP after the four size bytes, and two of the three JPEG bytes are not enough. A
  // type of nullopt means the file is not loaded at all.
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  } cases[] = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string("\x89PNG", 4) + "anything", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a..", "image/gif"},
      {"GIF88a", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"\xFF\xD8", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const Case& c : cases) {
    // The name has no extension, so nothing but the content can tell the kind.
    const std::string path = file("k", c.bytes);
    std::optional<LoadedImage> loaded = load_image_attachment(path);
    EXPECT_EQ(loaded ? std::optional(loaded->media_type) : std::nullopt, c.type) << c.bytes;
    if (loaded) {
      EXPECT_EQ(loaded->bytes, c.bytes);
    }
  }
  // The loader keeps the same inclusive cap as the size check, so a file of the full size still
  // loads.
  EXPECT_TRUE(load_image_attachment(sized("cap2.png", IMAGE_SIZE_CAP)).has_value());
}

TEST_F(Images, ClaudeBlocksCodexPathsGeminiPositions) {
  const std::string jpeg = file("photo.png", "\xFF\xD8\xFF\xE0");  // declared png, is a JPEG
  const std::string gif = file("anim", "GIF89a!");
  const std::string text = file("notes.txt", "hello");
  // Positions matter below: 0 is missing, 1 is the JPEG declared as PNG, 2 is the GIF and 3 is no
  // image.
  const std::vector<ImageAttachment> attachments{{dir.at("gone"), {}}, {jpeg, "image/png"}, {gif, {}}, {text, {}}};

  ClaudeUserMessage message = build_claude_user_message("look", attachments);
  // Only positions 1 and 2 become blocks. The media type follows the bytes, so photo.png goes out
  // as image/jpeg in spite of its name and its declared type.
  EXPECT_EQ(message.images, 2u);
  EXPECT_EQ(message.line,
            R"({"message":{"content":[{"text":"look","type":"text"},)"
            R"({"source":{"data":"/9j/4A==","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"R0lGODlhIQ==","media_type":"image/gif","type":"base64"},"type":"image"}],)"
            R"("role":"user"},"type":"user"})");

  InvokeOptions o;
  o.attachments = attachments;
  const Args codex = build_codex_args(o, {});
  // Codex is given paths and not contents, so the text file is passed along without a look at its
  // kind. Seven arguments are three --image pairs and the closing "-".
  EXPECT_EQ(Args(codex.end() - 7, codex.end()), (Args{"--image", jpeg, "--image", gif, "--image", text, "-"}));

  kiv::testing::ScopedEnv env{"TMPDIR"};
  // Staging follows TMPDIR, so pointing it at the test directory lets the parent path be checked
  // exactly.
  env.set("TMPDIR", dir.path().string());
  fs::path staged_dir;
  {
    // The staging directory lives as long as this object. The inner block ends that life, and the
    // path is copied out first so the removal can be checked afterwards.
    StagedImages staged = stage_gemini_images(attachments);
    ASSERT_TRUE(staged.dir.has_value());
    staged_dir = staged.dir->path();
    EXPECT_EQ(staged_dir.parent_path(), dir.path());
    EXPECT_EQ(staged_dir.filename().string().substr(0, 4), ".tmp");
    EXPECT_EQ(fs::status(staged_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // The number in a staged name is the position in the attachment list, not a count of accepted
    // files: the missing position 0 leaves a gap, and the first staged image is img1. The
    // extension follows the detected kind, so photo.png is staged as .jpg.
    EXPECT_EQ(staged.paths, (Args{(staged_dir / "img1.jpg").string(), (staged_dir / "img2.gif").string()}));
    EXPECT_EQ(kiv::testing::slurp(staged.paths[1]), "GIF89a!");
  }
  EXPECT_FALSE(fs::exists(staged_dir));
  // With nothing to stage no directory is created, so there is nothing to remove either.
  EXPECT_FALSE(stage_gemini_images({}).dir.has_value());
}

// A temporary HOME, TMPDIR and PATH, stand-in links with their scripts and the log of starts.
class Runs : public ::testing::Test {
 protected:
  // PATH points at an empty directory so that an agent installed on the machine cannot be found by
  // a PATH lookup; a test sees just the tools it links itself. TMPDIR gets a directory of its own
  // because tmp_empty() must not see the log or the links.
  Runs() {
    dir.mkdir("tmp");
    dir.mkdir("home");
    dir.mkdir("empty");
    env.set("TMPDIR", dir.at("tmp"));
    env.set("HOME", dir.at("home"));
    env.set("PATH", dir.at("empty"));
    env.set("KIV_AGENT_STAND_IN_LOG", dir.at("log.jsonl"));
  }

  // The stand-in playing `tool` ("claude", "codex", "gemini") answers a run with `step`.
  void tool(const std::string& name, Value step) {
    // The counter gives each call a fresh directory. A test may link the same tool several times,
    // and create_symlink fails on a path that exists already: two calls for codex use bin-codex0
    // and bin-codex1.
    const fs::path bin = dir / ("bin-" + name + std::to_string(links++));
    const std::string link = test::link_stand_in(bin, name, Value::object({{"run", std::move(step)}}));
    // Any name other than claude and codex sets the Gemini variable.
    env.set(name == "claude" ? "KIV_CLAUDE_CODE_BIN" : name == "codex" ? "KIV_CODEX_BIN" : "KIV_GEMINI_BIN", link);
  }

  // Blocks until the run has ended, so a sink may write to locals of the test and the test may
  // read them afterwards. The id is the agent's and not the link's: the tool linked as "claude"
  // runs under "claude-code".
  RunOutcome run(const std::string& id, const std::string& task, std::string_view options = "",
                 OnEvent on_event = {}, CancelFlag cancel = {}) {
    return kiv::testing::run(run_external_agent(id, task, opts(options), std::move(on_event), std::move(cancel)));
  }

  // The runs of the log (detection's "--version" probes left out).
  std::vector<Value> starts() {
    std::vector<Value> runs;
    for (Value& line : test::log_lines(dir / "log.jsonl")) {
      // The size is tested first, because a start without arguments has no second element to
      // compare.
      if (line["argv"].as_array().size() < 2 || line["argv"][1] != Value("--version")) runs.push_back(std::move(line));
    }
    return runs;
  }
  Value last_start() {
    auto lines = starts();
    return lines.empty() ? Value() : lines.back();
  }
  // True once the run has removed its MCP file or staged images. It says something only for runs
  // that had such files to create, which is why many tests pass an endpoint or an image.
  bool tmp_empty() { return fs::is_empty(dir.at("tmp")); }

  // Declared before env, so on teardown env goes first and the directory that its values point
  // into goes after it.
  kiv::testing::TempDir dir;
  kiv::testing::ScopedEnv env{"KIV_CLAUDE_CODE_BIN", "KIV_CODEX_BIN", "KIV_GEMINI_BIN", "KIV_AGENT_STAND_IN_SCRIPT",
                              "KIV_AGENT_STAND_IN_LOG", "TMPDIR", "HOME", "PATH",
                              "KIV_AGENT_OUTPUT_LIMIT_BYTES", "KIV_AGENT_LINE_LIMIT_BYTES"};
  int links = 0;
};

// A failed run is recorded as a test failure and replaced by an empty result, so the caller's
// comparisons go on without reading the value of a failed outcome.
ExternalAgentResult result_of(const RunOutcome& outcome) {
  if (!outcome) {
    ADD_FAILURE() << outcome.error().message();
    return {};
  }
  return outcome.value();
}

// For a run that succeeded this gives a text no expectation uses, so the comparison fails with a
// readable message.
std::string error_of(const RunOutcome& outcome) {
  return !outcome ? outcome.error().message() : "(a result)";
}

Value lines(std::initializer_list<const char*> list) {
  Value out = Value::array({});
  for (const char* l : list) out.as_array().push_back(l);
  return out;
}

TEST_F(Runs, ResolvingTheTool) {
  tool("codex", Value::object());
  // The agent's id is claude-code, so the bare tool name is unknown. An unknown id and a known
  // agent that is not installed give the same error.
  EXPECT_EQ(error_of(run("claude", "t")), "subprocess spawn failed: no detected external agent with id `claude`");
  EXPECT_EQ(error_of(run("claude-code", "t")),
            "subprocess spawn failed: no detected external agent with id `claude-code`");
  // The message quotes at most 200 bytes of the id and states the full length, so a huge id cannot
  // blow up the error text.
  EXPECT_EQ(error_of(run(std::string(2'000'000, 'i'), "t")),
            "subprocess spawn failed: no detected external agent with id `" + std::string(200, 'i') +
                "` (first 200 of 2000000 bytes)");
  const std::string plain = dir.write("bin-x/gemini", "#!/bin/sh\n");  // no execute bit
  env.set("KIV_GEMINI_BIN", plain);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check: the text may go on after the quoted part.
  EXPECT_EQ(error_of(run("gemini", "t")).rfind(
                "subprocess spawn failed: external agent `gemini` is installed but cannot be executed: file is not "
                "executable (no +x bit)",
                0),
            0u);
}

TEST_F(Runs, ClaudeArgumentsStdinMcpFileAndEvents) {
  tool("claude", Value::object({{"stdout", lines({R"({"type":"system","subtype":"init","session_id":"s1"})",
                                                  R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s1","num_turns":2,"duration_ms":7,"total_cost_usd":0.5})"})}}));
  std::vector<StreamEvent> seen;
  // The sink holds a reference to the vector, so the vector has to outlive the run; run()
  // guarantees that by waiting for the end.
  OnEvent sink = std::make_shared<const std::function<void(StreamEvent)>>([&](StreamEvent e) { seen.push_back(std::move(e)); });
  ExternalAgentResult r = result_of(run("claude-code", "fix \u00e9", R"({"mcp_endpoint":"http://127.0.0.1:1/mcp","max_turns":0})", sink));
  // Turns, duration and cost are taken from the result event, and the optional fields it fills are
  // written out.
  EXPECT_EQ(kiv::json::write(r),
            R"({"answer":"done","session_id":"s1","turns":2,"tool_calls":0,"tool_uses":[],"duration_ms":7,"total_cost_usd":0.5,"is_error":false})");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SystemEventData>(seen[0]));
  const Value start = last_start();
  // The message is a single line closed by a newline, and the accented letter travels as raw
  // UTF-8, not as an escape.
  EXPECT_EQ(start["stdin"].as_string(), "{\"message\":{\"content\":\"fix \u00e9\",\"role\":\"user\"},\"type\":\"user\"}\n");
  const auto& argv = start["argv"].as_array();
  // One program name, the six fixed arguments and two pairs make eleven. The turn limit therefore
  // sits at 7 and 8, the config file at 9 and 10.
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[7].as_string(), "--max-turns");
  EXPECT_EQ(argv[9].as_string(), "--mcp-config");
  const std::string mcp = argv[10].as_string();
  EXPECT_EQ(fs::path(mcp).parent_path(), fs::path(dir.at("tmp")));
  EXPECT_EQ(fs::path(mcp).filename().string().substr(0, 15), "kiv-mcp-config-");
  EXPECT_EQ(fs::path(mcp).filename().string().size(), 15u + 6 + 5);
  EXPECT_EQ(start["paths"][mcp]["mode"].get_u64().value_or(0), 0600u);
  EXPECT_EQ(start["paths"][mcp]["text"].as_string(), R"({"mcpServers":{"kiv":{"type":"http","url":"http://127.0.0.1:1/mcp"}}})");
  EXPECT_TRUE(tmp_empty());
}

// One scripted run and the result it must give. The tool is the link name; the loop turns it into
// the agent id.
struct ReaderCase {
  const char* name;
  const char* tool;
  Value step;
  const char* result;  // the result's JSON, duration_ms left out
};

// Runs each reader over scripted output and compares the whole result, so a field that appears or
// vanishes is noticed as well. An empty session id and an absent error are left out of the written
// result.
TEST_F(Runs, ReaderTables) {
  // Claude: the last result event decides answer and is_error, but the first error text stays, so
  // "b" comes with the error of "a". Without num_turns the assistant events are counted. Codex:
  // the first thread id stays, two turn.started and one turn.completed give 2 turns, and message
  // texts are joined. An item with both arguments and input reports arguments; file_edit is no
  // tool call. A missing message outranks exit code 2, whose stderr is then not reported. Death by
  // a signal reads as exit code -1.
  const ReaderCase cases[] = {
      {"claude two results, the second wins", "claude",
       Value::object({{"stdout", lines({R"({"type":"assistant","message":{"content":[]},"session_id":"","uuid":""})",
                                        R"({"type":"result","subtype":"x","is_error":true,"result":"a","total_cost_usd":1,"session_id":""})",
                                        R"({"type":"result","subtype":"y","is_error":false,"result":"b","session_id":""})"})}}),
       R"j({"answer":"b","turns":1,"tool_calls":0,"tool_uses":[],"is_error":false,"error":"agent reported error (subtype=x, terminal=None)"})j"},
      {"claude malformed first line", "claude",
       Value::object({{"stdout", lines({"{oops", R"({"type":"result","subtype":"s","is_error":false,"result":"ok","session_id":""})"})}}),
       R"j({"answer":"ok","turns":0,"tool_calls":0,"tool_uses":[],"is_error":false,"error":"malformed JSON: key must be a string at line 1 column 2"})j"},
      {"claude tool-use blocks and terminal reason", "claude",
       Value::object({{"stdout", lines({R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"p":1}},{"type":"text","text":"x"},{"type":"tool_use","name":5}]},"session_id":"","uuid":""})",
                                        R"({"type":"result","subtype":"err","is_error":true,"terminal_reason":"q\"\n\u0001","session_id":""})"})}}),
       R"j({"answer":"","turns":1,"tool_calls":2,"tool_uses":[{"id":"t1","name":"Read","input":{"p":1}},{"id":"","name":"","input":null}],"is_error":true,"error":"agent reported error (subtype=err, terminal=Some(\"q\\\"\\n\\u{1}\"))"})j"},
      {"claude without a result event", "claude",
       Value::object({{"stdout", lines({R"({"type":"system","subtype":"init","session_id":"s"})"})}}),
       R"j({"answer":"","session_id":"s","turns":0,"tool_calls":0,"tool_uses":[],"is_error":true,"error":"claude produced no result event"})j"},
      {"claude killed by a signal", "claude",
       Value::object({{"stdout", lines({R"({"type":"result","subtype":"s","is_error":false,"result":"r","session_id":""})"})},
                      {"stderr", " boom \n"}, {"signal", 9}}),
       R"j({"answer":"r","turns":0,"tool_calls":0,"tool_uses":[],"is_error":true,"error":"exit code -1: boom"})j"},
      {"codex messages, threads, tools, turns", "codex",
       Value::object({{"stdout", lines({R"({"type":"thread.started","thread_id":"th1"})", "plain text",
                                        R"({"type":"thread.started","thread_id":"th2"})", R"({"type":"turn.started"})",
                                        R"({"type":"turn.started"})", R"({"type":"turn.completed"})",
                                        R"({"type":"item.completed","item":{"type":"agent_message","text":"a"}})",
                                        R"({"type":"item.completed","item":{"type":"x_tool_y","id":"i1","arguments":"{\"k\":1}","input":2}})",
                                        R"({"type":"item.completed","item":{"type":"function_call","name":"f"}})",
                                        R"({"type":"item.completed","item":{"type":"file_edit","name":"no"}})",
                                        R"({"type":"item.completed","item":{"type":"agent_message","text":"b\n"}})"})}}),
       R"j({"answer":"ab\n","session_id":"th1","turns":2,"tool_calls":2,"tool_uses":[{"id":"i1","name":"x_tool_y","input":"{\"k\":1}"},{"id":"","name":"f","input":null}],"is_error":false})j"},
      {"codex empty message and exit 2", "codex",
       Value::object({{"stdout", lines({R"({"type":"item.completed","item":{"type":"agent_message","text":""}})"})},
                      {"stderr", "not read"}, {"exit", 2}}),
       R"j({"answer":"","turns":0,"tool_calls":0,"tool_uses":[],"is_error":true,"error":"codex produced no agent_message"})j"},
      {"codex exit code with stderr", "codex",
       Value::object({{"stdout", lines({R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})"})},
                      {"stderr", "\n  bad thing\n"}, {"exit", 3}}),
       R"j({"answer":"x","turns":0,"tool_calls":0,"tool_uses":[],"is_error":true,"error":"exit code 3: bad thing"})j"},
      {"gemini answer", "gemini", Value::object({{"stdout", " \n the answer \n"}}),
       R"j({"answer":"the answer","turns":0,"tool_calls":0,"tool_uses":[],"is_error":false})j"},
      {"gemini blank output", "gemini", Value::object({{"stdout", "  \n"}}),
       R"j({"answer":"","turns":0,"tool_calls":0,"tool_uses":[],"is_error":true,"error":"gemini produced no stdout output"})j"},
      {"gemini exit 1, partial, not UTF-8", "gemini",
       Value::object({{"stdout", "partial "}, {"stdout_hex", "ff"}, {"stderr", " why \n"}, {"exit", 1}}),
       "{\"answer\":\"partial \xEF\xBF\xBD\",\"turns\":0,\"tool_calls\":0,\"tool_uses\":[],\"is_error\":true,\"error\":\"exit code 1: why\"}"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.tool, c.step);
    const std::string id = std::string(c.tool) == "claude" ? "claude-code" : c.tool;
    ExternalAgentResult r = result_of(run(id, "task"));
    // Durations vary from run to run, so the field takes no part in the comparison.
    r.duration_ms = 0;
    // Comparing parsed values and not texts makes the order of the members irrelevant.
    Value written = kiv::json::parse(kiv::json::write(r));
    written.as_object().erase("duration_ms");
    EXPECT_EQ(written, kiv::json::parse(c.result)) << kiv::json::write(r);
  }
}

TEST_F(Runs, SinkEventsOfCodexAndGemini) {
  std::vector<StreamEvent> seen;
  // Codex and Gemini output reaches the sink as the same event types that Claude's stream has, so
  // a consumer needs just one set of handlers.
  OnEvent sink = std::make_shared<const std::function<void(StreamEvent)>>([&](StreamEvent e) { seen.push_back(std::move(e)); });
  tool("codex", Value::object({{"stdout", lines({R"({"type":"thread.started"})", R"({"type":"thread.started","thread_id":"t"})",
                                                 R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})",
                                                 R"({"type":"item.completed","item":{"type":"tool_call","id":"c","input":[1]}})"})}}));
  EXPECT_EQ(result_of(run("codex", "x", "", sink)).answer, "hi");
  ASSERT_EQ(seen.size(), 4u);
  // A thread event without an id is still passed on, with an empty session id. The next one brings
  // "t", which the later assistant events carry as well.
  EXPECT_EQ(std::get<SystemEventData>(seen[0]).session_id, "");
  EXPECT_EQ(std::get<SystemEventData>(seen[1]).session_id, "t");
  EXPECT_EQ(std::get<SystemEventData>(seen[1]).subtype, "init");
  EXPECT_EQ(std::get<AssistantEventData>(seen[2]).message,
            kiv::json::parse(R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})"));
  // The item has no name, so its type "tool_call" stands in for it.
  EXPECT_EQ(std::get<AssistantEventData>(seen[3]).message,
            kiv::json::parse(R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"tool_call","input":[1]}]})"));
  EXPECT_EQ(std::get<AssistantEventData>(seen[3]).session_id, "t");
  // Codex gets the bare task, without the JSON wrapping and the final newline that Claude gets.
  EXPECT_EQ(last_start()["stdin"].as_string(), "x");

  // The sink goes on appending to the same vector, so it is emptied before the Gemini runs are
  // counted.
  seen.clear();
  tool("gemini", Value::object({{"stdout", "  \n"}}));
  run("gemini", "q", "", sink);
  // Blank output is no answer and sends no event; output with text sends exactly one, which has no
  // session id to carry.
  EXPECT_TRUE(seen.empty());
  tool("gemini", Value::object({{"stdout", "ok"}}));
  run("gemini", "q", R"({"mcp_endpoint":"http://x"})", sink);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<AssistantEventData>(seen[0]).session_id, "");
  const Value start = last_start();
  EXPECT_EQ(start["env"]["GEMINI_CLI_TRUST_WORKSPACE"].as_string(), "true");
  // Gemini takes its prompt as an argument, so nothing is written to its standard input.
  EXPECT_EQ(start["stdin"].as_string(), "");
}

TEST_F(Runs, NonUtf8LineIsAReadError) {
  // The byte ff cannot occur in UTF-8. For the line readers it ends the whole run in an error,
  // while Gemini's reader puts a replacement character in its place. The Claude case has no
  // newline after it, so an unterminated last line is checked too.
  tool("codex", Value::object({{"stdout_hex", "7b7d0aff0a"}}));
  EXPECT_EQ(error_of(run("codex", "t")), "subprocess I/O failed: stdout read: stream did not contain valid UTF-8");
  tool("claude", Value::object({{"stdout_hex", "ff"}}));
  EXPECT_EQ(error_of(run("claude-code", "t")), "subprocess I/O failed: stdout read: stream did not contain valid UTF-8");
}

TEST_F(Runs, ToolFloodingItsOutputBeforeReadingTheTask) {
  tool("codex", Value::object({{"flood", 2'000'000},
                               {"stdout", lines({R"({"type":"item.completed","item":{"type":"agent_message","text":"read"}})"})}}));
  // The tool writes 2,000,000 bytes before it reads its input. If the runner wrote the whole task
  // before it read any output, both sides would wait on a full pipe until the time limit, so
  // writing and reading have to overlap.
  const std::string task(300'000, 't');  // more than a pipe holds
  ExternalAgentResult r = result_of(run("codex", task, R"({"timeout_secs":60})"));
  EXPECT_EQ(r.answer, "read");
  EXPECT_EQ(last_start()["stdin"].as_string(), task);
}

TEST_F(Runs, OutputPastItsLimitsFailsTheRun) {
  struct Case {
    const char* name;
    const char* tool;
    Value step;
    const char* error;
  };
  // Longer than the line limit of 4096 and far below the total of 100000, so these rows can trip
  // only the line limit. They cover a line that never ends and one that does.
  const std::string long_line(5'000, 'x');
  const char* total = "subprocess output limit exceeded: standard output longer than 100000 bytes (setting "
                      "KIV_AGENT_OUTPUT_LIMIT_BYTES)";
  const char* line = "subprocess output limit exceeded: a line of standard output longer than 4096 bytes (setting "
                     "KIV_AGENT_LINE_LIMIT_BYTES)";
  const Case cases[] = {
      // The tool keeps running after its flood: only the limit ends the run before its time limit.
      {"codex lines past the total", "codex", Value::object({{"flood", 2'000'000}, {"hang", true}}), total},
      {"claude lines past the total", "claude", Value::object({{"flood", 2'000'000}, {"hang", true}}), total},
      {"gemini output past the total", "gemini", Value::object({{"flood", 2'000'000}}), total},
      {"claude one long line", "claude", Value::object({{"stdout", long_line}, {"hang", true}}), line},
      {"codex one long terminated line", "codex", Value::object({{"stdout", lines({long_line.c_str()})}}), line},
  };
  env.set("KIV_AGENT_OUTPUT_LIMIT_BYTES", "100000");
  env.set("KIV_AGENT_LINE_LIMIT_BYTES", "4096");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.tool, c.step);
    const std::string id = std::string(c.tool) == "claude" ? "claude-code" : c.tool;
    // A limit that went unnoticed would leave the hanging tools to the 30 second limit, and the
    // error would then be the one for a timeout.
    EXPECT_EQ(error_of(run(id, "t", R"({"timeout_secs":30})")), c.error);
  }
  // Within the limits the same tools answer.
  tool("codex", Value::object({{"flood", 90'000},
                               {"stdout", lines({R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})"})}}));
  EXPECT_EQ(result_of(run("codex", "t")).answer, "ok");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Runs, GeminiImagesStagedAndRemoved) {
  const std::vector<std::string> files{dir.at("missing.png"), dir.write("a.jpg", "\xFF\xD8\xFF"), dir.write("b", "GIF87a")};
  tool("gemini", Value::object({{"stdout", "seen"}}));
  // The paths are pasted into the JSON without escaping, which works as long as the temporary path
  // holds no quote or backslash.
  const std::string options = R"({"attachments":[{"path":")" + files[0] + R"("},{"path":")" + files[1] +
                              R"("},{"path":")" + files[2] + R"("}]})";
  ExternalAgentResult r = result_of(run("gemini", "see", options));
  // The missing file is counted as dropped and the run goes on with the other two.
  EXPECT_EQ(r.dropped_attachments, 1u);
  const Value start = last_start();
  const auto& argv = start["argv"].as_array();
  // Program name, -p, the prompt, --yolo, --include-directories and the staging directory make
  // six. The staged names keep the list positions 1 and 2.
  ASSERT_EQ(argv.size(), 6u);
  const std::string staging = argv[5].as_string();
  EXPECT_EQ(argv[2].as_string(), "see @" + staging + "/img1.jpg @" + staging + "/img2.gif");
  EXPECT_EQ(start["paths"][staging]["mode"].get_u64().value_or(0), 0700u);
  EXPECT_EQ(start["paths"][staging + "/img2.gif"]["text"].as_string(), "GIF87a");
  EXPECT_TRUE(tmp_empty());
}

// The default is 300 seconds, and given values are held between 1 and 3600: 0 becomes 1 and 86400
// becomes 3600.
TEST(TimeLimit, ClampsAtBothEnds) {
  EXPECT_EQ(effective_timeout_secs(opts("")), 300u);
  EXPECT_EQ(effective_timeout_secs(opts(R"({"timeout_secs":0})")), 1u);
  EXPECT_EQ(effective_timeout_secs(opts(R"({"timeout_secs":86400})")), 3600u);
  EXPECT_EQ(effective_timeout_secs(opts(R"({"timeout_secs":3600})")), 3600u);
}

TEST_F(Runs, TimedOutRunKillsReapsAndRemovesItsFiles) {
  // One line of output comes before the hang, so the limit strikes a run whose reader has already
  // had something to read.
  tool("claude", Value::object({{"stdout", "{}\n"}, {"hang", true}}));
  const auto t0 = std::chrono::steady_clock::now();
  // The requested 0 is raised to 1, and the message names the limit that was applied.
  EXPECT_EQ(error_of(run("claude-code", "t", R"({"timeout_secs":0,"mcp_endpoint":"http://e"})")),
            "subprocess timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // A pid missing from the log reads as 0, and kill(0, 0) succeeds because it asks about the
  // caller's own process group, so the check below would fail and not pass by accident.
  const auto pid = static_cast<pid_t>(last_start()["pid"].get_u64().value_or(0));
  EXPECT_TRUE(kiv::testing::process_gone(pid));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie of ours
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Runs, CancelledRunsKillReapAndRemoveTheirFiles) {
  const std::string image = dir.write("i.png", "\x89PNG");
  for (const char* name : {"gemini", "codex"}) {
    SCOPED_TRACE(name);
    // Without this the wait below would be satisfied by the previous tool's entry, and the flag
    // could be set before the new tool has started.
    fs::remove(dir / "log.jsonl");
    tool(name, Value::object({{"hang", true}}));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto done = kiv::testing::start(run_external_agent(
        name, "t", opts(R"({"attachments":[{"path":")" + image + R"("}]})"), {}, flag));
    ASSERT_TRUE(kiv::testing::eventually([&] { return !starts().empty(); }));
    // Gemini alone stages copies, so only there must files exist during the run; Codex is pointed
    // at the original image. This shows that the later empty check has something to prove.
    if (std::string(name) == "gemini") {
      EXPECT_FALSE(tmp_empty()) << kiv::json::to_string(last_start()["argv"]);
    }
    flag->store(true, std::memory_order_release);
    // The bounded wait comes before get(), which would otherwise block the test for good if the
    // run ignored the flag.
    ASSERT_EQ(done.wait_for(kiv::testing::kSoon), std::future_status::ready);
    EXPECT_EQ(error_of(done.get()), "subprocess cancelled");
    // A killed child that nobody has waited for still exists as a zombie and would make kill()
    // return 0, so a non-zero result shows that it was reaped too.
    EXPECT_NE(::kill(static_cast<pid_t>(last_start()["pid"].get_u64().value_or(0)), 0), 0);
    EXPECT_TRUE(tmp_empty());
  }
  // A flag set before the run still starts the tool, which is then killed.
  fs::remove(dir / "log.jsonl");
  tool("claude", Value::object({{"hang", true}}));
  auto set = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(error_of(run("claude-code", "t", R"({"mcp_endpoint":"http://e"})", {}, set)), "subprocess cancelled");
  EXPECT_TRUE(tmp_empty());
}

// Straight on the runtime's executor, with no strand, the run still races its output against the
// time limit and the flag one branch at a time: whichever ends first, the others are cancelled.
TEST_F(Runs, RunsStartedOnTheBareExecutor) {
  const std::string result_line = R"({"type":"result","subtype":"s","is_error":false,"result":"ok","session_id":""})";
  // The outcome is the answer for a run that succeeds and the error text for one that fails. The
  // options are a fragment that goes behind the endpoint member, so a non-empty one begins with a
  // comma.
  struct Case {
    const char* name;
    Value step;
    const char* options;
    bool flagged;
    std::string outcome;
  };
  const Case cases[] = {
      {"answered", Value::object({{"stdout", lines({result_line.c_str()})}}), "", false, "ok"},
      {"timed out", Value::object({{"hang", true}}), R"(,"timeout_secs":0)", false, "subprocess timed out after 1s"},
      {"cancelled", Value::object({{"hang", true}}), "", true, "subprocess cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "log.jsonl");
    tool("claude", c.step);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Each case passes an endpoint, so there is a config file whose removal the last check can
    // see.
    auto done = kiv::testing::start_on_bare_executor(run_external_agent(
        "claude-code", "t", opts(std::string(R"({"mcp_endpoint":"http://e")") + c.options + "}"), {}, flag));
    // The flag is raised only after the tool shows up in the log, so the cancellation meets a
    // running process.
    if (c.flagged) {
      ASSERT_TRUE(kiv::testing::eventually([&] { return !starts().empty(); }));
      flag->store(true, std::memory_order_release);
    }
    ASSERT_EQ(done.wait_for(kiv::testing::kSoon), std::future_status::ready);
    const RunOutcome outcome = done.get();
    EXPECT_EQ(outcome ? outcome.value().answer : outcome.error().message(), c.outcome);
    EXPECT_NE(::kill(static_cast<pid_t>(last_start()["pid"].get_u64().value_or(0)), 0), 0);
    EXPECT_TRUE(tmp_empty());
  }
}

TEST_F(Runs, CancellingTheAwaitingTaskCleansUpToo) {
  tool("claude", Value::object({{"hang", true}}));
  base::CancellationToken token;
  // The pointer is passed as a parameter and not captured: parameters are copied into the
  // coroutine's frame, whereas the lambda object is a temporary that is gone before the coroutine
  // ends.
  auto done = kiv::testing::start(base::until_cancelled(
      [](Runs* self) -> boost::asio::awaitable<void> {
        co_await run_external_agent("claude-code", "t", opts(R"({"mcp_endpoint":"http://e"})"));
        (void)self;
      }(this),
      token));
  ASSERT_TRUE(kiv::testing::eventually([&] { return !starts().empty(); }));
  token.cancel();
  ASSERT_EQ(done.wait_for(kiv::testing::kSoon), std::future_status::ready);
  // Cancelling the awaiting task, unlike raising the flag, surfaces as an exception and gives no
  // RunOutcome. The checks after it do not poll, so process and files must be gone once the future
  // is ready.
  EXPECT_THROW(done.get(), boost::system::system_error);
  EXPECT_NE(::kill(static_cast<pid_t>(last_start()["pid"].get_u64().value_or(0)), 0), 0);
  EXPECT_TRUE(tmp_empty());
}

}  // namespace
}  // namespace kiv::external_agents
