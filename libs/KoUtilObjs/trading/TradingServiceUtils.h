// Access to one CosTrading trader: the one class through which the system
// writes a trader. Every failure of a remote call is caught inside the
// operation, written to the network log (component "TradingServiceUtils") and
// turned into a result code; no operation throws.
#pragma once

#include <CosTrading.hh>
#include <CosTradingRepos.hh>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class CTradingServiceUtils {
 public:
  // Result codes of the operations that report one. There is no other code.
  static constexpr int kSuccess = 0;
  static constexpr int kFailure = 0x90000;

  // How many offers FindEntries asks for; offers beyond are dropped and the
  // trader's iterator for them is destroyed.
  static constexpr CORBA::ULong kMaxQueryOffers = 1000;
  // commonInit: attempts to reach the local trader and the pause after each
  // failed attempt.
  static constexpr int kInitAttempts = 10;
  static constexpr int kInitRetryPauseMs = 500;
  // Round-trip timeout of the calling thread while the ORB-based constructor
  // with a timeout locates the trader.
  static constexpr int kInitCallTimeoutMs = 300;

  // Exports an offer and sets its "Offer_ID" property to the new offer id in
  // the same step (a trader of this process can); returns the new id. Throws
  // what Register::export throws.
  using tStampedExport = std::function<std::string(
      CORBA::Object_ptr object, const char* serviceType, const CosTrading::PropertySeq&)>;

  // Withdraws the offers of serviceType that match constraint (a trader of
  // this process can without raising NoMatchingOffers when none match) and
  // returns how many it withdrew. Throws what Register::withdraw_using_constraint
  // throws, except that.
  using tLocalWithdraw =
      std::function<std::size_t(const char* serviceType, const char* constraint)>;

  // Borrows nothing: both references are duplicated. Makes no remote call;
  // the instance is valid when both are non-nil. With stampedExport,
  // CreateEntry exports through it alone instead of an export and a modify;
  // with localWithdraw, RemoveAllEntries withdraws through it.
  CTradingServiceUtils(CosTrading::Lookup_ptr lookup, CosTrading::Register_ptr reg,
                       tStampedExport stampedExport = nullptr,
                       tLocalWithdraw localWithdraw = nullptr);
  // Locates the local trader through the preference "TradingService/IOR"
  // (KoCORBAUtils::GetLocalLookupIF): up to kInitAttempts attempts with a
  // pause of kInitRetryPauseMs after each failure. If the trader cannot be
  // reached the instance is invalid and every operation fails with its
  // nil-interface message. The ORB is duplicated and kept.
  explicit CTradingServiceUtils(CORBA::ORB_ptr orb);
  // As above, but the calling thread's round-trip timeout is kInitCallTimeoutMs
  // while the trader is located and timeoutMs afterwards (also on failure).
  CTradingServiceUtils(CORBA::ORB_ptr orb, int timeoutMs);
  // Releases the three references.
  virtual ~CTradingServiceUtils();

  CTradingServiceUtils(const CTradingServiceUtils&) = delete;
  CTradingServiceUtils& operator=(const CTradingServiceUtils&) = delete;

  // True when both the Lookup and the Register reference are non-nil.
  bool IsValid() const;

  // Queries offers of serviceType that satisfy constraint (trader's default
  // preference and policies, all properties). offers receives at most
  // kMaxQueryOffers offers; the trader's iterator for any others is
  // destroyed. Build constraints from values with
  // KoCORBAUtils::QuoteConstraintString. Returns kSuccess or kFailure.
  int FindEntries(const char* serviceType, CosTrading::OfferSeq_out offers, const char* constraint);

  // Exports object under serviceType with properties, then sets the offer's
  // "Offer_ID" property to its own new offer id (overwriting any "Offer_ID"
  // among properties). notify: rewrite the instance text "Discovery/Instance"
  // afterwards. offerId (may be null) receives a copy of the new offer id on
  // success. Returns kSuccess or kFailure; if the export succeeded and the
  // stamping failed, the offer stays in the trader and no id is returned.
  int CreateEntry(const char* serviceType, CORBA::Object_ptr object,
                  CosTrading::PropertySeq& properties, bool notify,
                  CORBA::String_var* offerId = nullptr);

  // Sets the string property name of offer offerId to value (an IDL string).
  // notify: rewrite the instance text afterwards. Returns kSuccess or kFailure.
  int ModifyStringEntry(const char* offerId, const char* name, const char* value, bool notify);

  // Withdraws the offers of serviceType that satisfy constraint. A constraint
  // that matches nothing is a success that leaves the instance text alone.
  // notify: rewrite the instance text after a withdrawal. Returns kSuccess or
  // kFailure.
  int RemoveAllEntries(const char* serviceType, const char* constraint, bool notify);

  // Replaces the contents of types with the names of the trader's service
  // types, in the repository's order. On a failure the names read before it
  // stay in the vector.
  void GetTypes(std::vector<std::string>& types);

  // Adds a service type with no super types to the trader's type repository.
  // A type that exists already keeps its definition (logged at severity 0).
  // Failures are logged; nothing is reported to the caller.
  void RegisterServiceType(const char* name, const char* interfaceRepositoryId,
                           CosTradingRepos::ServiceTypeRepository::PropStructSeq& properties);

 private:
  // Fills mLookup and mRegister from the preferences; see the ORB constructor.
  void commonInit();

  CORBA::ORB_var mORB;
  CosTrading::Lookup_var mLookup;
  CosTrading::Register_var mRegister;
  tStampedExport mStampedExport;
  tLocalWithdraw mLocalWithdraw;
};
