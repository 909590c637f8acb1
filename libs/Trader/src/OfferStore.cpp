/*
 * Decodes property values into PropValue, turns them back into Anys, and keeps the offers grouped
 * by service type. Each group is sorted by seq, so lookups are binary searches, and carries string
 * indexes, built on request, that point at the same Offer objects. Inserting, replacing and
 * erasing must change list and indexes together, or an index would keep pointers to freed offers.
 * The COfferStore methods take no lock themselves, unlike CNameTable.
 */
#include "OfferStore.h"

#include "Names.h"

#include <CosTrading.hh>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace Trader::detail {

// ---------------------------------------------------------------------------------------------
// Decoding of property values

namespace {

// A number type of IDL and the kind of its type code.
template <class T, CORBA::TCKind K>
struct Number {
  using Type = T;
  static constexpr CORBA::TCKind kKind = K;
};

// Calls f with a zero of the IDL number type of kind; false when kind is no number type.
template <class F>
bool ForNumberKind(CORBA::TCKind kind, F&& f) {
  // Turns the runtime kind into a compile-time type: f is compiled for all eight types, but the ||
  // chain runs it for the one that matches at most.
  auto is = [&](auto number) {
    using N = decltype(number);
    if (kind != N::kKind) return false;
    f(typename N::Type());
    return true;
  };
  return is(Number<CORBA::Short, CORBA::tk_short>()) || is(Number<CORBA::Long, CORBA::tk_long>()) ||
         is(Number<CORBA::LongLong, CORBA::tk_longlong>()) ||
         is(Number<CORBA::UShort, CORBA::tk_ushort>()) ||
         is(Number<CORBA::ULong, CORBA::tk_ulong>()) ||
         is(Number<CORBA::ULongLong, CORBA::tk_ulonglong>()) ||
         is(Number<CORBA::Float, CORBA::tk_float>()) ||
         is(Number<CORBA::Double, CORBA::tk_double>());
}

// Stores number x in v, with the class of its type.
template <class T>
void SetNumber(PropValue& v, T x) {
  if constexpr (std::is_floating_point_v<T>) {
    v.cls = tValueClass::kDouble;
    v.d = x;
  } else if constexpr (std::is_signed_v<T>) {
    v.cls = tValueClass::kSigned;
    v.i = x;
  } else {
    v.cls = tValueClass::kUnsigned;
    v.u = x;
  }
}

// The number of v as a T.
template <class T>
T GetNumber(const PropValue& v) {
  // Reverses SetNumber. T must be the type the number was stored from; the narrowing then loses
  // nothing, as a Short -5 widened into i comes back as -5.
  if constexpr (std::is_floating_point_v<T>)
    return static_cast<T>(v.d);
  else if constexpr (std::is_signed_v<T>)
    return static_cast<T>(v.i);
  else
    return static_cast<T>(v.u);
}

template <class Seq, class Fill>
bool DecodeSeq(const CORBA::Any& any, PropValue& out, std::vector<PropValue>& items,
               tValueClass element, Fill fill) {
  const Seq* seq = nullptr;
  // On a mismatch out and items stay untouched, so the caller can try the next sequence type. The
  // Any keeps ownership of seq.
  if (!(any >>= seq) || !seq) return false;
  out.cls = tValueClass::kSequence;
  out.element = element;
  items.resize(seq->length());
  for (CORBA::ULong i = 0; i < seq->length(); ++i) {
    items[i].cls = element;
    fill(items[i], (*seq)[i]);
  }
  return true;
}

}  // namespace

// Reads the value by its kind without aliases, then settles how it can be given back: a plain
// value from its kind and decoded form, others from a copy of the Any if keepExported is set. A
// basic value whose extraction fails keeps the class PropValue starts with.
PropValue DecodeAny(const CORBA::Any& any, bool keepExported) {
  PropValue v;
  CORBA::TypeCode_var tc = any.type();
  // A value of a basic type (no alias, no bound) can be given back from its decoded form.
  bool plain = tc->kind() != CORBA::tk_alias;
  while (tc->kind() == CORBA::tk_alias) tc = tc->content_type();
  // An aliased Long is decoded like a Long, but plain is already false, because rebuilding it
  // would lose the alias.
  const CORBA::TCKind kind = tc->kind();
  std::vector<PropValue> items;
  switch (kind) {
    case CORBA::tk_boolean: {
      CORBA::Boolean b;
      if (any >>= CORBA::Any::to_boolean(b)) v.cls = tValueClass::kBool, v.b = b;
      break;
    }
    case CORBA::tk_string: {
      // Extracted with its bound: a plain extraction refuses a bounded string.
      const char* s = nullptr;
      if ((any >>= CORBA::Any::to_string(s, tc->length())) && s)
        v.cls = tValueClass::kString, v.s = StoredText(s);
      // RebuildAny inserts strings without a bound, so a bounded one would come back with a
      // different type.
      plain = plain && tc->length() == 0;
      break;
    }
    case CORBA::tk_sequence: {
      auto number = [](PropValue& p, auto x) { SetNumber(p, x); };
      // The chain stops at the first type that fits. Its result is not needed, since DecodeSeq has
      // set v.cls on success.
      DecodeSeq<CORBA::StringSeq>(any, v, items, tValueClass::kString,
                                  [](PropValue& p, const auto& x) { p.s = StoredText(x.in()); }) ||
          DecodeSeq<CORBA::LongSeq>(any, v, items, tValueClass::kSigned, number) ||
          DecodeSeq<CORBA::ULongSeq>(any, v, items, tValueClass::kUnsigned, number) ||
          DecodeSeq<CORBA::ShortSeq>(any, v, items, tValueClass::kSigned, number) ||
          DecodeSeq<CORBA::UShortSeq>(any, v, items, tValueClass::kUnsigned, number) ||
          DecodeSeq<CORBA::LongLongSeq>(any, v, items, tValueClass::kSigned, number) ||
          DecodeSeq<CORBA::ULongLongSeq>(any, v, items, tValueClass::kUnsigned, number) ||
          DecodeSeq<CORBA::DoubleSeq>(any, v, items, tValueClass::kDouble, number) ||
          DecodeSeq<CORBA::FloatSeq>(any, v, items, tValueClass::kDouble, number) ||
          DecodeSeq<CORBA::BooleanSeq>(any, v, items, tValueClass::kBool,
                                       [](PropValue& p, CORBA::Boolean x) { p.b = x; });
      if (v.cls != tValueClass::kSequence) {
        v.cls = tValueClass::kSequence;  // present, but its elements are not usable
        v.element = tValueClass::kOther;
      }
      // RebuildAny handles strings, booleans and numbers only.
      plain = false;
      break;
    }
    default:
      // The zero passed in merely selects the type to extract; x is then overwritten by the
      // extraction.
      ForNumberKind(kind, [&](auto x) {
        if (any >>= x) SetNumber(v, x);
      });
      break;
  }
  // A plain Long 7 needs just plainKind. An aliased one gets a KeptValue if keepExported is set
  // and otherwise only its decoded form. Sequence elements live in KeptValue, so a sequence that
  // has some needs one either way.
  if (plain && v.cls != tValueClass::kOther) {
    v.plainKind = static_cast<std::uint8_t>(kind);
  } else if (keepExported || !items.empty()) {
    auto kept = keepExported ? std::make_unique<KeptValue>(any) : std::make_unique<KeptValue>();
    kept->items = std::move(items);
    v.kept = CopiedPtr<KeptValue>(std::move(kept));
  }
  return v;
}

// Expects a v that DecodeAny marked with plainKind. For a kind that is no string, boolean or
// number, out stays unchanged.
void RebuildAny(const PropValue& v, CORBA::Any& out) {
  const auto kind = static_cast<CORBA::TCKind>(v.plainKind);
  switch (kind) {
    case CORBA::tk_string:
      // The Any takes the copy and marshals it only when it is sent.
      out <<= CORBA::Any::from_string(CORBA::string_dup(v.s.c_str()), 0, true);
      break;
    case CORBA::tk_boolean:
      // Boolean may share its C++ type with other IDL types, so the wrapper is needed to select
      // the type code.
      out <<= CORBA::Any::from_boolean(v.b);
      break;
    default:
      // Inserting the original type matters: a Short goes out as a Short, not as the 64-bit number
      // it is stored in.
      ForNumberKind(kind, [&](auto zero) { out <<= GetNumber<decltype(zero)>(v); });
      break;
  }
}

// Meant for values decoded with keepExported. Without it, a sequence's KeptValue holds the
// elements but not the exported Any.
void ExportedValue(const NamedValue& nv, CORBA::Any& out) {
  if (nv.value.kept)
    out = nv.value.kept->exported;
  else
    RebuildAny(nv.value, out);
}

void ToProperties(const PropList& props, CosTrading::PropertySeq& out) {
  out.length(static_cast<CORBA::ULong>(props.size()));
  for (CORBA::ULong i = 0; i < out.length(); ++i) ToProperty(props[i], out[i]);
}

// ---------------------------------------------------------------------------------------------
// Offers and names

namespace {

constexpr size_t kOfferIdDigits = 16;  // offer ids: 16 decimal digits, then the type name

}  // namespace

// Fills the digits from the right: seq 42 of type Printer gives 0000000000000042Printer.
// COfferStore::find takes this form apart again.
std::string Offer::id() const {
  std::string id(kOfferIdDigits, '0');
  id.append(*type);
  std::uint64_t rest = seq;
  for (size_t i = kOfferIdDigits; i > 0 && rest != 0; --i, rest /= 10)
    id[i - 1] = static_cast<char>('0' + rest % 10);
  return id;
}

SharedName CNameTable::intern(std::string_view name) {
  std::lock_guard<std::mutex> guard(mLock);
  const auto it = mNames.find(name);
  if (it != mNames.end()) return it->second;
  if (mNames.size() >= mPurgeAt) {
    // Names that only the table holds any more.
    for (auto n = mNames.begin(); n != mNames.end();)
      n = n->second.holders() == 1 ? mNames.erase(n) : std::next(n);
    // Doubling spreads the cost of a purge over many calls: 100 surviving names put the next one
    // at 200, 10 put it at 64.
    mPurgeAt = std::max<size_t>(64, 2 * mNames.size());
  }
  // Owned by its holders' count: the last SharedName to let go deletes it.
  SharedName fresh(new SharedName::Entry(name));
  // The key views the text inside the entry, which the mapped SharedName keeps alive. A view of
  // the argument could dangle after the call.
  const std::string_view key = *fresh;
  mNames.emplace(key, fresh);
  return fresh;
}

// ---------------------------------------------------------------------------------------------
// The store

namespace {

// The position of the first offer of offers with a seq not below seq.
std::vector<OfferPtr>::const_iterator SeqPosition(const std::vector<OfferPtr>& offers,
                                                  std::uint64_t seq) {
  // Requires offers to be in ascending seq order, which insert maintains.
  return std::lower_bound(offers.begin(), offers.end(), seq,
                          [](const OfferPtr& o, std::uint64_t s) { return o->seq < s; });
}

}  // namespace

// The result points into the vector and is valid until the list next changes.
const OfferPtr* COfferStore::TypeOffers::withSeq(std::uint64_t seq) const {
  const auto it = SeqPosition(offers, seq);
  return it != offers.end() && (*it)->seq == seq ? &*it : nullptr;
}

OfferPtr* COfferStore::TypeOffers::withSeq(std::uint64_t seq) {
  return const_cast<OfferPtr*>(std::as_const(*this).withSeq(seq));
}

void COfferStore::insert(const OfferPtr& offer) {
  TypeOffers& to = mByType[*offer->type];
  // A new offer has the highest seq so far: it goes at the end.
  if (to.offers.empty() || to.offers.back()->seq < offer->seq) {
    to.offers.push_back(offer);
  } else if (!to.withSeq(offer->seq)) {
    to.offers.insert(SeqPosition(to.offers, offer->seq), offer);
  } else {
    // This seq is already held: returning here keeps mCount and the indexes from counting the
    // offer twice.
    return;
  }
  ++mCount;
  indexInsert(to, *offer);
}

void COfferStore::replace(const OfferPtr& old, const OfferPtr& offer) {
  TypeOffers& to = mByType[*offer->type];
  OfferPtr* held = to.withSeq(offer->seq);
  if (!held) return;
  // Must come before the slot is overwritten: old may refer to that very slot, and its strings are
  // needed to find the index buckets. The seq stays the same, so the list remains sorted.
  indexErase(to, *old);
  *held = offer;
  indexInsert(to, *offer);
}

void COfferStore::erase(const OfferPtr& offer) {
  // The temporary vector holds its own reference, so offer may refer to a slot of the store.
  eraseAll({offer});
}

// All doomed offers must have the type of the first, the only one looked up. The vector keeps them
// alive while the indexes still point at them.
void COfferStore::eraseAll(const std::vector<OfferPtr>& doomed) {
  if (doomed.empty()) return;
  const auto it = mByType.find(*doomed.front()->type);
  if (it == mByType.end()) return;
  TypeOffers& to = it->second;
  std::vector<std::uint64_t> seqs;
  seqs.reserve(doomed.size());
  for (const auto& offer : doomed) {
    indexErase(to, *offer);
    seqs.push_back(offer->seq);
  }
  // Sorted seqs let one pass over the list test each offer by binary search.
  std::sort(seqs.begin(), seqs.end());
  const auto kept = std::remove_if(to.offers.begin(), to.offers.end(), [&](const OfferPtr& o) {
    return std::binary_search(seqs.begin(), seqs.end(), o->seq);
  });
  // Counts what was really removed, so offers not in the store leave mCount right.
  mCount -= static_cast<size_t>(to.offers.end() - kept);
  to.offers.erase(kept, to.offers.end());
  // Takes the indexes of the type along; buildIndex makes them anew on request.
  if (to.offers.empty()) mByType.erase(it);
}

// Compares with the newest offer of the same type, position by position, and takes over its
// StoredText where name and text agree. A property at another position just keeps its own text.
// Changes offer, so it belongs before insertion.
void COfferStore::shareTexts(Offer& offer) const {
  const TypeOffers* to = ofType(*offer.type);
  if (!to || to->offers.empty()) return;
  const PropList& latest = to->offers.back()->decoded;
  for (size_t i = 0; i < offer.decoded.size() && i < latest.size(); ++i) {
    PropValue& value = offer.decoded[i].value;
    const PropValue& same = latest[i].value;
    if (offer.decoded[i].name == latest[i].name && value.cls == tValueClass::kString &&
        same.cls == tValueClass::kString && value.s.view() == same.s.view())
      value.s = same.s;
  }
}

// A null or malformed id is illegal, a well-formed one without an offer is unknown. The returned
// reference is a slot of the store and ends with the next change to that type.
const OfferPtr& COfferStore::find(const char* id) const {
  if (!id) throw CosTrading::IllegalOfferId("");
  const std::string_view text(id);
  bool wellFormed =
      text.size() > kOfferIdDigits && IsValidServiceTypeName(text.substr(kOfferIdDigits));
  // Sixteen digits reach 9999999999999999 at most, which fits in 64 bits.
  std::uint64_t seq = 0;
  for (size_t i = 0; wellFormed && i < kOfferIdDigits; ++i) {
    if (text[i] < '0' || text[i] > '9')
      wellFormed = false;
    else
      seq = seq * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (!wellFormed) throw CosTrading::IllegalOfferId(id);
  if (const TypeOffers* to = ofType(std::string(text.substr(kOfferIdDigits)))) {
    if (const OfferPtr* offer = to->withSeq(seq)) return *offer;
  }
  throw CosTrading::UnknownOfferId(id);
}

std::vector<const Offer*> COfferStore::all() const {
  std::vector<const Offer*> offers;
  offers.reserve(mCount);
  for (const auto& [type, to] : mByType)
    for (const auto& offer : to.offers) offers.push_back(offer.get());
  // The groups are sorted one by one, but the map is walked by type name, so the whole needs
  // sorting.
  std::sort(offers.begin(), offers.end(),
            [](const Offer* a, const Offer* b) { return a->seq < b->seq; });
  return offers;
}

const COfferStore::TypeOffers* COfferStore::ofType(const std::string& type) const {
  const auto it = mByType.find(type);
  return it == mByType.end() ? nullptr : &it->second;
}

COfferStore::TypeOffers* COfferStore::ofType(const std::string& type) {
  const auto it = mByType.find(type);
  return it == mByType.end() ? nullptr : &it->second;
}

void COfferStore::buildIndex(TypeOffers& to, const std::string& prop) {
  if (to.index.count(prop)) return;
  auto& idx = to.index[prop];
  // Walking in seq order leaves every bucket sorted, as indexInsert expects. Offers without a
  // string value for prop are not in the index.
  for (const auto& offer : to.offers) {
    const PropValue* v = FindProp(offer->decoded, prop);
    if (v && v->cls == tValueClass::kString) idx[v->s].push_back(offer.get());
  }
}

void COfferStore::indexInsert(TypeOffers& to, const Offer& offer) {
  for (auto& [prop, idx] : to.index) {
    const PropValue* v = FindProp(offer.decoded, prop);
    if (!v || v->cls != tValueClass::kString) continue;
    auto& bucket = idx[v->s];
    // A replaced offer can belong in the middle: seq 5 goes between 3 and 9.
    const auto pos =
        std::lower_bound(bucket.begin(), bucket.end(), offer.seq,
                         [](const Offer* o, std::uint64_t seq) { return o->seq < seq; });
    bucket.insert(pos, &offer);
  }
}

// The offer must still carry the values it was indexed with, since its strings lead to the
// buckets.
void COfferStore::indexErase(TypeOffers& to, const Offer& offer) {
  for (auto& [prop, idx] : to.index) {
    const PropValue* v = FindProp(offer.decoded, prop);
    if (!v || v->cls != tValueClass::kString) continue;
    const auto b = idx.find(v->s);
    if (b == idx.end()) continue;
    auto& bucket = b->second;
    bucket.erase(std::remove(bucket.begin(), bucket.end(), &offer), bucket.end());
    // Otherwise texts that no offer has any more would pile up in the index.
    if (bucket.empty()) idx.erase(b);
  }
}

std::map<std::string, size_t> COfferStore::countsByType() const {
  std::map<std::string, size_t> counts;
  // A type can be present without offers: replace adds it before looking for the seq.
  for (const auto& type : mByType)
    if (!type.second.offers.empty()) counts[type.first] = type.second.offers.size();
  return counts;
}

}  // namespace Trader::detail
