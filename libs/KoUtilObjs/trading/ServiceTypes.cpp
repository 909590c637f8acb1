/*
 * Keeps the service types as constant tables and feeds them to a trader's type repository. Each
 * row of kCatalogue ties a property list to a name and an interface id; registerServiceTypes walks
 * the rows, refills one CORBA sequence for each and hands it to
 * CTradingServiceUtils::RegisterServiceType. The two RegisterServiceTypes overloads differ just in
 * how they build that helper. The trader options are a separate table.
 */
#include "trading/ServiceTypes.h"

#include "trading/TradingServiceUtils.h"

#include <ace/Log_Msg.h>

namespace KoCORBAUtils {

namespace {

// Interface repository ids carry kServiceTypePrefix ("ostrel.com").
constexpr const char* kIfWorkstation = "IDL:ostrel.com/KoVaro/WSWorkstation:1.0";
// Two catalogue rows use this id, kST_Varos and kST_ControlApps, so the interface alone does not
// tell such offers apart; the service type name does.
constexpr const char* kIfVaro = "IDL:ostrel.com/KoVaro/Varo:1.0";
constexpr const char* kIfPX512 = "IDL:ostrel.com/KoPX512/PX512:1.0";
constexpr const char* kIfNodeBrowser = "IDL:ostrel.com/TalixCRB/CRB_KoNodeBrowser:1.0";
constexpr const char* kIfUpdateServer = "IDL:ostrel.com/KoUpdateServer/CUpdateServer:1.0";
constexpr const char* kIfNodeObserver = "IDL:ostrel.com/TalixCRB/NodeObserver:1.0";

// Traders compare property names exactly: "Verision" and "Persistance" are
// the spellings that offers of every exporting application carry.
const tServicePropertyDef kWorkstationProps[] = {
    {"Host", false},           {"Talix_Version", false},
    {"IP_Address", false},     {"Registration_Time", false},
    {"Workstation_ID", false}, {"Offer_ID", false},
    {"Host_ID", false},        {"Talix_Backend_API_Verision", false}};
const tServicePropertyDef kVaroProps[] = {{"Host", false},
                                          {"Talix_Version", false},
                                          {"IP_Address", false},
                                          {"Registration_Time", false},
                                          {"Offer_ID", false},
                                          {"Host_ID", false},
                                          {"User_Assigned_Name", false},
                                          {"Talix_Backend_API_Verision", false}};
const tServicePropertyDef kControlAppProps[] = {{"Host", false},
                                                {"Talix_Version", false},
                                                {"IP_Address", false},
                                                {"Registration_Time", false},
                                                {"Host_ID", false},
                                                {"User_Assigned_Name", false},
                                                {"Talix_Backend_API_Verision", false}};
const tServicePropertyDef kPX512Props[] = {{"Host", false},
                                           {"Talix_Version", false},
                                           {"IP_Address", false},
                                           {"Registration_Time", false},
                                           {"Module_ID", false},
                                           {"Offer_ID", false},
                                           {"Host_ID", false},
                                           {"User_Assigned_Name", false},
                                           {"Talix_Backend_API_Verision", false}};
const tServicePropertyDef kNodeBrowserProps[] = {{"Host", false},
                                                 {"IP_Address", false},
                                                 {"Full_Persistance_ID", false},
                                                 {"Simple_Persistance_ID", false},
                                                 {"User_Visible_Name", true},
                                                 {"Registration_Time", false},
                                                 {"Process_Name", false},
                                                 {"Offer_ID", false},
                                                 {"Host_ID", false},
                                                 {"Process_ID", false},
                                                 {"Talix_Backend_API_Verision", false},
                                                 {"Application_Version", false}};
const tServicePropertyDef kFirmwareUpdateProps[] = {
    {"Host", false},          {"IP_Address", false},
    {"Package_Name", false},  {"Package_Version", false},
    {"Package_Build", false}, {"Package_Timestamp", false},
    {"Host_ID", false},       {"Talix_Backend_API_Verision", false}};
const tServicePropertyDef kNodeObserverProps[] = {
    {"Host", false}, {"Host_ID", false}, {"Talix_Backend_API_Verision", false}};

// The length comes from the array's type, so a catalogue row follows its property list when
// entries are added; a plain pointer does not compile here.
template <std::size_t N>
constexpr std::size_t countOf(const tServicePropertyDef (&)[N]) {
  return N;
}

const tServiceTypeDef kCatalogue[] = {
    {kST_Workstations, kIfWorkstation, kWorkstationProps, countOf(kWorkstationProps)},
    {kST_Varos, kIfVaro, kVaroProps, countOf(kVaroProps)},
    {kST_ControlApps, kIfVaro, kControlAppProps, countOf(kControlAppProps)},
    {kST_PX512Surfaces, kIfPX512, kPX512Props, countOf(kPX512Props)},
    {kST_NodeBrowsers, kIfNodeBrowser, kNodeBrowserProps, countOf(kNodeBrowserProps)},
    {kST_FirmwareUpdates, kIfUpdateServer, kFirmwareUpdateProps, countOf(kFirmwareUpdateProps)},
    {kST_NodeObservers, kIfNodeObserver, kNodeObserverProps, countOf(kNodeObserverProps)},
};

}  // namespace

// -TSthreadsafe stands alone; each later flag takes the element after it as its value, so the two
// must stay adjacent. The "4096" repeats kDiscoveryTraderMaxSearchCard by hand: change both
// together.
const char* const kDiscoveryTraderOptions[] = {"trader",
                                               "-TSthreadsafe",
                                               "-TSconformance",
                                               "standalone",
                                               "-TSdef_follow_policy",
                                               "local_only",
                                               "-TSmax_follow_policy",
                                               "local_only",
                                               "-TSmax_return_card",
                                               "128",
                                               "-TSdef_search_card",
                                               "256",
                                               "-TSmax_search_card",
                                               "4096",
                                               "-TSmax_match_card",
                                               "128"};
// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere. With the program-name slot the result is 16.
const int kDiscoveryTraderOptionCount =
    static_cast<int>(sizeof kDiscoveryTraderOptions / sizeof kDiscoveryTraderOptions[0]);

const tServiceTypeDef* GetServiceTypeCatalogue(std::size_t& count) {
  count = sizeof kCatalogue / sizeof kCatalogue[0];
  return kCatalogue;
}

// RegisterServiceType catches its own failures, so a type the trader refuses does not end the
// loop. The try is for the rest, such as a failed allocation while filling the sequence; that
// leaves the later types unregistered.
void registerServiceTypes(CTradingServiceUtils& utils) {
  try {
    // One sequence, reused for every type.
    CosTradingRepos::ServiceTypeRepository::PropStructSeq properties;
    for (const tServiceTypeDef& type : kCatalogue) {
      // The length goes 8, 8, 7, 9, 12, 8, 3 over the catalogue. Every element below the new
      // length is assigned in the loop that follows, so nothing of the previous type is carried
      // over.
      properties.length(static_cast<CORBA::ULong>(type.propertyCount));
      for (std::size_t i = 0; i < type.propertyCount; ++i) {
        CosTradingRepos::ServiceTypeRepository::PropStruct& p = properties[i];
        // The element owns its string and frees it when overwritten or destroyed, so it needs a
        // heap copy, not the pointer into the static table.
        p.name = CORBA::string_dup(type.properties[i].name);
        // _duplicate gives the element a reference of its own to release; the _tc_ constants
        // belong to the ORB library.
        p.value_type = CORBA::TypeCode::_duplicate(type.properties[i].wide ? CORBA::_tc_wstring
                                                                           : CORBA::_tc_string);
        // Neither mandatory nor read-only: an offer may leave the property out, and its value can
        // be changed after the export, which CreateEntry needs for Offer_ID.
        p.mode = CosTradingRepos::ServiceTypeRepository::PROP_NORMAL;
      }
      utils.RegisterServiceType(type.name, type.interfaceRepositoryId, properties);
    }
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Exception while registering service types\n")));
  }
}

void RegisterServiceTypes(CosTrading::Lookup_ptr lookup, CosTrading::Register_ptr reg) {
  try {
    // The helper duplicates both references and releases its copies at the end of the scope.
    // Registration itself goes through the Lookup alone.
    CTradingServiceUtils utils(lookup, reg);
    registerServiceTypes(utils);
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Exception while registering service types\n")));
  }
}

void RegisterServiceTypes(CORBA::ORB_ptr orb) {
  try {
    // Blocks while it looks for the trader: ten failed attempts sleep 10 x 500 ms, so 5 seconds
    // plus the time of the calls. Registration still runs afterwards, and with a nil Lookup each
    // type logs one error.
    CTradingServiceUtils utils(orb);
    registerServiceTypes(utils);
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Exception while registering service types\n")));
  }
}

}  // namespace KoCORBAUtils
