// Makes traders from a -TS* option vector.
#pragma once

#include <Trader/CTrader.h>
#include <Trader/TraderErrors.h>

#include <omniORB4/CORBA.h>

#include <memory>

namespace Trader {

class CTraderFactory {
 public:
  // Makes a trader whose servants are activated in poa (the ORB orb must be initialised).
  // argv: a program-name slot at argv[0] (ignored) followed by -TS* options:
  //   -TSthreadsafe                      (accepted; the trader is always thread-safe)
  //   -TSconformance query|simple|standalone|linked   (only standalone is served: Lookup,
  //                                       Register, Admin; the others are refused)
  //   -TSdef_search_card N  -TSmax_search_card N
  //   -TSdef_match_card N   -TSmax_match_card N
  //   -TSdef_return_card N  -TSmax_return_card N
  //   -TSdef_hop_count N    -TSmax_hop_count N
  //   -TSdef_follow_policy P  -TSmax_follow_policy P   (local_only|if_no_local|always)
  //   -TSmax_list N
  //   -TSsupports_modifiable_properties true|false
  //   -TSsupports_dynamic_properties true|false
  // Where only a maximum is given the default equals it; a default above its maximum is
  // lowered to the maximum. Unknown, incomplete or malformed options throw InvalidOption
  // naming the option. Arguments not starting with -TS are ignored.
  // The trader starts with an empty repository of its own; replace it with
  // support_attributes().type_repos(). CORBA exceptions from the POA pass through.
  static std::unique_ptr<CTrader> create_trader(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa,
                                                int argc, char** argv);
  // The same for an argument vector of string literals.
  static std::unique_ptr<CTrader> create_trader(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa,
                                                int argc, const char* const* argv);
};

}  // namespace Trader
