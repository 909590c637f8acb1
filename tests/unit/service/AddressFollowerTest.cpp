// Which of the chosen link's addresses the service serves on, as addresses
// come and go on that link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CAddressFollower.h"

namespace {

// A stored address that is still present is kept, wherever it stands in the list, unless it is
// link-local and a routable one is there. Otherwise a routable address is taken before a
// link-local one. An empty result tells the caller to wait.
TEST(AddressFollowerTest, ALinkLocalAddressServesOnlyWhenNoRoutableOneIsToBeHad) {
  const std::string none;
  const struct {
    const char* what;
    std::vector<std::string> addresses;
    // The address served so far; empty when there was none, and then there is nothing to wait for.
    std::string stored;
    bool graceOver;
    std::string chosen;  // empty: wait
  } cases[] = {
      {"the stored address stays beside others",
       {"10.1.0.9", "10.1.0.5"},
       "10.1.0.5",
       false,
       "10.1.0.5"},
      {"a renewed lease: the new address", {"10.1.0.6"}, "10.1.0.5", false, "10.1.0.6"},
      {"a link-local address put up first does not win over the lease",
       {"169.254.7.7", "10.1.0.6"},
       "10.1.0.5",
       false,
       "10.1.0.6"},
      {"the routable address left, a link-local one came: wait for a routable one",
       {"169.254.7.7"},
       "10.1.0.5",
       false,
       none},
      {"... until the wait is over", {"169.254.7.7"}, "10.1.0.5", true, "169.254.7.7"},
      {"a link-local address served gives way to a routable one",
       {"169.254.7.7", "10.1.0.6"},
       "169.254.7.7",
       false,
       "10.1.0.6"},
      {"a studio on link-local addresses keeps its address",
       {"169.254.8.8", "169.254.7.7"},
       "169.254.7.7",
       false,
       "169.254.7.7"},
      {"... and follows a new one", {"169.254.8.8"}, "169.254.7.7", false, "169.254.8.8"},
      {"nothing served before: a link-local address serves at once",
       {"169.254.7.7"},
       none,
       false,
       "169.254.7.7"},
      {"an address that merely begins 169.2 is routable",
       {"169.2.0.1"},
       "10.1.0.5",
       false,
       "169.2.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseLinkAddress(c.addresses, c.stored, c.graceOver), c.chosen) << c.what;
}

}  // namespace
