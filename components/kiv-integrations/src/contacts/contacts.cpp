// The two contacts operations over the Contacts helper.
#include "kiv/integrations/contacts/contacts.hpp"

#include "kiv/integrations/helpers/native_helper.hpp"

namespace kiv::integrations {

namespace {

template <class R>
R unsupported_contacts() {
  R out;
  out.available = false;
  out.backend = "contacts_framework";
  out.reason = IntegrationError::unavailable("Contacts is available only on macOS").text();
  return out;
}

}  // namespace

IntegrationResult<ContainerListing> list_contact_containers(const kiv::base::CancellationToken* cancel) {
  if (!native_helpers_supported()) return unsupported_contacts<ContainerListing>();
  return run_helper_json<ContainerListing>(contacts_helper(), {"containers"}, cancel);
}

IntegrationResult<ContactListing> find_contacts(std::string_view query, std::uint64_t limit,
                                                const std::vector<std::string>& container_ids,
                                                const kiv::base::CancellationToken* cancel) {
  if (!native_helpers_supported()) return unsupported_contacts<ContactListing>();
  std::vector<std::string> args = {"contacts", std::string(query), std::to_string(limit)};
  args.insert(args.end(), container_ids.begin(), container_ids.end());
  return run_helper_json<ContactListing>(contacts_helper(), args, cancel);
}

}  // namespace kiv::integrations
