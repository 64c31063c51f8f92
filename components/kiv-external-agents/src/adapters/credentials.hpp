// Shared helpers of the credential inspections.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::external_agents::adapters {

// Whether the file system can report the metadata of `path`, links followed.
bool file_present(const std::filesystem::path& path);
bool dir_present(const std::filesystem::path& path);

// Whether any name contains one of `parts`.
bool any_contains(const std::vector<std::string>& names, std::initializer_list<std::string_view> parts);
// Whether any name equals one of `texts`.
bool any_equals(const std::vector<std::string>& names, std::initializer_list<std::string_view> texts);

}  // namespace kiv::external_agents::adapters
