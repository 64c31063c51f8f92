// The account-store lock file.
#include "kiv/auth/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "settings.hpp"

namespace kiv::auth {
namespace {

std::string system_text(int error_number) { return std::system_category().message(error_number); }

}  // namespace

std::filesystem::path auth_state_lock_path() {
  const char* base = std::getenv("HOME");
  if (base == nullptr) base = std::getenv("USERPROFILE");
  if (base == nullptr) base = ".";
  return std::filesystem::path(base) / ".kiv" / "zembrix-auth-state.lock";
}

std::chrono::milliseconds auth_lock_wait() { return detail::milliseconds_setting("KIV_AUTH_LOCK_WAIT_MS", kAuthLockWait); }

AuthResult<AuthStateLock> acquire_auth_state_lock() { return acquire_auth_state_lock(auth_lock_wait()); }

AuthResult<AuthStateLock> acquire_auth_state_lock(std::chrono::milliseconds wait) {
  const std::filesystem::path path = auth_state_lock_path();

  std::error_code ec;
  base::create_private_directories(path.parent_path(), ec);
  if (ec) return AuthStateError::storage("create auth lock directory: " + ec.message());

  // The file is created here (never truncated) so that a failure to open it has its own text; the
  // lock itself makes it owner-only, as every lock file. A link in its place is refused, not
  // followed, and anything else than a file is opened without waiting, then refused by the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return AuthStateError::storage("open auth lock: " + system_text(errno));
  ::close(fd);

  try {
    return AuthStateLock(base::FileLock::acquire(path, wait));
  } catch (const base::FileError& e) {
    if (e.error_number() == ETIMEDOUT) {
      return AuthStateError::timeout(fmt::format("timed out acquiring auth lock after {}ms", wait.count()));
    }
    return AuthStateError::storage("lock auth state: " + e.reason());
  }
}

}  // namespace kiv::auth
