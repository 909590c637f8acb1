#include "OfferStore.h"

#include "Names.h"

#include <CosTrading.hh>

#include <algorithm>

namespace Trader::detail {

// ---------------------------------------------------------------------------------------------
// Decoding of property values

namespace {

template <class Seq, class Fill>
bool DecodeSeq(const CORBA::Any& any, PropValue& out, ValueClass element, Fill fill) {
  const Seq* seq = nullptr;
  if (!(any >>= seq) || !seq) return false;
  out.cls = ValueClass::Sequence;
  out.element = element;
  auto items = std::make_shared<std::vector<PropValue>>(seq->length());
  for (CORBA::ULong i = 0; i < seq->length(); ++i) {
    (*items)[i].cls = element;
    fill((*items)[i], (*seq)[i]);
  }
  out.items = std::move(items);
  return true;
}

}  // namespace

PropValue DecodeAny(const CORBA::Any& any) {
  PropValue v;
  CORBA::TypeCode_var tc = any.type();
  // A value of a basic type (no alias, no bound) can be given back from its decoded form.
  bool plain = tc->kind() != CORBA::tk_alias;
  while (tc->kind() == CORBA::tk_alias) tc = tc->content_type();
  switch (tc->kind()) {
    case CORBA::tk_boolean: {
      CORBA::Boolean b;
      if (any >>= CORBA::Any::to_boolean(b)) v.cls = ValueClass::Bool, v.b = b;
      break;
    }
    case CORBA::tk_short: {
      CORBA::Short x;
      if (any >>= x) v.cls = ValueClass::Signed, v.i = x;
      break;
    }
    case CORBA::tk_long: {
      CORBA::Long x;
      if (any >>= x) v.cls = ValueClass::Signed, v.i = x;
      break;
    }
    case CORBA::tk_longlong: {
      CORBA::LongLong x;
      if (any >>= x) v.cls = ValueClass::Signed, v.i = x;
      break;
    }
    case CORBA::tk_ushort: {
      CORBA::UShort x;
      if (any >>= x) v.cls = ValueClass::Unsigned, v.u = x;
      break;
    }
    case CORBA::tk_ulong: {
      CORBA::ULong x;
      if (any >>= x) v.cls = ValueClass::Unsigned, v.u = x;
      break;
    }
    case CORBA::tk_ulonglong: {
      CORBA::ULongLong x;
      if (any >>= x) v.cls = ValueClass::Unsigned, v.u = x;
      break;
    }
    case CORBA::tk_float: {
      CORBA::Float x;
      if (any >>= x) v.cls = ValueClass::Double, v.d = x;
      break;
    }
    case CORBA::tk_double: {
      CORBA::Double x;
      if (any >>= x) v.cls = ValueClass::Double, v.d = x;
      break;
    }
    case CORBA::tk_string: {
      const char* s = nullptr;
      if ((any >>= s) && s) v.cls = ValueClass::String, v.s = s;
      plain = plain && tc->length() == 0;
      break;
    }
    case CORBA::tk_sequence: {
      auto sgn = [](PropValue& p, auto x) { p.i = x; };
      auto uns = [](PropValue& p, auto x) { p.u = x; };
      auto dbl = [](PropValue& p, auto x) { p.d = x; };
      DecodeSeq<CORBA::StringSeq>(any, v, ValueClass::String,
                                  [](PropValue& p, const auto& x) { p.s = x.in(); }) ||
          DecodeSeq<CORBA::LongSeq>(any, v, ValueClass::Signed, sgn) ||
          DecodeSeq<CORBA::ULongSeq>(any, v, ValueClass::Unsigned, uns) ||
          DecodeSeq<CORBA::ShortSeq>(any, v, ValueClass::Signed, sgn) ||
          DecodeSeq<CORBA::UShortSeq>(any, v, ValueClass::Unsigned, uns) ||
          DecodeSeq<CORBA::LongLongSeq>(any, v, ValueClass::Signed, sgn) ||
          DecodeSeq<CORBA::ULongLongSeq>(any, v, ValueClass::Unsigned, uns) ||
          DecodeSeq<CORBA::DoubleSeq>(any, v, ValueClass::Double, dbl) ||
          DecodeSeq<CORBA::FloatSeq>(any, v, ValueClass::Double, dbl) ||
          DecodeSeq<CORBA::BooleanSeq>(any, v, ValueClass::Bool,
                                       [](PropValue& p, CORBA::Boolean x) { p.b = x; });
      if (v.cls != ValueClass::Sequence) {
        v.cls = ValueClass::Sequence;  // present, but its elements are not usable
        v.element = ValueClass::Other;
      }
      plain = false;
      break;
    }
    default:
      break;
  }
  if (plain && v.cls != ValueClass::Other) v.plainKind = static_cast<std::uint8_t>(tc->kind());
  return v;
}

void RebuildAny(const PropValue& v, CORBA::Any& out) {
  switch (static_cast<CORBA::TCKind>(v.plainKind)) {
    case CORBA::tk_boolean:
      out <<= CORBA::Any::from_boolean(v.b);
      break;
    case CORBA::tk_short:
      out <<= static_cast<CORBA::Short>(v.i);
      break;
    case CORBA::tk_long:
      out <<= static_cast<CORBA::Long>(v.i);
      break;
    case CORBA::tk_longlong:
      out <<= static_cast<CORBA::LongLong>(v.i);
      break;
    case CORBA::tk_ushort:
      out <<= static_cast<CORBA::UShort>(v.u);
      break;
    case CORBA::tk_ulong:
      out <<= static_cast<CORBA::ULong>(v.u);
      break;
    case CORBA::tk_ulonglong:
      out <<= static_cast<CORBA::ULongLong>(v.u);
      break;
    case CORBA::tk_float:
      out <<= static_cast<CORBA::Float>(v.d);
      break;
    case CORBA::tk_double:
      out <<= static_cast<CORBA::Double>(v.d);
      break;
    case CORBA::tk_string:
      // The Any takes the copy and marshals it only when it is sent.
      out <<= CORBA::Any::from_string(CORBA::string_dup(v.s.c_str()), 0, true);
      break;
    default:
      break;
  }
}

void ExportedValue(const NamedValue& nv, CORBA::Any& out) {
  if (nv.any)
    out = *nv.any;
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

std::string Offer::id() const {
  std::string id(kOfferIdDigits, '0');
  id.append(*type);
  std::uint64_t rest = seq;
  for (size_t i = kOfferIdDigits; i > 0 && rest != 0; --i, rest /= 10)
    id[i - 1] = static_cast<char>('0' + rest % 10);
  return id;
}

std::shared_ptr<const std::string> CNameTable::intern(std::string_view name) {
  std::lock_guard<std::mutex> guard(mLock);
  const auto it = mNames.find(name);
  if (it != mNames.end()) {
    if (auto held = it->second.lock()) return held;
  }
  auto fresh = std::make_shared<const std::string>(name);
  if (it != mNames.end()) {
    it->second = fresh;
    return fresh;
  }
  if (mNames.size() >= mPurgeAt) {
    for (auto n = mNames.begin(); n != mNames.end();)
      n = n->second.expired() ? mNames.erase(n) : std::next(n);
    mPurgeAt = std::max<size_t>(64, 2 * mNames.size());
  }
  mNames.emplace(std::string(name), fresh);
  return fresh;
}

// ---------------------------------------------------------------------------------------------
// The store

void COfferStore::insert(const OfferPtr& offer) {
  TypeOffers& to = mByType[*offer->type];
  to.offers.emplace(offer->seq, offer);
  mBySeq.emplace(offer->seq, offer);
  indexInsert(to, *offer);
}

void COfferStore::replace(const OfferPtr& old, const OfferPtr& offer) {
  TypeOffers& to = mByType[*offer->type];
  indexErase(to, *old);
  to.offers[offer->seq] = offer;
  mBySeq[offer->seq] = offer;
  indexInsert(to, *offer);
}

void COfferStore::erase(const OfferPtr& offer) {
  const auto it = mByType.find(*offer->type);
  if (it != mByType.end()) {
    indexErase(it->second, *offer);
    it->second.offers.erase(offer->seq);
    if (it->second.offers.empty()) mByType.erase(it);
  }
  mBySeq.erase(offer->seq);
}

const OfferPtr& COfferStore::find(const char* id) const {
  if (!id) throw CosTrading::IllegalOfferId("");
  const std::string_view text(id);
  bool wellFormed =
      text.size() > kOfferIdDigits && IsValidServiceTypeName(text.substr(kOfferIdDigits));
  std::uint64_t seq = 0;
  for (size_t i = 0; wellFormed && i < kOfferIdDigits; ++i) {
    if (text[i] < '0' || text[i] > '9')
      wellFormed = false;
    else
      seq = seq * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (!wellFormed) throw CosTrading::IllegalOfferId(id);
  const auto it = mBySeq.find(seq);
  if (it == mBySeq.end() || *it->second->type != text.substr(kOfferIdDigits))
    throw CosTrading::UnknownOfferId(id);
  return it->second;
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
  for (const auto& [seq, offer] : to.offers) {
    const PropValue* v = FindProp(offer->decoded, prop);
    if (v && v->cls == ValueClass::String) idx[v->s].push_back(offer.get());
  }
}

void COfferStore::indexInsert(TypeOffers& to, const Offer& offer) {
  for (auto& [prop, idx] : to.index) {
    const PropValue* v = FindProp(offer.decoded, prop);
    if (!v || v->cls != ValueClass::String) continue;
    auto& bucket = idx[v->s];
    const auto pos =
        std::lower_bound(bucket.begin(), bucket.end(), offer.seq,
                         [](const Offer* o, std::uint64_t seq) { return o->seq < seq; });
    bucket.insert(pos, &offer);
  }
}

void COfferStore::indexErase(TypeOffers& to, const Offer& offer) {
  for (auto& [prop, idx] : to.index) {
    const PropValue* v = FindProp(offer.decoded, prop);
    if (!v || v->cls != ValueClass::String) continue;
    const auto b = idx.find(v->s);
    if (b == idx.end()) continue;
    auto& bucket = b->second;
    bucket.erase(std::remove(bucket.begin(), bucket.end(), &offer), bucket.end());
    if (bucket.empty()) idx.erase(b);
  }
}

}  // namespace Trader::detail
