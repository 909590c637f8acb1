// The catalogue of service types as every trader of the network must know it.
#include "trading/ServiceTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the expected table, kept apart from the catalogue under test so that a change there
// shows up as a failure.
struct tExpectedType {
  const char* name;
  const char* repositoryId;
  // Compared index by index, so order counts as well as spelling.
  std::vector<std::string> properties;
};

// Built on the first call and kept until the process ends, so the returned reference stays valid.
// Names are matched letter for letter, odd spellings included: a corrected spelling on one side
// alone fails the test. Two rows share one interface id, so a type is identified by its name and
// position, not by its interface.
const std::vector<tExpectedType>& expectedCatalogue() {
  static const std::vector<tExpectedType> types = {
      {"Talix_Workstations",
       "IDL:ostrel.com/KoVaro/WSWorkstation:1.0",
       {"Host", "Talix_Version", "IP_Address", "Registration_Time", "Workstation_ID", "Offer_ID",
        "Host_ID", "Talix_Backend_API_Verision"}},
      {"Talix_Varos",
       "IDL:ostrel.com/KoVaro/Varo:1.0",
       {"Host", "Talix_Version", "IP_Address", "Registration_Time", "Offer_ID", "Host_ID",
        "User_Assigned_Name", "Talix_Backend_API_Verision"}},
      {"KoControl_Apps",
       "IDL:ostrel.com/KoVaro/Varo:1.0",
       {"Host", "Talix_Version", "IP_Address", "Registration_Time", "Host_ID", "User_Assigned_Name",
        "Talix_Backend_API_Verision"}},
      {"Talix_PX512_Surfaces",
       "IDL:ostrel.com/KoPX512/PX512:1.0",
       {"Host", "Talix_Version", "IP_Address", "Registration_Time", "Module_ID", "Offer_ID",
        "Host_ID", "User_Assigned_Name", "Talix_Backend_API_Verision"}},
      {"Talix_Node_Browsers",
       "IDL:ostrel.com/TalixCRB/CRB_KoNodeBrowser:1.0",
       {"Host", "IP_Address", "Full_Persistance_ID", "Simple_Persistance_ID", "User_Visible_Name",
        "Registration_Time", "Process_Name", "Offer_ID", "Host_ID", "Process_ID",
        "Talix_Backend_API_Verision", "Application_Version"}},
      {"Firmware_Updates",
       "IDL:ostrel.com/KoUpdateServer/CUpdateServer:1.0",
       {"Host", "IP_Address", "Package_Name", "Package_Version", "Package_Build",
        "Package_Timestamp", "Host_ID", "Talix_Backend_API_Verision"}},
      {"Node_Observers",
       "IDL:ostrel.com/TalixCRB/NodeObserver:1.0",
       {"Host", "Host_ID", "Talix_Backend_API_Verision"}},
  };
  return types;
}

TEST(ServiceTypeCatalogue, NamesInterfacesAndPropertiesInOrder) {
  std::size_t count = 0;
  // Returns a pointer to the first entry and puts the number of entries in count.
  const KoCORBAUtils::tServiceTypeDef* catalogue = KoCORBAUtils::GetServiceTypeCatalogue(count);
  const auto& expected = expectedCatalogue();
  // Must stop the test on a mismatch, as the loop uses count to index the expected table too; the
  // property count below is asserted for the same reason.
  ASSERT_EQ(count, expected.size());
  for (std::size_t t = 0; t < count; ++t) {
    // Adds the type's name to every failure in this pass, which would otherwise show only the
    // differing values.
    SCOPED_TRACE(expected[t].name);
    EXPECT_STREQ(catalogue[t].name, expected[t].name);
    EXPECT_STREQ(catalogue[t].interfaceRepositoryId, expected[t].repositoryId);
    ASSERT_EQ(catalogue[t].propertyCount, expected[t].properties.size());
    for (std::size_t p = 0; p < catalogue[t].propertyCount; ++p) {
      EXPECT_EQ(catalogue[t].properties[p].name, expected[t].properties[p]);
      // Only the visible name of a node browser is a wide string.
      const bool wide = std::string(expected[t].name) == "Talix_Node_Browsers" &&
                        expected[t].properties[p] == "User_Visible_Name";
      // Checked for every property, so a narrow one that turns wide fails just as a node browser's
      // visible name that turns narrow does.
      EXPECT_EQ(catalogue[t].properties[p].wide, wide) << expected[t].properties[p];
    }
  }
}

}  // namespace
