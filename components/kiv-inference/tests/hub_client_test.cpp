/*
 * Runs model downloads end to end against a fake hub served inside the test process, from single
 * cache files through HubClient to whole models through download_model_files, and tests the final
 * install step on its own. The fixture publishes a weight file and a tokenizer, points the cache
 * at a temporary directory and registers one model. Tests then adjust the settings, damage files
 * or queue scripted replies before starting a download. They judge the outcome by the files left
 * on disk, the requests the servers saw and the text of the error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "download/hub_cache.hpp"
#include "download/hub_client.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include "kiv/base/hash.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/testing/fake_hub.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace hub_client_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

const std::string kRepo = "org/tiny-gguf";
const std::string kTokRepo = "org/tiny-tokenizer";

class HubTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so tmp exists before hf_home uses it and server
  // before hub does.
  HubTest() : hf_home("HF_HOME", (tmp / "hf").c_str()), hub(server) {
    hub.add_file(kRepo, "tiny-Q8_0.gguf", std::string(10'000, 'g'));
    hub.add_file(kTokRepo, "tokenizer.json", R"({"model":"bpe"})", false);
    settings.hub_endpoint = server.base_url();
    registry.models_dir = tmp / "models";
    // The weight file is installed as model.gguf whatever its name in the repository, and the
    // tokenizer comes from a second repository.
    registry.models.push_back({"Tiny-Model", kRepo, "tiny-Q8_0.gguf", kTokRepo});
  }

  fs::path fetch(const std::string& name) { return rt.block_on(download_model_files(registry, name, settings)); }

  // Turns a failure into text the tests can match. Only DownloadError is caught, so an exception
  // of another type fails the test, and a download that succeeds yields "(no error)", which
  // matches none of the expected messages.
  std::string fetch_error(const std::string& name) {
    try {
      fetch(name);
    } catch (const DownloadError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // Destruction runs in reverse order: the hub goes before its server, the runtime's threads end
  // before the environment is restored, and the temporary directory goes last.
  TempDir tmp;
  ScopedEnv hf_home;  // set before any thread of the test starts
  base::AsyncRuntime rt{base::AsyncRuntimeOptions{.worker_threads = 4}};
  kiv::testing::FakeHttpServer server;
  kiv::testing::FakeHub hub;
  InferenceSettings settings;
  LocalModelRegistry registry;
};

TEST_F(HubTest, CacheLayoutAfterADownload) {
  HubClient client(settings);
  EXPECT_EQ(client.cache_root(), tmp / "hf" / "hub");
  fs::path got = rt.block_on(client.get(kRepo, "tiny-Q8_0.gguf"));
  fs::path repo = repo_cache_dir(kRepo);
  std::string commit = hub.commit(kRepo);
  EXPECT_EQ(got, repo / "snapshots" / commit / "tiny-Q8_0.gguf");
  EXPECT_EQ(read_text(repo / "refs" / "main"), commit);
  // The snapshot entry is only a link; the bytes live under blobs.
  ASSERT_TRUE(fs::is_symlink(got));
  fs::path blob = fs::canonical(got);
  // Both sides are made canonical because the temporary directory may itself be reached through a
  // link.
  EXPECT_EQ(blob.parent_path(), fs::canonical(repo / "blobs"));
  EXPECT_EQ(blob.filename().string().size(), 64u) << "large files are named by their SHA-256";
  EXPECT_EQ(read_text(got), std::string(10'000, 'g'));
  for (const auto& e : fs::directory_iterator(repo / "blobs")) {
    EXPECT_NE(e.path().extension(), ".incomplete");
  }

  // The cache answers the next get without the network; download always fetches.
  rt.block_on(client.get(kRepo, "tiny-Q8_0.gguf"));
  EXPECT_EQ(hub.downloads(kRepo, "tiny-Q8_0.gguf"), 1u);
  rt.block_on(client.download(kRepo, "tiny-Q8_0.gguf"));
  EXPECT_EQ(hub.downloads(kRepo, "tiny-Q8_0.gguf"), 2u);
  // The cache is what the snapshot lookup reads.
  write_text(repo / "snapshots" / commit / "config.json", "{}");
  EXPECT_EQ(resolve_snapshot_dir(kRepo), repo / "snapshots" / commit);
}

TEST_F(HubTest, ModelFilesInstallOnceUnderConcurrentCallers) {
  std::atomic<int> done{0};
  // The registry and settings are taken by value and the lambda captures nothing, because each
  // coroutine may still be running after the spawn expression has ended. The counter is shared by
  // reference and is raised only after a download has succeeded.
  auto one = [](LocalModelRegistry r, InferenceSettings s, std::atomic<int>& n) -> boost::asio::awaitable<void> {
    auto op = download_model_files(std::move(r), "tiny-model", std::move(s));
    auto dir = co_await std::move(op);
    // The lookup ignores case, but the directory takes the registered spelling: "tiny-model"
    // installs into "Tiny-Model".
    if (dir.filename() == "Tiny-Model") ++n;
  };
  for (int i = 0; i < 8; ++i) rt.spawn(one(registry, settings, done));
  // Waits at most 500 times 10 ms, about 5 s, so a deadlock between callers shows up as a failed
  // count and not as a hanging test.
  for (int i = 0; i < 500 && done.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done.load(), 8);
  // Eight callers must share one transfer per file.
  EXPECT_EQ(hub.downloads(kRepo, "tiny-Q8_0.gguf"), 1u);
  EXPECT_EQ(hub.downloads(kTokRepo, "tokenizer.json"), 1u);
  fs::path dir = registry.models_dir / "Tiny-Model";
  EXPECT_EQ(read_text(dir / "model.gguf"), std::string(10'000, 'g'));
  EXPECT_EQ(read_text(dir / "tokenizer.json"), R"({"model":"bpe"})");

  // Installed: no request at all.
  server.clear_requests();
  EXPECT_EQ(fetch("TINY-MODEL"), dir);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HubTest, EmptyInstalledFileAndZeroByteCacheEntryAreFetchedAgainOnce) {
  HubClient client(settings);
  fs::path cached = rt.block_on(client.get(kRepo, "tiny-Q8_0.gguf"));
  // Damage the cache: the snapshot entry becomes an empty regular file.
  fs::remove(cached);
  write_text(cached, "");
  fs::path dir = registry.models_dir / "Tiny-Model";
  // With the installed file empty as well, neither copy may be accepted just because it exists.
  write_text(dir / "model.gguf", "");

  fetch("Tiny-Model");
  // One download filled the cache at the start and one repaired both files.
  EXPECT_EQ(hub.downloads(kRepo, "tiny-Q8_0.gguf"), 2u);
  EXPECT_EQ(read_text(dir / "model.gguf"), std::string(10'000, 'g'));
  EXPECT_TRUE(is_nonempty_file(cached));
}

TEST_F(HubTest, InterruptedDownloadLeavesNothingAndTheNextCallCompletes) {
  hub.break_next_download(kRepo, "tiny-Q8_0.gguf");
  std::string err = fetch_error("Tiny-Model");
  EXPECT_TRUE(err.starts_with("model download failed: tiny-Q8_0.gguf: ")) << err;
  fs::path dir = registry.models_dir / "Tiny-Model";
  // symlink_status does not follow links, so a dangling link left at the destination would be
  // noticed too; a plain exists call would report it as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "model.gguf")));
  fs::path repo = repo_cache_dir(kRepo);
  // The iterator throws if the repository directory is missing, so this also relies on the failed
  // download having created it.
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    EXPECT_NE(e.path().extension(), ".incomplete") << e.path();
    EXPECT_FALSE(e.is_regular_file()) << "no blob from a broken transfer: " << e.path();
  }
  // Only one transfer was set to break, so the same call now goes through.
  fetch("Tiny-Model");
  EXPECT_EQ(read_text(dir / "model.gguf"), std::string(10'000, 'g'));
}

TEST_F(HubTest, ErrorsNameTheFileAndHideSecrets) {
  EXPECT_EQ(fetch_error("no-such-model"), "model not found: no-such-model");

  registry.models.push_back({"Missing", kRepo, "absent.gguf", kTokRepo});
  // The message has to keep the file name and the 404 status while dropping the value in the
  // query.
  settings.hub_endpoint = server.base_url() + "/?token=sekrit&x=1#";
  std::string err = fetch_error("Missing");
  EXPECT_TRUE(err.starts_with("model download failed: absent.gguf: ")) << err;
  EXPECT_NE(err.find("404"), std::string::npos) << err;
  EXPECT_EQ(err.find("sekrit"), std::string::npos) << err;

  // The port is read while the server lives and used after it is destroyed, so that nothing should
  // be listening there and the connection fails.
  std::uint16_t closed_port;
  {
    kiv::testing::FakeHttpServer gone;
    closed_port = gone.port();
  }
  settings.hub_endpoint = "http://user:pw@127.0.0.1:" + std::to_string(closed_port);
  err = fetch_error("Tiny-Model");
  EXPECT_TRUE(err.starts_with("model download failed: tiny-Q8_0.gguf: ")) << err;
  EXPECT_EQ(err.find("pw@"), std::string::npos) << err;
  // The user part of the address is masked, not merely left out, so the message still shows that
  // credentials were configured.
  EXPECT_NE(err.find("REDACTED@"), std::string::npos) << err;

  settings.hub_endpoint = server.base_url();
  // The replacement has the same 10,000 bytes in length, so a length check would pass and only the
  // hash can tell. The failed attempts above left no cached copy, so this one reaches the server.
  hub.corrupt(kRepo, "tiny-Q8_0.gguf", std::string(10'000, 'h'));
  err = fetch_error("Tiny-Model");
  EXPECT_NE(err.find("checksum mismatch"), std::string::npos) << err;
}

TEST_F(HubTest, TokenIsNotCarriedToTheStorageHost) {
  kiv::testing::FakeHttpServer cdn;
  // This second hub answers on the same server but hands file contents to cdn, giving the download
  // two hosts. Its 5,000-byte file differs from the fixture's, which shows where the result came
  // from.
  kiv::testing::FakeHub hub_with_cdn(server, &cdn);
  hub_with_cdn.add_file(kRepo, "tiny-Q8_0.gguf", std::string(5000, 'c'));
  settings.hub_token = "hf_secret";
  fs::path got = rt.block_on(HubClient(settings).get(kRepo, "tiny-Q8_0.gguf"));
  EXPECT_EQ(read_text(got), std::string(5000, 'c'));
  auto first = server.requests().at(0);
  EXPECT_EQ(first.header("authorization"), "Bearer hf_secret");
  // at(0) throws when there was no request, so the test cannot pass without the storage host
  // having been used.
  auto stored = cdn.requests().at(0);
  EXPECT_FALSE(stored.header("authorization").has_value());
}

TEST_F(HubTest, ATokenNeverTravelsOverPlainHttpToAnotherHost) {
  settings.hub_token = "hf_secret";
  // The port is that of the running server, so the empty request list at the end shows the refusal
  // came before anything was sent.
  settings.hub_endpoint = "http://0.0.0.0:" + std::to_string(server.port());
  HubClient client(settings);
  try {
    rt.block_on(client.get(kRepo, "tiny-Q8_0.gguf"));
    FAIL() << "sent";
  } catch (const HubError& e) {
    EXPECT_NE(std::string(e.what()).find("refusing to send a credential over plain http to 0.0.0.0"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HubTest, ASilentOrStalledHubEndsTheDownloadWithinItsLimits) {
  settings.hub_head_timeout = 300ms;
  settings.hub_stall_timeout = 300ms;
  const std::string path = "/" + kRepo + "/resolve/main/tiny-Q8_0.gguf";
  auto silent = kiv::testing::ScriptedReply::text(200, "late");
  // The first reply holds its headers back for 5 s, against a limit of 300 ms for the head.
  silent.head_delay = 5s;
  auto stalled = kiv::testing::ScriptedReply::text(200, "");
  stalled.headers = {{"X-Repo-Commit", hub.commit(kRepo)}};
  // The second reply sends its head and two bytes at once, then pauses for 5 s, so it is the stall
  // limit that must end it.
  stalled.chunks = {{0ms, "gg"}, {5s, "gg"}};
  server.enqueue(path, silent);
  server.enqueue(path, stalled);
  HubClient client(settings);
  // Replies queued for a path are used in order: the first pass meets the silent one, the second
  // the stalled one.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    try {
      rt.block_on(client.get(kRepo, "tiny-Q8_0.gguf"));
      FAIL() << "downloaded";
    } catch (const HubError& e) {
      EXPECT_NE(std::string(e.what()).find("operation timed out"), std::string::npos) << e.what();
    }
    // 4 s is less than the 5 s delay, so passing means the limit ended the wait and not the late
    // data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  for (const auto& e : fs::recursive_directory_iterator(repo_cache_dir(kRepo))) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

TEST_F(HubTest, ADripBelowTheMinimumRateEndsTheDownloadAndFreesTheModel) {
  // A byte every 20 ms keeps the stall limit from ever running out; the minimum rate does not.
  settings.hub_min_rate_bytes = 100;
  settings.hub_min_rate_window = 300ms;
  const std::string path = "/" + kRepo + "/resolve/main/tiny-Q8_0.gguf";
  auto drip = kiv::testing::ScriptedReply::text(200, "");
  drip.headers = {{"X-Repo-Commit", hub.commit(kRepo)}};
  for (int i = 0; i < 300; ++i) drip.chunks.push_back({20ms, "g"});
  server.enqueue(path, drip);
  HubClient client(settings);
  const auto start = std::chrono::steady_clock::now();
  try {
    rt.block_on(client.get(kRepo, "tiny-Q8_0.gguf"));
    FAIL() << "downloaded";
  } catch (const HubError& e) {
    EXPECT_NE(std::string(e.what()).find("the body arrived slower than 100 bytes per 300 ms"), std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the drip lasts 6 s
  for (const auto& e : fs::recursive_directory_iterator(repo_cache_dir(kRepo))) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  // The next download of the same model goes through at the hub's normal pace.
  EXPECT_TRUE(fs::is_regular_file(rt.block_on(client.get(kRepo, "tiny-Q8_0.gguf"))));
}

TEST_F(HubTest, LeftoversOfKilledDownloadsAreRemovedByTheNextOne) {
  const fs::path blobs = repo_cache_dir(kRepo) / "blobs";
  fs::create_directories(blobs);
  // A child that exits at once supplies a process id whose owner is gone. It leaves through _exit,
  // so it runs none of the parent's exit handlers, and waitpid reaps it, since an unreaped child
  // would still hold the id.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The temporary name carries the id of the process that wrote it; the time is then set an hour
  // back so that the file also looks old.
  const fs::path leftover = blobs / (".download.kivtmp-" + std::to_string(dead) + "-0-0123456789abcdef");
  write_text(leftover, std::string(1000, 'x'));
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - 1h);
  rt.block_on(HubClient(settings).get(kRepo, "tiny-Q8_0.gguf"));
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(HubTest, ABodyCutWhereTheConnectionClosedIsKeptOnlyWhenItsHashChecksOut) {
  const std::string content = R"({"model":"bpe","merges":[]})";
  // This is the id Git gives a blob: SHA-1 over "blob", the size, a zero byte and the content,
  // here "blob 27" and 27 bytes. The zero is added as a char because a string literal would end at
  // it.
  const std::string blob_id = base::sha1_hex("blob " + std::to_string(content.size()) + '\0' + content);
  const std::string path = "/" + kTokRepo + "/resolve/main/tokenizer.json";
  auto reply = [&](std::string body, std::string etag) {
    auto r = kiv::testing::ScriptedReply::text(200, std::move(body), "application/json");
    // Without a length, the closing of the connection is the only end mark, so a body cut short
    // looks just like a whole one.
    r.close_delimited = true;
    r.headers.emplace_back("X-Repo-Commit", hub.commit(kTokRepo));
    if (!etag.empty()) r.headers.emplace_back("ETag", "\"" + etag + "\"");
    return r;
  };
  // In order: 13 of the 27 bytes with the right hash, the whole body without a hash, and the whole
  // body with it. Only the last can be verified.
  server.enqueue(path, reply(content.substr(0, content.size() / 2), blob_id));
  server.enqueue(path, reply(content, ""));
  server.enqueue(path, reply(content, blob_id));
  HubClient client(settings);
  auto error = [&] {
    try {
      // Uses download and not get, so that each call goes to the server and takes the next queued
      // reply.
      rt.block_on(client.download(kTokRepo, "tokenizer.json"));
    } catch (const HubError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_NE(error().find("checksum mismatch for tokenizer.json: expected " + blob_id), std::string::npos);
  EXPECT_NE(error().find("has no length or checksum to check it by"), std::string::npos);
  // The ref is written only after a verified download, so two failures must leave none.
  EXPECT_FALSE(fs::exists(repo_cache_dir(kTokRepo) / "refs" / "main"));
  const fs::path got = rt.block_on(client.download(kTokRepo, "tokenizer.json"));
  EXPECT_EQ(read_text(got), content);
}

TEST(InstallCacheFile, LinkOrCopyLeavesNoPartialFile) {
  TempDir tmp;
  fs::path cache = tmp / "cache" / "blob";
  write_text(cache, "weights");
  for (bool link : {true, false}) {
    fs::path dest = tmp / (link ? "linked" : "copied") / "model.gguf";
    fs::create_directories(dest.parent_path());
    // A dangling link at the destination is replaced.
    fs::create_symlink(tmp / "nowhere", dest);
    install_cache_file(cache, dest, link);
    EXPECT_EQ(read_text(dest), "weights");
    EXPECT_EQ(fs::is_symlink(dest), link);
    // The partial name replaces the extension: model.gguf is copied by way of
    // model.download.partial in the same directory.
    EXPECT_FALSE(fs::exists(dest.parent_path() / "model.download.partial"));
  }
  // An installed file stays as it is.
  fs::path kept = tmp / "kept" / "tokenizer.json";
  write_text(kept, "mine");
  install_cache_file(cache, kept, false);
  EXPECT_EQ(read_text(kept), "mine");
  // A copy that cannot be made names the partial path.
  try {
    // The source is absent, so the copy fails; the error must name the partial path, and no
    // partial file may remain.
    install_cache_file(tmp / "cache" / "missing", tmp / "kept" / "model.gguf", false);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::download_failed);
    EXPECT_TRUE(e.detail().starts_with("copy to " + (tmp / "kept" / "model.download.partial").string() + ": "));
  }
  EXPECT_FALSE(fs::exists(tmp / "kept" / "model.download.partial"));
}

}  // namespace
}  // namespace kiv::inference
