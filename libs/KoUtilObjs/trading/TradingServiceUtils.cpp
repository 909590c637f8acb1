/*
 * Wraps a trader's Lookup and Register references and turns failed calls into log entries and
 * result codes. A constructor takes the references or finds them through commonInit; each
 * operation then checks the one it needs, makes its calls inside a try block and lets
 * logCurrentException describe what was caught. The operations that change offers can end with
 * updateDiscoveryInstance, whose stored text signals the change to other hosts. CreateEntry and
 * RemoveAllEntries prefer the functions given to the constructor over their remote calls.
 */
#include "trading/TradingServiceUtils.h"

#include "logging/LoggerUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "platform/KoPrefKeys.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"

#include <ace/Log_Msg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <utility>

namespace {

constexpr const char* kComponent = "TradingServiceUtils";
constexpr long kErrorColor = 0x80;
constexpr long kRegisteredColor = 0x7500;
constexpr long kAlreadyRegisteredColor = 0x791E22;
constexpr std::size_t kExceptionTextSize = 256;
constexpr std::size_t kInstanceTextSize = 32;

constexpr const char* kNullLookupFind = "Couldn't remove entries due to NULL lookup interface.";
constexpr const char* kNullRegisterCreate = "Couldn't create entry due to NULL register interface.";
constexpr const char* kNullRegisterRemove =
    "Couldn't remove entries due to NULL register interface.";

void logError(int line, const char* text) {
  KoLogger::LogMessage(KoLogger::kSevCritical, kComponent, __FILE__, line, text, kErrorColor);
}

// Logs the exception currently being handled; call only inside a catch block.
void logCurrentException(int line, const char* subject, const char* tag) {
  char text[kExceptionTextSize];
  try {
    // Rethrowing lets one function sort the exception for every general handler here; with no
    // exception in flight this statement would end the process. A CORBA::TRANSIENT in FindEntries
    // gives "CORBA exception: TRANSIENT (Talix_Varos), during FindEntries".
    throw;
  } catch (const CORBA::Exception& e) {
    std::snprintf(text, sizeof text, "CORBA exception: %s (%s), %s", e._name(), subject, tag);
  } catch (...) {
    std::snprintf(text, sizeof text, "Unknown, non-CORBA Exception (%s), %s", subject, tag);
  }
  logError(line, text);
}

// The type repository of lookup's trader (caller owns); nil when the reference
// the trader gives is no repository. Throws what type_repos throws.
CosTradingRepos::ServiceTypeRepository_ptr typeRepository(CosTrading::Lookup_ptr lookup) {
  CORBA::Object_var object = lookup->type_repos();
  return CosTradingRepos::ServiceTypeRepository::_narrow(object);
}

// Rewrites the instance text that the ping sender watches, so that other
// hosts copy this host's offers again.
// The service announces a change when the text differs from the one it saw
// last. The text must therefore differ from the stored one even when two
// programs write within the same second: every process that never seeded
// rand() draws the same first number, so that alone would repeat the text.
void updateDiscoveryInstance() {
  CKoRegistry registry;
  const std::string stored = registry.FindStringEntry(KoPrefKeys::kDiscoveryInstance);
  std::uint64_t sum = static_cast<std::uint64_t>(std::time(nullptr)) +
                      static_cast<std::uint64_t>(std::rand()) + std::random_device{}();
  char text[kInstanceTextSize];
  // Two tries suffice, since neighbouring sums print differently: with "41" stored and a sum of 41
  // the first text equals the stored one and the second is "42".
  for (int tries = 0; tries < 2; ++tries, ++sum) {
    // Keeps the low 32 bits and reads them as signed, so a sum of 4294967295 prints as "-1". At
    // most 11 characters result, which fits the buffer.
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    if (stored != text) break;
  }
  registry.AddStringEntry(KoPrefKeys::kDiscoveryInstance, text);
}

}  // namespace

// An empty std::function tests false, which is how CreateEntry and RemoveAllEntries later choose
// the remote path. mORB stays nil, since just the locating constructors use it.
CTradingServiceUtils::CTradingServiceUtils(CosTrading::Lookup_ptr lookup,
                                           CosTrading::Register_ptr reg,
                                           tStampedExport stampedExport,
                                           tLocalWithdraw localWithdraw)
    : mORB(CORBA::ORB::_nil()),
      mLookup(CosTrading::Lookup::_duplicate(lookup)),
      mRegister(CosTrading::Register::_duplicate(reg)),
      mStampedExport(std::move(stampedExport)),
      mLocalWithdraw(std::move(localWithdraw)) {}

CTradingServiceUtils::CTradingServiceUtils(CORBA::ORB_ptr orb) : mORB(CORBA::ORB::_duplicate(orb)) {
  commonInit();
}

CTradingServiceUtils::CTradingServiceUtils(CORBA::ORB_ptr orb, int timeoutMs)
    : mORB(CORBA::ORB::_duplicate(orb)) {
  KoCORBAUtils::SetORBTimeoutForCurrentThread(mORB, kInitCallTimeoutMs);
  try {
    commonInit();
  } catch (...) {
    // The timeout belongs to the thread and outlives this object, so it has to be set on the
    // failing path as well; otherwise the thread's later calls would keep the 300 ms limit.
    KoCORBAUtils::SetORBTimeoutForCurrentThread(mORB, timeoutMs);
    throw;
  }
  KoCORBAUtils::SetORBTimeoutForCurrentThread(mORB, timeoutMs);
}

CTradingServiceUtils::~CTradingServiceUtils() = default;

void CTradingServiceUtils::commonInit() {
  // Success leaves the loop before the pause, while a failed attempt sleeps, the tenth included:
  // giving up takes at least 10 x 500 ms, or 5 seconds.
  for (int attempt = 0; attempt < kInitAttempts; ++attempt) {
    try {
      mLookup = KoCORBAUtils::GetLocalLookupIF(mORB);
      if (!CORBA::is_nil(mLookup)) {
        // If register_if fails, mLookup stays set until a later attempt replaces it. The object
        // can thus end up with a Lookup and no Register: IsValid is false, yet FindEntries and
        // GetTypes, which check only the Lookup, still make their calls.
        mRegister = mLookup->register_if();
        if (!CORBA::is_nil(mRegister)) break;
      }
    } catch (...) {
      // A failed attempt; the next one starts after the pause.
    }
    KoPorting::Sleep(kInitRetryPauseMs);
  }
  if (CORBA::is_nil(mLookup) || CORBA::is_nil(mRegister)) {
    logError(__LINE__, "Could not get TRADING SERVICE interface(s)");
  }
}

bool CTradingServiceUtils::IsValid() const {
  return !CORBA::is_nil(mLookup) && !CORBA::is_nil(mRegister);
}

int CTradingServiceUtils::FindEntries(const char* serviceType, CosTrading::OfferSeq_out offers,
                                      const char* constraint) {
  if (CORBA::is_nil(mLookup)) {
    logError(__LINE__, kNullLookupFind);
    return kFailure;
  }
  try {
    CosTrading::PolicySeq policies;
    CosTrading::Lookup::SpecifiedProps desired;
    // The union must first be put in its memberless state; only then may _d switch the
    // discriminator to all, which carries no member either.
    desired._default();
    desired._d(CosTrading::Lookup::all);
    CosTrading::OfferIterator_var iterator;
    CosTrading::PolicyNameSeq_var limitsApplied;
    mLookup->query(serviceType, constraint, "", policies, desired, kMaxQueryOffers, offers,
                   iterator.out(), limitsApplied.out());
    // The iterator is nil when no offers are left over. Otherwise it is an object inside the
    // trader, and releasing our reference would not remove it there.
    if (!CORBA::is_nil(iterator)) iterator->destroy();
    return kSuccess;
  } catch (...) {
    logCurrentException(__LINE__, serviceType, "during FindEntries");
    return kFailure;
  }
}

int CTradingServiceUtils::CreateEntry(const char* serviceType, CORBA::Object_ptr object,
                                      CosTrading::PropertySeq& properties, bool notify,
                                      CORBA::String_var* offerId) {
  if (CORBA::is_nil(mRegister)) {
    logError(__LINE__, kNullRegisterCreate);
    return kFailure;
  }
  try {
    CORBA::String_var newId;
    if (mStampedExport) {
      newId = CORBA::string_dup(mStampedExport(object, serviceType, properties).c_str());
    } else {
      // The id exists only once the export returns, so storing it in the offer takes a second
      // call. Until modify has run, queries can see the offer without its own id.
      newId = mRegister->_cxx_export(object, serviceType, properties);
      CosTrading::PropertyNameSeq deleteList;
      CosTrading::PropertySeq modifyList(1);
      modifyList.length(1);
      modifyList[0].name = CORBA::string_dup(KoCORBAUtils::kProp_OfferID);
      modifyList[0].value <<= newId.in();
      mRegister->modify(newId.in(), deleteList, modifyList);
    }
    // Comes after the stamping so that a host reacting to the new text copies an offer that
    // already carries its Offer_ID.
    if (notify) updateDiscoveryInstance();
    // _retn gives the string away and leaves newId empty, so nothing may read newId after this.
    if (offerId) *offerId = newId._retn();
    return kSuccess;
  } catch (...) {
    logCurrentException(__LINE__, serviceType, "during CreateEntry");
    return kFailure;
  }
}

int CTradingServiceUtils::ModifyStringEntry(const char* offerId, const char* name,
                                            const char* value, bool notify) {
  if (CORBA::is_nil(mRegister)) {
    logError(__LINE__, kNullRegisterCreate);
    return kFailure;
  }
  try {
    CosTrading::PropertyNameSeq deleteList;
    CosTrading::PropertySeq modifyList(1);
    modifyList.length(1);
    modifyList[0].name = CORBA::string_dup(name);
    modifyList[0].value <<= value;
    // With an empty deleteList and one entry in modifyList, the offer's other properties keep
    // their values.
    mRegister->modify(offerId, deleteList, modifyList);
    if (notify) updateDiscoveryInstance();
    return kSuccess;
  } catch (...) {
    logCurrentException(__LINE__, name, "during ModifyStringEntry");
    return kFailure;
  }
}

int CTradingServiceUtils::RemoveAllEntries(const char* serviceType, const char* constraint,
                                           bool notify) {
  if (CORBA::is_nil(mRegister)) {
    logError(__LINE__, kNullRegisterRemove);
    return kFailure;
  }
  try {
    if (mLocalWithdraw) {
      // As on the remote path: nothing withdrawn is no change to announce.
      if (mLocalWithdraw(serviceType, constraint) == 0) return kSuccess;
    } else {
      mRegister->withdraw_using_constraint(serviceType, constraint);
    }
    if (notify) updateDiscoveryInstance();
    return kSuccess;
  } catch (const CosTrading::Register::NoMatchingOffers&) {
    // The trader raises this when no offer matches. Control has jumped past the notify step, so
    // the instance text stays as it was; the general handler below would log the same event and
    // return kFailure.
    return kSuccess;
  } catch (...) {
    logCurrentException(__LINE__, serviceType, "during RemoveAllEntries");
    return kFailure;
  }
}

void CTradingServiceUtils::GetTypes(std::vector<std::string>& types) {
  types.clear();
  if (CORBA::is_nil(mLookup)) {
    logError(__LINE__, kNullLookupFind);
    return;
  }
  try {
    CosTradingRepos::ServiceTypeRepository_var repository = typeRepository(mLookup.in());
    // Thrown to reach the handler below, so a nil repository is logged like a failed call.
    if (CORBA::is_nil(repository)) throw CORBA::BAD_OPERATION();
    CosTradingRepos::ServiceTypeRepository::SpecifiedServiceTypes which;
    which._default();
    which._d(CosTradingRepos::ServiceTypeRepository::all);
    CosTradingRepos::ServiceTypeRepository::ServiceTypeNameSeq_var names =
        repository->list_types(which);
    for (CORBA::ULong i = 0; i < names->length(); ++i) types.emplace_back(names[i].in());
  } catch (...) {
    logCurrentException(__LINE__, "", "while getting service categories");
  }
}

void CTradingServiceUtils::RegisterServiceType(
    const char* name, const char* interfaceRepositoryId,
    CosTradingRepos::ServiceTypeRepository::PropStructSeq& properties) {
  // The type repository is reached through the Lookup, so types can be added even while mRegister
  // is nil.
  if (CORBA::is_nil(mLookup)) {
    logError(__LINE__, kNullRegisterCreate);
    return;
  }
  try {
    CosTradingRepos::ServiceTypeRepository_var repository = typeRepository(mLookup.in());
    if (CORBA::is_nil(repository)) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT(" (%P|%t) Unable to find TS service type repository interface, ")
                     ACE_TEXT("service type: %C.\n"),
                 name));
      throw CORBA::BAD_OPERATION();
    }
    CosTradingRepos::ServiceTypeRepository::ServiceTypeNameSeq superTypes;
    repository->add_type(name, interfaceRepositoryId, properties, superTypes);
    KoLogger::NetLog(kComponent, kRegisteredColor, KoLogger::kSevInfo,
                     "Successfully registered service: %s", name);
  } catch (const CosTradingRepos::ServiceTypeRepository::ServiceTypeExists&) {
    // Expected whenever the catalogue is registered again in a trader that has it, hence logged as
    // information and not as an error.
    KoLogger::NetLog(kComponent, kAlreadyRegisteredColor, KoLogger::kSevInfo,
                     "Attempt to register service: %s , but already registered", name);
  } catch (...) {
    logCurrentException(__LINE__, name, "during RegisterServiceType");
  }
}
