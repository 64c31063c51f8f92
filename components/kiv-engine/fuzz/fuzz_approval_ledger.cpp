// Fuzz target: the approval ledger's reader on an arbitrary file. It must read or refuse the
// file with a FileError, never fail otherwise; every record it keeps must write and read back to
// the same text, and a ledger written from those records must read back to the same records.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kiv/base/file.hpp"
#include "kiv/engine/gates/ledger.hpp"
#include "kiv/json/record.hpp"
#include "kiv/testing/fuzz_round_trip.hpp"

namespace {

// An in-memory file holding `bytes`, named through /proc so the reader opens it like any file.
struct MemoryFile {
  int fd = ::memfd_create("ledger", MFD_CLOEXEC);
  ~MemoryFile() { ::close(fd); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
  void assign(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  file.assign(data, size);
  kiv::engine::ApprovalLedger ledger;
  try {
    ledger = kiv::engine::open_approval_ledger(file.path());
  } catch (const kiv::base::FileError&) {
    return 0;
  }
  std::string written;
  for (const auto& [fingerprint, record] : ledger.records) {
    if (record.fingerprint != fingerprint) std::abort();
    const std::string line = kiv::json::write(record);
    if (!kiv::testing::read_and_round_trip<kiv::engine::ApprovalRecord>(line)) std::abort();
    written += line;
    written += '\n';
  }
  file.assign(reinterpret_cast<const std::uint8_t*>(written.data()), written.size());
  const kiv::engine::ApprovalLedger again = kiv::engine::open_approval_ledger(file.path());
  if (again.records != ledger.records) std::abort();
  return 0;
}
