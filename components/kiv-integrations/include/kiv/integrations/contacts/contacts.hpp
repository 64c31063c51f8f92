// Contacts through the Contacts helper (helpers/native_helper.hpp):
//
//   list_contact_containers   "containers"                               ContainerListing
//   find_contacts             "contacts" query limit [container ids...]  ContactListing
//
// A missing permission is an answer (available false with the helper's reason). Errors are the
// helper's failures ("contacts swift failed: ...", "contacts json: ...", the build's texts).
// Where the helpers cannot be used (another platform without KIV_SWIFTC_BIN) nothing runs and
// both answer unavailable with backend "contacts_framework" and the reason "backend not
// available: Contacts is available only on macOS".
//
// Blocking; calls share nothing and may run on any threads at once. With `cancel`, a cancelled
// token kills and reaps the helper's group (or its build tool) and the call fails with
// "contacts helper cancelled" (or "{tool} cancelled").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/integrations/records/results.hpp"

namespace kiv::integrations {

IntegrationResult<ContainerListing> list_contact_containers(const kiv::base::CancellationToken* cancel = nullptr);
// `container_ids` empty: all containers. `total` counts every match, also past `limit`.
IntegrationResult<ContactListing> find_contacts(std::string_view query, std::uint64_t limit,
                                                const std::vector<std::string>& container_ids,
                                                const kiv::base::CancellationToken* cancel = nullptr);

}  // namespace kiv::integrations
