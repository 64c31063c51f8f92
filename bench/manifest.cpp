// Agent manifests: the signature check and TOML decoding next to their libraries alone, same run.
//
//   verify   10,000 signed manifests through verify_manifest_signature (base64, the curve-point and
//            scalar checks, the signing payload, OpenSSL's Ed25519) next to OpenSSL's Ed25519
//            verify alone over the same payload bytes
//   decode   1,000 manifest texts through parse_manifest_toml next to toml++ parsing them alone
// Each benchmark times both sides in every iteration and reports ratio = ours / library's time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kiv/json/base64.hpp"
#include "kiv/registry/manifest.hpp"

namespace {

using kiv::registry::AgentManifest;

// Keeps each signature in two forms: raw bytes in `key` (32) and `signature` (64) for the direct
// OpenSSL call, and base64 text inside `manifest` for the library's own check. Both sides
// therefore verify the same key, payload and signature.
struct Signed {
  AgentManifest manifest;
  std::string payload;
  std::string key;
  std::string signature;
};

AgentManifest make_manifest(int i) {
  using namespace kiv::registry;
  // Only the id, name, command, port and token change with `i`: 7 gives "agent-7" and port "9007",
  // and the last index, 9999, gives "18999". The description holds quotes and a line break, so the
  // TOML texts are not made only of characters that need no special treatment.
  return AgentManifest{
      .agent = {.id = "agent-" + std::to_string(i), .name = "Agent " + std::to_string(i), .version = "1.2.3",
                .description = "An agent that answers \"questions\" about files\nand folders."},
      .runtime = RuntimeRequirements{.kiv_min_version = "0.4"},
      .lifecycle = LifecyclePolicy{.stateful = true, .persistence = "disk"},
      .transport = ExternalProcessTransport{.command = "/opt/agents/bin/agent-" + std::to_string(i),
                                            .args = {"--serve", "--port", std::to_string(9000 + i)},
                                            .env = {{"LEVEL", "info"}, {"MODE", "fast"}, {"HOME_DIR", "/var/a"}},
                                            .restart = RestartPolicy::always,
                                            .token = "token-" + std::to_string(i),
                                            .capabilities = {"files", "search"}},
      .capabilities = CapabilityDeclarations{.required = {{"inference", {"text-generation"}}, {"fs", {"read", "write"}}},
                                             .optional = {{"ui", {"notify"}}}}};
}

// Built on the first call and kept until exit, so both benchmarks share one set. They call this
// before their timed loops, which keeps key generation and 10,000 signings out of the
// measurements.
const std::vector<Signed>& signed_manifests() {
  static const std::vector<Signed> all = [] {
    // One fresh key pair signs the whole set, so the keys and signatures differ from one process
    // to the next while the other manifest fields stay the same.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    std::string raw(32, '\0');
    // Goes in as the capacity of `raw` and comes back as the number of bytes written.
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    std::vector<Signed> out;
    for (int i = 0; i < 10000; ++i) {
      Signed s{.manifest = make_manifest(i), .key = raw};
      // The key id must be in place before the payload is made, and the signature is added only
      // after signing. The signed payload is thus taken from a manifest that already names its key
      // but has no signature yet.
      s.manifest.publisher = kiv::registry::PublisherInfo{.key_id = kiv::json::base64_encode(raw)};
      s.payload = kiv::registry::manifest_signing_payload(s.manifest).value();
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a
      // separate digest for this key type.
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
      s.signature.resize(64);
      std::size_t sig_size = 64;
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(s.signature.data()), &sig_size,
                     reinterpret_cast<const unsigned char*>(s.payload.data()), s.payload.size());
      s.manifest.publisher->signature = kiv::json::base64_encode(s.signature);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// Loads the raw key and makes a new context on every call, so the library's side pays for that
// setup too, not just for the curve arithmetic. OpenSSL returns 1 only for a valid signature; 0
// and negative values both become false.
bool openssl_verify(const Signed& s) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(s.key.data()), 32),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(s.signature.data()), 64,
                          reinterpret_cast<const unsigned char*>(s.payload.data()), s.payload.size()) == 1;
}

// Runs both sides back to back in each iteration, so a change in machine speed tends to touch
// both. The counter divides the summed times rather than averaging the ratios of single
// iterations: 30 ms against 20 ms in total gives 1.5. The time the benchmark library itself prints
// covers both sides together.
template <class Ours, class Library>
void ratio(benchmark::State& state, Ours ours, Library library) {
  using clock = std::chrono::steady_clock;
  double ours_s = 0;
  double library_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    ours();
    const auto t1 = clock::now();
    library();
    const auto t2 = clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    library_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours_s / library_s;
}

void BM_VerifySignedManifests_vs_OpenSSL(benchmark::State& state) {
  const auto& all = signed_manifests();
  ratio(
      state,
      [&] {
        for (const Signed& s : all) benchmark::DoNotOptimize(kiv::registry::verify_manifest_signature(s.manifest));
      },
      [&] {
        for (const Signed& s : all) benchmark::DoNotOptimize(openssl_verify(s));
      });
}
BENCHMARK(BM_VerifySignedManifests_vs_OpenSSL)->Unit(benchmark::kMillisecond);

void BM_DecodeManifests_vs_tomlpp(benchmark::State& state) {
  std::vector<std::string> texts;
  // Takes the first 1,000 signed manifests, so the texts are written from manifests that carry a
  // publisher. Writing them happens before the timed loop, which leaves only parsing to be
  // measured.
  for (int i = 0; i < 1000; ++i) texts.push_back(kiv::registry::manifest_to_toml(signed_manifests()[i].manifest).value());
  ratio(
      state,
      [&] {
        for (const std::string& t : texts) benchmark::DoNotOptimize(kiv::registry::parse_manifest_toml(t));
      },
      [&] {
        for (const std::string& t : texts) benchmark::DoNotOptimize(toml::parse(t));
      });
}
BENCHMARK(BM_DecodeManifests_vs_tomlpp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
