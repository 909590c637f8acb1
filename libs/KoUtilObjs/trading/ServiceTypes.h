// The catalogue of the system's service types: the vocabulary shared by every
// trader on the network. Registering it in a trader that knows the types
// already changes nothing.
#pragma once

#include <CosTrading.hh>

#include <cstddef>

class CTradingServiceUtils;

namespace KoCORBAUtils {

// Type prefix of the interface repository ids of the catalogue; the same on
// every host and in every exporting application.
constexpr const char* kServiceTypePrefix = "ostrel.com";

// Service type names.
constexpr const char* kST_Workstations = "Talix_Workstations";
constexpr const char* kST_Varos = "Talix_Varos";
constexpr const char* kST_ControlApps = "KoControl_Apps";
constexpr const char* kST_PX512Surfaces = "Talix_PX512_Surfaces";
constexpr const char* kST_NodeBrowsers = "Talix_Node_Browsers";
constexpr const char* kST_FirmwareUpdates = "Firmware_Updates";
constexpr const char* kST_NodeObservers = "Node_Observers";

// Property names the system itself relies on.
constexpr const char* kProp_HostID = "Host_ID";
constexpr const char* kProp_Host = "Host";
constexpr const char* kProp_OfferID = "Offer_ID";

// One property definition of the catalogue: every property is PROP_NORMAL and
// a narrow string unless wide is set (only User_Visible_Name of node browsers).
struct tServicePropertyDef {
  const char* name;
  bool wide;
};

// One service type of the catalogue. properties points into static storage.
struct tServiceTypeDef {
  const char* name;
  const char* interfaceRepositoryId;
  const tServicePropertyDef* properties;
  std::size_t propertyCount;
};

// The catalogue in order of registration (7 entries); static storage.
const tServiceTypeDef* GetServiceTypeCatalogue(std::size_t& count);

// Registers the whole catalogue in the trader given by its interfaces. The
// references are borrowed. Never throws; failures are logged.
void RegisterServiceTypes(CosTrading::Lookup_ptr lookup, CosTrading::Register_ptr reg);
// Registers the whole catalogue in the local trader, located through the
// preferences (see CTradingServiceUtils(CORBA::ORB_ptr)). Never throws.
void RegisterServiceTypes(CORBA::ORB_ptr orb);
// The common worker: registers each type of the catalogue through utils; a
// failed or existing type does not stop the next one. Never throws.
void registerServiceTypes(CTradingServiceUtils& utils);

// The options with which a discovery service creates its embedded trader for
// this catalogue: thread-safe, standalone, never following links, at most 128
// offers returned and 128 matched; 256 searched unless a query asks for more,
// up to kDiscoveryTraderMaxSearchCard (a peer copying a host's offers page by
// page must be able to look past the pages it has, which the 128 returned do
// not let it skip). Element 0 is the program-name slot that the trader factory
// skips.
constexpr unsigned long kDiscoveryTraderMaxSearchCard = 4096;
extern const char* const kDiscoveryTraderOptions[];
extern const int kDiscoveryTraderOptionCount;

}  // namespace KoCORBAUtils
