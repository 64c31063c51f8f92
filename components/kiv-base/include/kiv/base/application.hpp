// The application identifier: the reverse-DNS name of the host application. The daemon
// client's token directory, the bundle identifiers of helper programs and the labels of
// operating-system jobs are formed from it.
#pragma once

#include <string_view>

namespace kiv::base {

inline constexpr std::string_view kApplicationId = "dev.kiv.desktop";

}  // namespace kiv::base
