// An in-memory keychain of slots for the store's tests: a map from slot name to text, a log of
// every operation in order ("read X", "publish X", "delete X"), and slots whose reads, publishes
// or deletes fail. Single-threaded.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kiv/auth/slots.hpp"

namespace kiv::auth::testing {

class MemoryKeychain final : public SlotKeychain {
 public:
  mutable std::map<std::string, std::string> slots;
  std::set<std::string> failing_reads, failing_publishes, failing_deletes;
  mutable std::vector<std::string> log;

  secrets::SecretResult<std::string> read_password(std::string_view slot) const override {
    log.push_back("read " + std::string(slot));
    if (failing_reads.contains(std::string(slot))) return secrets::SecretError::backend("read refused");
    const auto it = slots.find(std::string(slot));
    if (it == slots.end()) return secrets::SecretError::not_found("kiv", std::string(slot));
    return it->second;
  }
  secrets::SecretResult<secrets::Done> upsert_password(std::string_view slot, std::string_view value) const override {
    log.push_back("publish " + std::string(slot));
    if (failing_publishes.contains(std::string(slot))) return secrets::SecretError::backend("write refused");
    slots[std::string(slot)] = std::string(value);
    return secrets::Done{};
  }
  secrets::SecretResult<secrets::Done> delete_password(std::string_view slot) const override {
    log.push_back("delete " + std::string(slot));
    if (failing_deletes.contains(std::string(slot))) return secrets::SecretError::backend("delete refused");
    slots.erase(std::string(slot));
    return secrets::Done{};
  }

  // The operations of one kind ("read", "publish", "delete"), by slot name, in order.
  std::vector<std::string> operations(const std::string& kind) const {
    std::vector<std::string> names;
    for (const std::string& entry : log) {
      if (entry.starts_with(kind + " ")) names.push_back(entry.substr(kind.size() + 1));
    }
    return names;
  }
};

}  // namespace kiv::auth::testing
