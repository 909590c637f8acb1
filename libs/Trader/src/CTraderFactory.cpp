/*
 * Turns command-line style options into a trader whose servants are active on the given POA. The
 * arguments are first reduced to one attribute set, with missing values filled in and each default
 * held at or below its maximum, so a refused option stops creation before any servant exists. The
 * servants are then built around one shared core, and the conformance level decides which of them
 * are created. Their references reach the core before ownership passes to the trader; that order
 * matters, because the handover empties the local holders.
 */
#include <Trader/CTraderFactory.h>

#include "TraderParts.h"

#include <Trader/CServiceTypeRepository.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace Trader {
namespace {

// Cardinalities and hop counts when no option names them.
constexpr CORBA::ULong kDefaultMaxSearchCard = 500;
constexpr CORBA::ULong kDefaultMaxMatchCard = 500;
constexpr CORBA::ULong kDefaultMaxReturnCard = 500;
// Used only when neither hop option is given. As soon as one of them is, Resolve fills the pair,
// and a missing default then becomes the maximum instead of 5.
constexpr CORBA::ULong kDefaultDefHopCount = 5;
constexpr CORBA::ULong kDefaultMaxHopCount = 10;

// Absent is not the same as 0: Resolve derives an absent half from the other one, while an
// explicit 0 is kept as a real limit.
struct CardOption {
  std::optional<CORBA::ULong> def, max;
};

CORBA::ULong ParseULong(const std::string& option, const char* text) {
  if (!text || !*text) throw InvalidOption(option + " needs a number");
  // The digits are checked by hand because strtoull accepts leading blanks and a sign, and would
  // turn "-1" into a huge number instead of failing.
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9')
      throw InvalidOption(option + ": '" + text + "' is not an unsigned number");
  }
  // strtoull sets errno only on failure, so a stale ERANGE would otherwise refuse a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  // CORBA::ULong has 32 bits: 4294967295 passes, 4294967296 is refused although it fits unsigned
  // long long.
  if (errno == ERANGE || v > std::numeric_limits<CORBA::ULong>::max())
    throw InvalidOption(option + ": '" + text + "' is too large");
  return static_cast<CORBA::ULong>(v);
}

std::string Lower(const char* text) {
  std::string s(text ? text : "");
  // The cast to unsigned char is required, since tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

CosTrading::FollowOption ParseFollow(const std::string& option, const char* text) {
  const std::string v = Lower(text);
  if (v == "local_only") return CosTrading::local_only;
  if (v == "if_no_local") return CosTrading::if_no_local;
  if (v == "always") return CosTrading::always;
  throw InvalidOption(option + ": '" + (text ? text : "") +
                      "' is not local_only, if_no_local or always");
}

// Case does not matter. Null reads as an empty word, which matches nothing and so throws like any
// other unknown word.
bool ParseBool(const std::string& option, const char* text) {
  const std::string v = Lower(text);
  if (v == "true" || v == "1" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "no") return false;
  throw InvalidOption(option + ": '" + (text ? text : "") + "' is not true or false");
}

// Fills both halves so that def <= max holds. With a fallback of 500, a lone default of 800 raises
// the maximum to 800, a lone default of 50 gives 50/500, and a lone maximum of 100 gives 100/100.
// If both are given and the default is larger, the maximum wins.
void Resolve(const CardOption& o, CORBA::ULong fallbackMax, CORBA::ULong& def, CORBA::ULong& max) {
  max = o.max.value_or(std::max(fallbackMax, o.def.value_or(0)));
  def = o.def.value_or(max);
  if (def > max) def = max;
}

detail::TraderAttributes ParseOptions(int argc, const char* const* argv) {
  CardOption search, match, ret, hop;
  std::optional<CosTrading::FollowOption> defFollow, maxFollow;
  detail::TraderAttributes a;
  // The options of the default/maximum pairs: -TSdef_<name> and -TSmax_<name>.
  const std::pair<const char*, CardOption*> pairs[] = {
      {"search_card", &search}, {"match_card", &match}, {"return_card", &ret}, {"hop_count", &hop}};
  // Null means the option is not one of the pairs. That is how -TSmax_list and the follow
  // policies, which share the prefixes, reach their own branches below.
  auto pairSlot = [&pairs](const std::string& option) -> std::optional<CORBA::ULong>* {
    for (const auto& [name, pair] : pairs) {
      if (option == std::string("-TSdef_") + name) return &pair->def;
      if (option == std::string("-TSmax_") + name) return &pair->max;
    }
    return nullptr;
  };

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Arguments without the prefix are passed over, whereas an unknown option that has it is an
    // error.
    if (!arg || std::strncmp(arg, "-TS", 3) != 0) continue;
    const std::string option(arg);
    // Reads the argument after the option and moves i onto it, so the loop does not take the value
    // for an option. Call it once per option.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc || !argv[i + 1]) throw InvalidOption(option + " needs a value");
      return argv[++i];
    };
    if (option == "-TSthreadsafe") {
      // Always thread-safe.
    } else if (option == "-TSconformance") {
      const char* text = value();
      const std::string v = Lower(text);
      if (v == "query")
        a.conformance = detail::tConformance::kQuery;
      else if (v == "simple")
        a.conformance = detail::tConformance::kSimple;
      else if (v == "standalone")
        a.conformance = detail::tConformance::kStandalone;
      else if (v == "linked")
        throw InvalidOption(option + ": linked traders are not supported (no links)");
      else
        throw InvalidOption(option + ": '" + text + "' is not query, simple or standalone");
    } else if (std::optional<CORBA::ULong>* slot = pairSlot(option)) {
      *slot = ParseULong(option, value());
    } else if (option == "-TSmax_list") {
      a.maxList = ParseULong(option, value());
    } else if (option == "-TSdef_follow_policy") {
      defFollow = ParseFollow(option, value());
    } else if (option == "-TSmax_follow_policy") {
      maxFollow = ParseFollow(option, value());
    } else if (option == "-TSsupports_modifiable_properties") {
      a.supportsModifiable = ParseBool(option, value());
    } else if (option == "-TSsupports_dynamic_properties") {
      // Only a true value is refused; an explicit false agrees with what the trader does.
      if (ParseBool(option, value()))
        throw InvalidOption(option + ": dynamic properties are not supported");
    } else {
      throw InvalidOption("unknown option " + option);
    }
  }

  Resolve(search, kDefaultMaxSearchCard, a.defSearchCard, a.maxSearchCard);
  Resolve(match, kDefaultMaxMatchCard, a.defMatchCard, a.maxMatchCard);
  Resolve(ret, kDefaultMaxReturnCard, a.defReturnCard, a.maxReturnCard);
  if (!hop.max && !hop.def) {
    a.defHopCount = kDefaultDefHopCount;
    a.maxHopCount = kDefaultMaxHopCount;
  } else {
    Resolve(hop, kDefaultMaxHopCount, a.defHopCount, a.maxHopCount);
  }
  // No links: local_only unless the options say otherwise.
  a.maxFollowPolicy = maxFollow.value_or(
      std::max(CosTrading::local_only, defFollow.value_or(CosTrading::local_only)));
  // With no option both policies are local_only. A lone default of always also lifts the maximum
  // to always, while a default above an explicit maximum is lowered to it on the next line.
  a.defFollowPolicy = defFollow.value_or(a.maxFollowPolicy);
  if (a.defFollowPolicy > a.maxFollowPolicy) a.defFollowPolicy = a.maxFollowPolicy;
  a.maxLinkFollowPolicy = CosTrading::local_only;
  return a;
}

}  // namespace

std::unique_ptr<CTrader> CTraderFactory::create_trader(CORBA::ORB_ptr orb,
                                                       PortableServer::POA_ptr poa, int argc,
                                                       char** argv) {
  // The cast picks the overload below; without it this function would call itself.
  return create_trader(orb, poa, argc, const_cast<const char* const*>(argv));
}

std::unique_ptr<CTrader> CTraderFactory::create_trader(CORBA::ORB_ptr orb,
                                                       PortableServer::POA_ptr poa, int argc,
                                                       const char* const* argv) {
  if (CORBA::is_nil(orb) || CORBA::is_nil(poa)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  // Parsing comes before any activation, so an InvalidOption leaves the POA untouched.
  const detail::TraderAttributes attrs = ParseOptions(argc, argv);

  auto servants = std::make_unique<CTrader::Servants>();
  // The repository comes first because the core is built from its store and its object reference.
  servants->repos = new CServiceTypeRepository();
  CORBA::Object_var reposRef =
      detail::Activate(poa, servants->repos.in(), "TypeRepository", servants->ids);

  auto core = std::make_shared<detail::CTraderCore>(orb, poa, attrs, servants->repos->store(),
                                                    reposRef.in());
  std::unique_ptr<CTrader> trader(new CTrader(core, poa));

  CosTrading::Lookup_var lookup;
  CosTrading::Register_var reg;
  CosTrading::Admin_var admin;
  servants->lookup = new detail::CLookup(core);
  {
    CORBA::Object_var obj = detail::Activate(poa, servants->lookup.in(), "Lookup", servants->ids);
    lookup = CosTrading::Lookup::_narrow(obj.in());
  }
  // A query trader has just Lookup, a simple one adds Register, and a standalone one adds Admin as
  // well. The references that are skipped stay nil.
  if (attrs.conformance != detail::tConformance::kQuery) {
    servants->reg = new detail::CRegister(core);
    CORBA::Object_var obj = detail::Activate(poa, servants->reg.in(), "Register", servants->ids);
    reg = CosTrading::Register::_narrow(obj.in());
  }
  if (attrs.conformance == detail::tConformance::kStandalone) {
    servants->admin = new detail::CAdmin(core);
    CORBA::Object_var obj = detail::Activate(poa, servants->admin.in(), "Admin", servants->ids);
    admin = CosTrading::Admin::_narrow(obj.in());
  }
  // Must run before the _retn calls, which leave the _var holders nil.
  core->setComponents(lookup.in(), reg.in(), admin.in());
  trader->mComponents.mLookup = lookup._retn();
  trader->mComponents.mRegister = reg._retn();
  trader->mComponents.mAdmin = admin._retn();
  trader->mServants = std::move(servants);
  return trader;
}

}  // namespace Trader
