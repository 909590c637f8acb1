// The offers of one trader as they are stored: kept by export order and by type, with per-type
// indexes of string property values that narrow `prop == 'text'` searches. The decoding of
// their property values (PropValues.h) is defined here too.
#pragma once

#include "PropValues.h"
#include "SharedName.h"
#include "StoredText.h"

#include <CosTrading.hh>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Trader::detail {

// One stored offer. Immutable: a modify stores a new Offer under the same id.
struct Offer {
  std::uint64_t seq = 0;  // export order, never reused
  SharedName type;
  CORBA::Object_var reference;
  PropList decoded;  // the properties as exported (order kept), decoded for the evaluator

  // The offer id: 16 decimal digits of seq, then the type name.
  std::string id() const;
};
using OfferPtr = std::shared_ptr<const Offer>;

// The stored offers: by type, in export order, and per type an index of the values of string
// properties, built on first use and kept up to date from then on. Not thread-safe: CTraderCore
// guards it with its store lock (shared for reading, exclusive for the non-const operations).
class COfferStore {
 public:
  // Offers of one type with one value of an indexed property, in export order.
  using Bucket = std::vector<const Offer*>;
  // Value of an indexed property -> its offers. A key shares the text of the offers' value (a
  // host's identifier is held once, not once more per type it offers).
  struct TextHash {
    size_t operator()(const StoredText& text) const noexcept {
      return std::hash<std::string_view>()(text.view());
    }
  };
  struct TextEqual {
    bool operator()(const StoredText& a, const StoredText& b) const noexcept {
      return a.view() == b.view();
    }
  };
  using ValueIndex = std::unordered_map<StoredText, Bucket, TextHash, TextEqual>;

  // The offers of one type.
  struct TypeOffers {
    // In export order (ascending seq): a vector, since exports append, and an entry costs 16
    // bytes where a map node cost 64 (a trader may hold a hundred thousand copies).
    std::vector<OfferPtr> offers;
    std::unordered_map<std::string, ValueIndex> index;  // property -> its index

    // The offer with seq, or null.
    const OfferPtr* withSeq(std::uint64_t seq) const;
    OfferPtr* withSeq(std::uint64_t seq);
  };

  // The sequence number of the next exported offer; never reused.
  std::uint64_t nextSeq() { return mNextSeq++; }

  // Stores a new offer (its seq taken from nextSeq()).
  void insert(const OfferPtr& offer);
  // Stores offer, a new version of old (same seq and type), in old's place.
  void replace(const OfferPtr& old, const OfferPtr& offer);
  void erase(const OfferPtr& offer);
  // Erases every offer of doomed (all of one type) in one pass over that type's offers.
  void eraseAll(const std::vector<OfferPtr>& doomed);

  // Lets each string value of offer (not yet stored) share the text of an equal value of the
  // same property at the same place in the latest offer of its type: the copies of one host's
  // offers, stored one after the other, then hold their host's name and identifier once.
  void shareTexts(Offer& offer) const;

  // The offer with id; throws IllegalOfferId (malformed id) or UnknownOfferId.
  const OfferPtr& find(const char* id) const;

  // The offers of type, or null when it has none.
  const TypeOffers* ofType(const std::string& type) const;
  TypeOffers* ofType(const std::string& type);

  // Builds the index of prop for offers unless it exists.
  void buildIndex(TypeOffers& offers, const std::string& prop);

  // Every offer in export order.
  std::vector<const Offer*> all() const;
  size_t size() const { return mCount; }
  // Number of offers of each type that holds any, by type name.
  std::map<std::string, size_t> countsByType() const;

 private:
  static void indexInsert(TypeOffers& to, const Offer& offer);
  static void indexErase(TypeOffers& to, const Offer& offer);

  // Only by type: an offer id names its type, and a second map of every offer would cost a
  // node per offer.
  std::unordered_map<std::string, TypeOffers> mByType;
  size_t mCount = 0;
  std::uint64_t mNextSeq = 1;
};

}  // namespace Trader::detail
