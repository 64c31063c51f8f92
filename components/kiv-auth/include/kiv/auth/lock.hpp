// The account-store lock: an exclusive advisory lock (kiv-base's `FileLock`, BSD flock) on the
// per-user file `.kiv/zembrix-auth-state.lock` under HOME, else USERPROFILE, else the working
// directory. Every load and every commit of the sign-in state runs while its caller holds it, so
// the read-modify-write cycles of the keychain slots are serialised between all processes of the
// user and all threads of each process (each acquisition opens the file anew, so two threads of
// one process exclude each other too). The file is never removed and its content never read or
// written; it is made owner-only (0600) as kiv-base's `FileLock` makes every lock file, a failure
// of that being ignored. Its directory is made by kiv-base's `create_private_directories`.
//
// Acquiring polls a non-blocking lock every 20 ms at most, for up to the wait limit: 30 s, or the
// setting KIV_AUTH_LOCK_WAIT_MS when it is a positive whole number. It sleeps on the calling
// thread, so async code calls it from the blocking pool only.
//
// An `AuthStateLock` has one owner at a time; dropping it (or `release`) unlocks and closes the
// file. Nothing is recorded in the file, so a holder that dies leaves no stale lock.
#pragma once

#include <chrono>
#include <filesystem>

#include "kiv/auth/error.hpp"
#include "kiv/base/file.hpp"

namespace kiv::auth {

inline constexpr std::chrono::milliseconds kAuthLockWait{30'000};

class AuthStateLock {
 public:
  explicit AuthStateLock(base::FileLock lock) : lock_(std::move(lock)) {}

  // Unlocks, then closes; idempotent.
  void release() noexcept { lock_.release(); }
  bool held() const noexcept { return lock_.held(); }
  const std::filesystem::path& path() const noexcept { return lock_.path(); }

 private:
  base::FileLock lock_;
};

// The lock file's path for the current environment.
std::filesystem::path auth_state_lock_path();

// The wait limit: KIV_AUTH_LOCK_WAIT_MS when set to a positive whole number, else 30 s.
std::chrono::milliseconds auth_lock_wait();

// Takes the lock, waiting up to `auth_lock_wait()`. Errors: `storage` "create auth lock
// directory: {}", "open auth lock: {}" or "lock auth state: {}" (the system's error text);
// `timeout` "timed out acquiring auth lock after {}ms" showing the limit, not the time measured.
// A failed acquisition holds nothing.
AuthResult<AuthStateLock> acquire_auth_state_lock();
// The same with another wait limit (the credential coordinator's bodies wait longer: a holder may
// keep the lock across a token refresh).
AuthResult<AuthStateLock> acquire_auth_state_lock(std::chrono::milliseconds wait);

}  // namespace kiv::auth
