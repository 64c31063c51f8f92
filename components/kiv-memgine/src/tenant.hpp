// The tenant a skill or domain entry is filed under: none for an absent or empty name.
#pragma once

#include <optional>
#include <string>

namespace kiv::memgine {

inline std::optional<std::string> normalised_tenant(const std::optional<std::string>& tenant) {
  if (!tenant || tenant->empty()) return std::nullopt;
  return tenant;
}

}  // namespace kiv::memgine
