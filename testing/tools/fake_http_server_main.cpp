// kiv_fake_http_server SCRIPT.json: serves a scripted FakeHttpServer (and optionally a fake model
// hub) on 127.0.0.1 for tests written in other languages.
//
// It prints one JSON line {"port": N, "base_url": "...", "ca_file": "..."} once it listens, then
// serves until its standard input reaches end of file or it receives SIGTERM or SIGINT. The
// recorded requests are available at GET /__kiv/requests.
//
// Script: {"tls": bool, "routes": {"/path": [reply, ...]}, "hub": {"org/repo": {"file": "text"}}}
// where a reply is {"status", "reason", "headers": [[name, value], ...], "body",
// "chunks": [{"delay_ms", "data"}], "sse": {"events": [...], "crlf": bool, "gap_ms": n},
// "head_delay_ms", "drop", "drop_mid_body", "repeat"}; every member is optional.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "kiv/base/file.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/fake_hub.hpp"

namespace {

using kiv::json::Value;
using kiv::testing::ScriptedReply;

std::chrono::milliseconds ms(const Value& v) {
  return std::chrono::milliseconds(v.get_u64().value_or(0));
}

ScriptedReply reply_of(const Value& v) {
  ScriptedReply r;
  if (const auto* sse = v.find("sse")) {
    std::vector<std::string> events;
    for (const auto& e : (*sse)["events"].get_array() ? *(*sse)["events"].get_array() : kiv::json::Array{}) {
      events.push_back(e.as_string());
    }
    const bool* crlf = (*sse)["crlf"].get_bool();
    r = ScriptedReply::sse(events, crlf != nullptr && *crlf, ms((*sse)["gap_ms"]));
  }
  if (auto s = v["status"].get_u64()) r.status = static_cast<int>(*s);
  if (const auto* s = v["reason"].get_string()) r.reason = *s;
  if (const auto* hs = v["headers"].get_array()) {
    for (const auto& h : *hs) r.headers.emplace_back(h[0].as_string(), h[1].as_string());
  }
  if (const auto* s = v["body"].get_string()) r.body = *s;
  if (const auto* cs = v["chunks"].get_array()) {
    for (const auto& c : *cs) r.chunks.push_back({ms(c["delay_ms"]), c["data"].as_string()});
  }
  r.head_delay = ms(v["head_delay_ms"]);
  auto flag = [&](const char* name) {
    const bool* b = v[name].get_bool();
    return b != nullptr && *b;
  };
  r.drop = flag("drop");
  r.drop_mid_body = flag("drop_mid_body");
  r.repeat = flag("repeat");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kiv_fake_http_server SCRIPT.json\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    Value script = kiv::json::parse(kiv::base::read_file(argv[1]));
    kiv::testing::FakeServerOptions options;
    if (const bool* tls = script["tls"].get_bool()) options.tls = *tls;
    kiv::testing::FakeHttpServer server(options);
    std::optional<kiv::testing::FakeHub> hub;
    if (const auto* repos = script["hub"].get_object()) {
      hub.emplace(server);
      for (const auto& [repo, files] : *repos) {
        for (const auto& [file, content] : files.as_object()) hub->add_file(repo, file, content.as_string());
      }
    }
    if (const auto* routes = script["routes"].get_object()) {
      for (const auto& [path, replies] : *routes) {
        for (const auto& r : replies.as_array()) server.enqueue(path, reply_of(r));
      }
    }
    Value hello = Value::object({{"port", static_cast<unsigned>(server.port())},
                                 {"base_url", server.base_url()},
                                 {"ca_file", server.ca_file()}});
    std::cout << kiv::json::to_string(hello) << std::endl;
    std::thread([] {
      while (std::cin.get() != EOF) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
    int sig = 0;
    sigwait(&signals, &sig);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv_fake_http_server: %s\n", e.what());
    return 1;
  }
}
