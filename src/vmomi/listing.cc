/*
 * Finds the machines in two exchanges, a container view over the root folder and then the
 * properties of what it holds, which ListingReader turns into records. The records move into the
 * client first and the handles are made from what Keep returns, because a handle refers to its
 * record in place.
 */
#include "vmomi/listing.h"

#include "vmomi/properties.h"
#include "vmomi/reply_readers.h"
#include "vmomi/requests.h"

namespace vmomi {

base::Result<std::vector<VirtualMachine>> ListVms(VimClient& c, std::optional<base::Deadline> deadline) {
  const ServiceContent& sc = c.content();
  MoRefReader view;
  if (auto st = c.Request(CreateContainerViewRequest(sc.viewManager, sc.rootFolder), view, deadline); !st)
    return std::unexpected(std::move(st.error()));
  if (!view.found) return base::Fail("CreateContainerView: no returnval in the reply");

  ListingReader listing;
  if (auto st = c.Request(RetrievePropertiesRequest(sc.propertyCollector, view.ref), listing, deadline); !st)
    return std::unexpected(std::move(st.error()));
  // A fatal missing property comes in an otherwise good reply, so it shows up here and not in the
  // exchange's error.
  auto records = listing.Records();
  if (!records) return std::unexpected(std::move(records.error()));

  const std::vector<MoVirtualMachine>& kept = c.Keep(std::move(*records));
  std::vector<VirtualMachine> vms;
  vms.reserve(kept.size());
  for (const MoVirtualMachine& mvm : kept) vms.push_back(makeVirtualMachine(&c, mvm));
  return vms;
}

std::vector<VirtualMachine> KeepOnly(VimClient& c, std::span<const VirtualMachine* const> keep) {
  std::vector<MoVirtualMachine> records;
  records.reserve(keep.size());
  // Copied before ReleaseListings, which frees the records that these handles point to.
  for (const VirtualMachine* vm : keep) records.push_back(*vm->mvm);
  c.ReleaseListings();
  const std::vector<MoVirtualMachine>& kept = c.Keep(std::move(records));
  std::vector<VirtualMachine> vms;
  vms.reserve(kept.size());
  for (const MoVirtualMachine& mvm : kept) vms.push_back(makeVirtualMachine(&c, mvm));
  return vms;
}

}  // namespace vmomi
