// A driver for the fuzz targets in the test tree, where libFuzzer is not linked: it runs the
// target's `LLVMFuzzerTestOneInput` on every file of its seed corpus, then on inputs mutated from
// those seeds by a seeded random generator (the same seed gives the same inputs), until a number
// of inputs or a time limit is reached. Built with the address and undefined-behaviour
// sanitizers, a crash, an abort or undefined behaviour ends the run; the input being run is then
// written next to the working directory as crash-<target>-<n> so that it can be replayed:
//   <target> <corpus-dir> [--inputs N] [--seconds S] [--seed X]
//   <target> <file>...         run exactly these inputs (a reproducer)
// Coverage-guided fuzzing stays with libFuzzer (scripts/fuzz.sh); this run is a regression check
// that each target still holds on its seeds and their near neighbours.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present only when the sanitizer runtime is linked.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLen = 4096;

std::string g_target;
const std::vector<std::uint8_t>* g_current = nullptr;
std::uint64_t g_number = 0;

void save_current() {
  if (g_current == nullptr) return;
  const std::string name = "crash-" + g_target + "-" + std::to_string(g_number);
  if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz replay: the failing input is in %s\n", (fs::current_path() / name).c_str());
  }
}

// A target's own checks abort(); the sanitizers do not see that, so the input is saved here
// (with async-signal-safe calls only) before the process ends as it would have.
char g_abort_name[256];
void on_abort(int sig) {
  if (g_current != nullptr) {
    const int fd = ::open(g_abort_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, g_current->data(), g_current->size());
      ::close(fd);
    }
    const char note[] = "fuzz replay: the failing input is in crash-abort-input\n";
    (void)!::write(2, note, sizeof note - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run_one(const std::vector<std::uint8_t>& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
  ++g_number;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that often matter to parsers: structure, quotes, escapes, digits, bounds.
constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xc3, 0xe2, 0xf0, '"', '\\', '{', '}',
                                         '[',  ']',  ',',  ':',  '0',  '9',  '-',  'e',  '\n', ' ', 'u'};

void mutate(std::vector<std::uint8_t>& s, const std::vector<std::vector<std::uint8_t>>& seeds, std::mt19937_64& rng) {
  auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  const std::size_t rounds = 1 + below(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    switch (below(8)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // an interesting byte in place of one
        if (!s.empty()) s[below(s.size())] = kInteresting[below(sizeof kInteresting)];
        break;
      case 2:  // insert a byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)),
                 below(2) ? kInteresting[below(sizeof kInteresting)] : static_cast<std::uint8_t>(rng()));
        break;
      case 3: {  // erase a range
        if (s.empty()) break;
        const std::size_t at = below(s.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(16, s.size() - at));
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // repeat a range
        if (s.empty()) break;
        const std::size_t at = below(s.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(64, s.size() - at));
        const std::vector<std::uint8_t> part(s.begin() + static_cast<std::ptrdiff_t>(at),
                                             s.begin() + static_cast<std::ptrdiff_t>(at + n));
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)), part.begin(), part.end());
        break;
      }
      case 5:  // cut the end off
        s.resize(below(s.size() + 1));
        break;
      case 6: {  // splice in a piece of another seed
        const auto& other = seeds[below(seeds.size())];
        if (other.empty()) break;
        const std::size_t at = below(other.size());
        const std::size_t n = 1 + below(other.size() - at);
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)),
                 other.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      default: {  // overwrite with a 4-byte value: lengths and counts in binary formats
        if (s.size() < 4) break;
        const std::uint32_t values[] = {0u, 1u, 0x7fffffffu, 0x80000000u, 0xffffffffu, static_cast<std::uint32_t>(rng())};
        const std::uint32_t v = values[below(std::size(values))];
        std::memcpy(s.data() + below(s.size() - 3), &v, 4);
        break;
      }
    }
  }
  if (s.size() > kMaxLen) s.resize(kMaxLen);
}

int usage() {
  std::fprintf(stderr, "usage: %s <corpus-dir> [--inputs N] [--seconds S] [--seed X] | %s <file>...\n",
               g_target.c_str(), g_target.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_target = fs::path(argv[0]).filename().string();
  if (argc < 2) return usage();
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(save_current);
  std::snprintf(g_abort_name, sizeof g_abort_name, "crash-abort-input");
  ::signal(SIGABRT, on_abort);

  const fs::path first = argv[1];
  if (!fs::is_directory(first)) {
    for (int i = 1; i < argc; ++i) run_one(read_file(argv[i]));
    std::printf("%s: %d input(s) ran\n", g_target.c_str(), argc - 1);
    return 0;
  }

  std::uint64_t inputs = 20000;
  double seconds = 5;
  std::uint64_t seed = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--inputs") {
      inputs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seconds") {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(first)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());  // the same order, so the same inputs, on every machine
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& f : files) seeds.push_back(read_file(f));
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) run_one(s);

  std::mt19937_64 rng(seed);
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t ran = 0;
  for (; ran < inputs; ++ran) {
    if ((ran & 63) == 0 && std::chrono::steady_clock::now() >= stop) break;
    std::vector<std::uint8_t> input = seeds[rng() % seeds.size()];
    mutate(input, seeds, rng);
    run_one(input);
  }
  std::printf("%s: %zu seed(s) and %llu mutated input(s) ran (seed %llu)\n", g_target.c_str(), seeds.size(),
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(seed));
  return 0;
}
