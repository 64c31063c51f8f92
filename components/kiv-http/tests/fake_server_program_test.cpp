// The script-driven fake server program that tests in other languages start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/http/client.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::http {
namespace fake_server_program_test {

using namespace std::chrono_literals;

TEST(FakeServerProgram, ServesItsScriptAndReportsRequests) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // script.
  auto script = std::filesystem::temp_directory_path() / ("kiv-fake-script-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before the program starts.
  std::ofstream(script) << R"({"routes": {
      "/v1/chat": [{"status": 201, "headers": [["X-A", "1"]], "body": "first"},
                   {"sse": {"events": ["a", "b"], "crlf": true}}]},
    "hub": {"org/m": {"config.json": "{}"}}})";
  base::ProcessSpec launch;
  launch.program = (kiv::testing::binary_dir() / "testing" / "kiv_fake_http_server").string();
  launch.args = {script.string()};
  launch.stdin_mode = base::Stdio::pipe;
  auto child = base::Process::spawn(launch);
  // The program announces itself with one line of JSON holding its address and port; no request
  // can be made before that line is read.
  auto line = child.read_line(base::OutputStream::out, base::wait_deadline(10s));
  ASSERT_EQ(line.status, base::StreamRead::Status::data);
  json::Value hello = json::parse(line.text);
  std::string base_url = hello["base_url"].as_string();
  EXPECT_EQ(base_url, "http://127.0.0.1:" + std::to_string(*hello["port"].get_u64()));

  base::AsyncRuntime rt{base::AsyncRuntimeOptions{.worker_threads = 1}};
  Client client;
  Response first = rt.block_on(client.send(post_json(base_url + "/v1/chat", json::Value::object({{"q", 1}}))));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.headers.get("x-a"), "1");
  EXPECT_EQ(rt.block_on(client.send(get(base_url + "/v1/chat"))).body, "data: a\r\n\r\ndata: b\r\n\r\n");
  // The "hub" entry of the script is served under a resolve/main path, built from the repository
  // and file name.
  EXPECT_EQ(rt.block_on(client.send(get(base_url + "/org/m/resolve/main/config.json"))).body, "{}");
  json::Value seen = rt.block_on(client.send(get(base_url + "/__kiv/requests"))).json();
  // One POST and two GETs; the query for the list does not count itself.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["body"], json::Value(R"({"q":1})"));
  EXPECT_EQ(seen[0]["method"], json::Value("POST"));

  // The end of its standard input tells the program to stop, and it must then exit with code 0
  // within 10 s.
  child.close_stdin();
  auto status = child.wait(base::wait_deadline(10s));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  std::filesystem::remove(script);
}

}  // namespace
}  // namespace kiv::http
