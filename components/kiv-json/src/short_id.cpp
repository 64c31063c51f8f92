#include "kiv/json/short_id.hpp"

#include <sys/random.h>

#include <cstring>

#include <cstdint>
#include <random>

#include "kiv/base/fork.hpp"

namespace kiv::json {

namespace {

void os_random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got < n) {
    // The OS source failed: fall back to a per-thread generator seeded from std::random_device.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (; got < n; ++got) out[got] = static_cast<unsigned char>(gen());
  }
}

// Random bytes from a per-thread pool, refilled from the OS source a block at a time: one
// system call per 256 ids instead of one per id. A pool made before a fork() is refilled in the
// child (kiv-base fork.hpp), so that parent and child never hand out the same pooled bytes.
void random_bytes(unsigned char* out, std::size_t n) {
  constexpr std::size_t kPool = 4096;
  struct Pool {
    unsigned char bytes[kPool];
    std::size_t used = kPool;
    std::uint64_t generation = 0;
  };
  thread_local Pool pool;
  const std::uint64_t generation = base::fork_generation();
  if (n > kPool) {
    os_random_bytes(out, n);
    return;
  }
  if (pool.used + n > kPool || pool.generation != generation) {
    os_random_bytes(pool.bytes, kPool);
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  // Handed-out bytes are not kept.
  std::memset(pool.bytes + pool.used, 0, n);
  pool.used += n;
}

}  // namespace

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  // Written in place: 8-4-4-4-12 digits.
  std::string s(36, '-');
  char* out = s.data();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;
    *out++ = hex[b[i] >> 4];
    *out++ = hex[b[i] & 15];
  }
  return s;
}

std::string short_id() { return uuid_v4().substr(0, 12); }

}  // namespace kiv::json
