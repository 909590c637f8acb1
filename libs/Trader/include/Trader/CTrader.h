// One CosTrading trader of the standalone conformance class: Lookup, Register and Admin over
// one offer store, with a service type repository.
#pragma once

#include <CosTrading.hh>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Trader {

namespace detail {
class CTraderCore;
}

// Who changed a trader's offers: a client through the Register interface (any process, this
// one included when it calls through the ORB), or a component of this process through
// CLocalRegister.
enum class tWriter { kClient, kInProcess };

// Told after each export, withdrawal or modification that changed the offers, on the thread
// that made it, after the trader's locks are released. It must return quickly, must not throw
// and must not set the trader's observer.
using tWriteObserver = std::function<void(tWriter)>;

// Made by CTraderFactory::create_trader. Owns its Lookup, Register and Admin servants, which
// are activated in the POA given to the factory. Destroying a CTrader deactivates them when
// the ORB still runs; it may also be destroyed after its ORB (the servants' state is shared
// with them, so a late request never reaches freed memory).
// Thread safety: all members may be called from any thread.
class CTrader {
 public:
  // The trader's interfaces. The references returned are borrowed: they stay valid as long as
  // the CTrader lives; duplicate them to keep them longer.
  class TradingComponents {
   public:
    CosTrading::Lookup_ptr lookup_if() const;
    CosTrading::Register_ptr register_if() const;
    CosTrading::Admin_ptr admin_if() const;
    // Always nil: no links and no proxies in this conformance class.
    CosTrading::Link_ptr link_if() const;
    CosTrading::Proxy_ptr proxy_if() const;

   private:
    friend class CTrader;
    friend class CTraderFactory;
    CosTrading::Lookup_var mLookup;
    CosTrading::Register_var mRegister;
    CosTrading::Admin_var mAdmin;
  };

  // The repository the trader checks types against.
  class SupportAttributes {
   public:
    // Borrowed reference to the current repository (never nil: a new trader starts with one
    // of its own).
    CORBA::Object_ptr type_repos() const;
    // Makes repos the trader's repository. A CServiceTypeRepository served by this process
    // (in the trader's POA or the root POA) is used directly; any other object must be a
    // CosTradingRepos::ServiceTypeRepository and is consulted remotely. Offers already
    // exported stay. Throws CORBA::BAD_PARAM for nil or a non-repository object.
    void type_repos(CORBA::Object_ptr repos);

    CORBA::Boolean supports_modifiable_properties() const;
    CORBA::Boolean supports_dynamic_properties() const;
    CORBA::Boolean supports_proxy_offers() const;

   private:
    friend class CTrader;
    explicit SupportAttributes(std::shared_ptr<detail::CTraderCore> core);
    std::shared_ptr<detail::CTraderCore> mCore;
  };

  ~CTrader();
  CTrader(const CTrader&) = delete;
  CTrader& operator=(const CTrader&) = delete;

  TradingComponents& trading_components() { return mComponents; }
  SupportAttributes& support_attributes() { return mSupport; }

  // Makes observer the one told of the trader's writes (null: none). Returns once no call of
  // the previous observer runs any more, so its owner may go away then.
  void set_write_observer(tWriteObserver observer);

  // The shared state of this trader (for the library's own use and its tests).
  const std::shared_ptr<detail::CTraderCore>& core() const { return mCore; }

 private:
  friend class CTraderFactory;
  struct Servants;
  CTrader(std::shared_ptr<detail::CTraderCore> core, PortableServer::POA_ptr poa);

  std::shared_ptr<detail::CTraderCore> mCore;
  PortableServer::POA_var mPoa;
  std::unique_ptr<Servants> mServants;
  TradingComponents mComponents;
  SupportAttributes mSupport;
};

// In-process writing of a trader of this process, for a component of the same process that
// copies offers from other traders into it. What remote clients see of the trader does not
// change. Thread safety: all members may be called from any thread.
class CLocalRegister {
 public:
  // The trader of this process whose Register interface reg is, or null (nil, remote, or a
  // trader already destroyed). The result keeps the trader's offers alive, not its servants.
  static std::shared_ptr<CLocalRegister> Find(CosTrading::Register_ptr reg);

  // Register::export, with the new offer's string property idProperty holding the new offer
  // id from the moment the offer exists (a value of idProperty among properties is replaced):
  // no query ever sees the offer without it. Raises what Register::export raises, and
  // CosTrading::PropertyTypeMismatch when the type declares idProperty as other than a
  // string. Returns the new offer id.
  std::string export_with_own_id(CORBA::Object_ptr reference, const char* type,
                                 const CosTrading::PropertySeq& properties, const char* idProperty);

  // Register::withdraw_using_constraint, returning the number of offers withdrawn: none
  // matching is no error here (a caller clearing what may not exist pays no exception).
  // Raises what withdraw_using_constraint raises otherwise.
  std::size_t withdraw_matching(const char* type, const char* constraint);

  explicit CLocalRegister(std::shared_ptr<detail::CTraderCore> core);

 private:
  std::shared_ptr<detail::CTraderCore> mCore;
};

// In-process reading of a trader of this process, for a component of the same process that
// must see every offer of a kind however many there are (the trader's cardinality limits are
// for remote callers, whose answers they keep small). Thread safety: all members may be called
// from any thread; nothing here calls the offered objects or leaves the process.
class CLocalLookup {
 public:
  // The trader of this process whose Lookup interface lookup is, or null (nil, remote, or a
  // trader already destroyed). The result keeps the trader's offers alive, not its servants.
  static std::shared_ptr<CLocalLookup> Find(CosTrading::Lookup_ptr lookup);

  // The offers of exactly type that match constraint, in export order, with all their
  // properties, at most limit of them (the caller's bound on what one call copies); no
  // search, match or return cardinality applies. The caller owns the result. Raises
  // CosTrading::IllegalServiceType, UnknownServiceType or IllegalConstraint as query does.
  CosTrading::OfferSeq* matching_offers(const char* type, const char* constraint,
                                        std::size_t limit);

  // Number of offers the trader holds, of every type; the same cost at any size.
  std::size_t offer_count() const;
  // Number of offers of each type that holds any, by type name; the cost of
  // one look at each type.
  std::map<std::string, std::size_t> offer_counts_by_type() const;

  explicit CLocalLookup(std::shared_ptr<detail::CTraderCore> core);

 private:
  std::shared_ptr<detail::CTraderCore> mCore;
};

}  // namespace Trader
