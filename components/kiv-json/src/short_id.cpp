#include "kiv/json/short_id.hpp"

#include <sys/random.h>

#include <cstdint>
#include <random>

namespace kiv::json {

namespace {

void random_bytes(unsigned char* out, std::size_t n) {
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

}  // namespace

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string short_id() { return uuid_v4().substr(0, 12); }

}  // namespace kiv::json
