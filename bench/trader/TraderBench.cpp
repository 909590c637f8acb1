// trader_bench: how much the trader's own work adds to moving a query's answer over IIOP.
//
// The program re-executes itself with --serve as a second process on loopback that hosts a
// trader (one type, 128 offers of 8 hosts) and a floor servant: a Lookup whose query returns
// the same 16 offers, built in advance. The client then measures, in one run:
//   null     a two-way call with no arguments (an attribute read)
//   floor    query on the floor servant
//   query    query on the trader: Host_ID == '<id>', 16 of 128 offers, all properties
// and in-process: export plus modify, evaluation per offer without the index, memory per offer.
// Floor and query rounds alternate (which goes first switches every round) after warm-up
// rounds that are not counted; query_vs_floor is the median of the rounds' ratios, printed
// with their quartiles and their range against it.
// Output: `figure: <name> <value> <unit>` lines, then `ratio:` lines, query_vs_floor last.
#include <Trader/Trader.h>
#include "trading/ServiceTypes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// Client hands this to posix_spawn, so the server process starts with the same environment as the
// client.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Repos = CosTradingRepos::ServiceTypeRepository;

// Must stay above 3, because Serve and Client both query for HostId(3).
constexpr int kHosts = 8;
constexpr int kOffersPerHost = 16;
constexpr int kRounds = 7;        // best of these rounds is reported
constexpr int kNullCalls = 4000;  // per round
constexpr int kWarmUpRounds = 3;  // paired rounds not counted
// An odd count gives Median a true middle value: index 10 of 0 to 20.
constexpr int kPairedRounds = 21;
constexpr int kQueries = 500;     // per paired round and side
constexpr int kExports = 2000;    // export+modify pairs, in-process
constexpr int kScanOffers = 256;  // offers scanned without the index
constexpr int kScanQueries = 400;
constexpr int kMemoryOffers = 20000;
constexpr const char* kType = "Talix_Workstations";

// The order matters: OfferProps pairs these names with its values by index, and AddType declares
// the same eight.
const char* const kPropNames[] = {
    "Host",           "Talix_Version", "IP_Address", "Registration_Time",
    "Workstation_ID", "Offer_ID",      "Host_ID",    "Talix_Backend_API_Verision"};

// The last three octets are h, 3h and 7h modulo 256, so ids differ for h from 0 to 255. HostId(3)
// is 00-1c-42-03-09-15, since 3 * 7 = 21 is hex 15.
std::string HostId(int h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "00-1c-42-%02x-%02x-%02x", h, h * 3 % 256, h * 7 % 256);
  return buf;
}

CosTrading::PropertySeq OfferProps(int h, int i) {
  CosTrading::PropertySeq p;
  p.length(8);
  const std::string host = "studio-host-" + std::to_string(h);
  const std::string values[] = {host,
                                "5.2.1",
                                "192.168.10." + std::to_string(h),
                                "2026-12-15T02:00:00Z",
                                "WS-" + std::to_string(h * 100 + i),
                                "",
                                HostId(h),
                                "12"};
  for (CORBA::ULong k = 0; k < 8; ++k) {
    p[k].name = kPropNames[k];
    // Inserting a const char* copies the text into the Any, so the sequence outlives the local
    // strings.
    p[k].value <<= values[k].c_str();
  }
  return p;
}

// Must run on each new trader before its first export, because a trader refuses offers of a
// service type it does not know.
void AddType(CosTradingRepos::ServiceTypeRepository_ptr repos) {
  Repos::PropStructSeq props;
  props.length(8);
  for (CORBA::ULong k = 0; k < 8; ++k) {
    props[k].name = kPropNames[k];
    // The sequence member takes over the reference assigned to it, so the shared constant is
    // duplicated first.
    props[k].value_type = CORBA::TypeCode::_duplicate(CORBA::_tc_string);
    // A normal property is neither mandatory nor read-only, which lets the export figure change
    // Offer_ID through modify.
    props[k].mode = Repos::PROP_NORMAL;
  }
  repos->add_type(kType, "IDL:ostrel.com/KoVaro/WSWorkstation:1.0", props,
                  Repos::ServiceTypeNameSeq());
}

// The remote trader and both in-process ones are built here from one option table, so their
// figures describe the same configuration. The caller owns the result and lets it go before the
// ORB is destroyed.
std::unique_ptr<Trader::CTrader> MakeTrader(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa) {
  return Trader::CTraderFactory::create_trader(orb, poa, KoCORBAUtils::kDiscoveryTraderOptionCount,
                                               KoCORBAUtils::kDiscoveryTraderOptions);
}

void Fill(Trader::CTrader& trader, CORBA::Object_ptr target) {
  CORBA::Object_var r = trader.trading_components().lookup_if()->type_repos();
  CosTradingRepos::ServiceTypeRepository_var repos = Repos::_narrow(r.in());
  AddType(repos.in());
  // With hosts in the inner loop, one host's offers lie eight exports apart instead of side by
  // side: host 3 gets exports 3, 11, 19 and so on up to 123, counting from 0.
  for (int i = 0; i < kOffersPerHost; ++i) {
    for (int h = 0; h < kHosts; ++h) {
      CORBA::String_var id =
          trader.trading_components().register_if()->_cxx_export(target, kType, OfferProps(h, i));
    }
  }
}

// The caller owns the returned sequence and must put it in a _var. The iterator and the list of
// applied limits are released here, also when query throws. The 1000 asked for is far above the 16
// offers that match, so the reply has room for them all.
CosTrading::OfferSeq* RunQuery(CosTrading::Lookup_ptr lookup, const std::string& constraint) {
  CosTrading::Lookup::SpecifiedProps all;
  // Only the "some" branch of this union carries a value, so setting the discriminator is all that
  // is needed.
  all._d(CosTrading::Lookup::all);
  CosTrading::OfferSeq_var offers;
  CosTrading::OfferIterator_var itr;
  CosTrading::PolicyNameSeq_var limits;
  lookup->query(kType, constraint.c_str(), "", CosTrading::PolicySeq(), all, 1000, offers.out(),
                itr.out(), limits.out());
  return offers._retn();
}

// The floor: a Lookup that hands back a prebuilt answer and does nothing else.
class CFloorLookup : public POA_CosTrading::Lookup {
 public:
  // The answer's values are held marshalled, so that each copy shares them (the cheapest
  // form an omniORB Any has; the trader's own answer may hold them unmarshalled).
  explicit CFloorLookup(const CosTrading::OfferSeq& answer) : mAnswer(answer) {
    for (CORBA::ULong o = 0; o < mAnswer.length(); ++o) {
      CosTrading::PropertySeq& props = mAnswer[o].properties;
      for (CORBA::ULong p = 0; p < props.length(); ++p) {
        // A new stream for each property holds exactly one value: the first statement marshals the
        // Any into it, the second reads it back in marshalled form.
        cdrMemoryStream stream;
        props[p].value >>= stream;
        props[p].value <<= stream;
      }
    }
  }
  void query(const char*, const char*, const char*, const CosTrading::PolicySeq&,
             const CosTrading::Lookup::SpecifiedProps&, CORBA::ULong,
             CosTrading::OfferSeq_out offers, CosTrading::OfferIterator_out itr,
             CosTrading::PolicyNameSeq_out limits) override {
    // The caller takes ownership of an out sequence and frees it after the reply, so every call
    // needs its own copy of mAnswer.
    offers = new CosTrading::OfferSeq(mAnswer);
    itr = CosTrading::OfferIterator::_nil();
    // The C++ mapping requires an out sequence to point to an object even when it is empty; a null
    // pointer is not allowed.
    limits = new CosTrading::PolicyNameSeq;
  }
  CosTrading::Lookup_ptr lookup_if() override { return CosTrading::Lookup::_nil(); }
  CosTrading::Register_ptr register_if() override { return CosTrading::Register::_nil(); }
  CosTrading::Link_ptr link_if() override { return CosTrading::Link::_nil(); }
  CosTrading::Proxy_ptr proxy_if() override { return CosTrading::Proxy::_nil(); }
  CosTrading::Admin_ptr admin_if() override { return CosTrading::Admin::_nil(); }
  CORBA::Boolean supports_modifiable_properties() override { return true; }
  CORBA::Boolean supports_dynamic_properties() override { return false; }
  CORBA::Boolean supports_proxy_offers() override { return false; }
  CORBA::Object_ptr type_repos() override { return CORBA::Object::_nil(); }
  // Client times this attribute read as the null call. The other attributes are there to complete
  // the interface and are not read by the benchmark.
  CORBA::ULong def_search_card() override { return 0; }
  CORBA::ULong max_search_card() override { return 0; }
  CORBA::ULong def_match_card() override { return 0; }
  CORBA::ULong max_match_card() override { return 0; }
  CORBA::ULong def_return_card() override { return 0; }
  CORBA::ULong max_return_card() override { return 0; }
  CORBA::ULong max_list() override { return 0; }
  CORBA::ULong def_hop_count() override { return 0; }
  CORBA::ULong max_hop_count() override { return 0; }
  CosTrading::FollowOption def_follow_policy() override { return CosTrading::local_only; }
  CosTrading::FollowOption max_follow_policy() override { return CosTrading::local_only; }

 private:
  CosTrading::OfferSeq mAnswer;
};

int Serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads inherit the signal mask, so the signals are blocked before ORB_init starts any.
  // Otherwise SIGTERM could end the process in an ORB thread instead of waiting for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int argc = 3;
  // Port 0 lets the system choose a free port; the client learns it from the printed reference.
  char a0[] = "trader_bench", a1[] = "-ORBendPoint", a2[] = "giop:tcp:127.0.0.1:0";
  char* argv[] = {a0, a1, a2, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4");
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
  PortableServer::POAManager_var mgr = poa->the_POAManager();
  // A POA manager starts out holding requests, so without this the calls made through object
  // references would wait.
  mgr->activate();
  auto trader = MakeTrader(orb, poa);
  // An offer needs some object reference, and the trader's own Admin is at hand. The benchmark
  // never calls the offered object.
  Fill(*trader, trader->trading_components().admin_if());
  // The floor's answer comes from the trader itself, for the constraint that Client also uses, so
  // both sides send back the same offers. Change the host id in both places together.
  CosTrading::OfferSeq_var answer =
      RunQuery(trader->trading_components().lookup_if(), "Host_ID == '" + HostId(3) + "'");
  // The Servant_var gives up the creation reference when it goes out of scope; the POA holds its
  // own while the servant is active.
  PortableServer::Servant_var<CFloorLookup> floor = new CFloorLookup(answer.in());
  PortableServer::ObjectId_var id = poa->activate_object(floor.in());
  CORBA::Object_var floorRef = poa->id_to_reference(id.in());
  CORBA::String_var traderIor = orb->object_to_string(trader->trading_components().lookup_if());
  CORBA::String_var floorIor = orb->object_to_string(floorRef.in());
  // Client expects exactly this order, trader first and floor second, one per line. The flush by
  // endl is needed because stdout is a pipe and the client blocks until both lines arrive.
  std::cout << traderIor.in() << "\n" << floorIor.in() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  // Waits for running requests to finish, so that the trader is not destroyed under a call; the
  // ORB itself goes last.
  orb->shutdown(true);
  trader.reset();
  orb->destroy();
  return 0;
}

template <class F>
double BestMicros(int calls, F f) {
  double best = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
    best = std::min(best, us);
  }
  return best;
}

template <class T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A measured call against its floor over interleaved rounds: the medians of each side's time
// per call and of the rounds' ratios, with the lowest and highest ratio.
struct Paired {
  // The ratio is the median of the rounds' ratios, which need not equal measuredUs / floorUs.
  double floorUs = 0, measuredUs = 0, ratio = 0;
  std::vector<double> ratios;  // sorted
};

// The ratio's value at quantile q of the rounds, against the median, in percent.
double SpreadPercent(const Paired& p, double q) {
  // Rounds to the nearest index: with 21 ratios, q = 0.25 gives 5.5, cut to 5, q = 0.75 gives 15,
  // and 0 and 1 give the two ends. A ratio of 1.26 against a median of 1.20 is reported as +5
  // percent.
  const size_t at = static_cast<size_t>(q * static_cast<double>(p.ratios.size() - 1) + 0.5);
  return (p.ratios[at] / p.ratio - 1) * 100;
}

template <class Floor, class Measured>
Paired PairedMicros(int calls, Floor floor, Measured measured) {
  auto timeUs = [calls](auto& f) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
  };
  std::vector<double> floors, measures, ratios;
  for (int r = -kWarmUpRounds; r < kPairedRounds; ++r) {
    double f = 0, m = 0;
    // In C++ -3 % 2 is -1, not 1, so odd warm-up rounds also take the else branch and the
    // alternation runs unbroken through zero. Of the counted rounds, 11 start with the floor and
    // 10 with the measured side.
    if (r % 2 == 0) {
      f = timeUs(floor);
      m = timeUs(measured);
    } else {
      m = timeUs(measured);
      f = timeUs(floor);
    }
    if (r < 0) continue;
    floors.push_back(f);
    measures.push_back(m);
    // Dividing within a round compares times taken right after each other, so slow drift of the
    // machine largely cancels out.
    ratios.push_back(m / f);
  }
  // SpreadPercent indexes this vector by rank and relies on the order.
  std::sort(ratios.begin(), ratios.end());
  return {Median(floors), Median(measures), Median(ratios), ratios};
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // The second field of statm counts resident pages: with 4096-byte pages, 1000 of them make 4000
  // KiB. If the file cannot be read, the result is 0.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int Client(const char* self) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  char serve[] = "--serve";
  std::string selfPath = self;
  char* childArgv[] = {selfPath.data(), serve, nullptr};
  pid_t child = -1;
  // Starting /proc/self/exe runs this same binary whatever argv[0] or the working directory is;
  // argv[0] only names the child.
  if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, childArgv, environ) != 0) return 1;
  // The parent must drop its write end, or read would never report end of file when the child dies
  // before printing.
  close(pipeFds[1]);
  std::string text;
  char buf[4096];
  // A pipe may deliver the two lines in pieces, so reading goes on until both newlines are in or
  // the child closes its end.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  const auto nl = text.find('\n');
  if (nl == std::string::npos || text.size() < nl + 2) {
    std::cerr << "trader_bench: the server did not start\n";
    // The server blocks SIGTERM until it reaches sigwait, so one stuck while starting can only be
    // ended by SIGKILL.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 1;
  }
  const std::string traderIor = text.substr(0, nl);
  const std::string floorIor = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);

  int argc = 1;
  char a0[] = "trader_bench";
  char* argv[] = {a0, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4");
  int status = 0;
  {
    // The inner scope releases all object references before orb->destroy() at the end.
    CORBA::Object_var t = orb->string_to_object(traderIor.c_str());
    CORBA::Object_var f = orb->string_to_object(floorIor.c_str());
    CosTrading::Lookup_var trader = CosTrading::Lookup::_narrow(t.in());
    CosTrading::Lookup_var floor = CosTrading::Lookup::_narrow(f.in());
    const std::string constraint = "Host_ID == '" + HostId(3) + "'";
    CosTrading::OfferSeq_var check = RunQuery(trader.in(), constraint);
    // A wrong count makes the exit status 1, but the figures are still measured and printed.
    if (check->length() != static_cast<CORBA::ULong>(kOffersPerHost)) {
      std::cerr << "trader_bench: the query returned " << check->length() << " offers\n";
      status = 1;
    }
    // Warm up connections and caches.
    for (int i = 0; i < 200; ++i) {
      floor->def_search_card();
      CosTrading::OfferSeq_var a = RunQuery(floor.in(), constraint);
      CosTrading::OfferSeq_var b = RunQuery(trader.in(), constraint);
    }
    const double nullUs = BestMicros(kNullCalls, [&] { floor->def_search_card(); });
    // Both lambdas free the reply inside the timed call, so unmarshalling and release count
    // equally on either side.
    const Paired paired = PairedMicros(
        kQueries, [&] { CosTrading::OfferSeq_var o = RunQuery(floor.in(), constraint); },
        [&] { CosTrading::OfferSeq_var o = RunQuery(trader.in(), constraint); });
    const double floorUs = paired.floorUs, queryUs = paired.measuredUs;

    // In-process figures on a trader of this process.
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();
    double exportUs = 0, evalNs = 0, bytesPerOffer = 0;
    {
      auto local = MakeTrader(orb, poa);
      CORBA::Object_var r = local->trading_components().lookup_if()->type_repos();
      CosTradingRepos::ServiceTypeRepository_var repos = Repos::_narrow(r.in());
      AddType(repos.in());
      CosTrading::Register_ptr reg = local->trading_components().register_if();
      CosTrading::PropertySeq props = OfferProps(1, 1);
      CosTrading::PropertySeq mod;
      mod.length(1);
      mod[0].name = "Offer_ID";
      std::vector<std::string> ids;
      const auto t0 = Clock::now();
      for (int i = 0; i < kExports; ++i) {
        CORBA::String_var id = reg->_cxx_export(t.in(), kType, props);
        // The id exists only once export has returned, so storing it in the offer takes this
        // second call; the figure covers the pair.
        mod[0].value <<= id.in();
        reg->modify(id.in(), CosTrading::PropertyNameSeq(), mod);
        ids.emplace_back(id.in());
      }
      exportUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kExports;
      // The first 2000 offers must go before the scan, because the time per offer is divided by
      // kScanOffers alone.
      for (const auto& id : ids) reg->withdraw(id.c_str());

      for (int i = 0; i < kScanOffers; ++i)
        CORBA::String_var id = reg->_cxx_export(t.in(), kType, OfferProps(i, i));
      // Not indexable (no top-level equality on a string); matches nothing, so every offer is
      // evaluated.
      const std::string scan = "Host_ID != 'x' and '9.9' ~ Talix_Version";
      const double scanUs = BestMicros(kScanQueries, [&] {
        CosTrading::OfferSeq_var o = RunQuery(local->trading_components().lookup_if(), scan);
      });
      // A best time of 512 us per query would give 512 * 1000 / 256 = 2000 ns per offer, with the
      // query's fixed cost spread over the offers.
      evalNs = scanUs * 1000.0 / kScanOffers;
    }
    {
      // A new trader, so that only the offers added below count. They spread over 200 hosts with
      // 100 offers each.
      auto mem = MakeTrader(orb, poa);
      CORBA::Object_var r = mem->trading_components().lookup_if()->type_repos();
      CosTradingRepos::ServiceTypeRepository_var repos = Repos::_narrow(r.in());
      AddType(repos.in());
      CosTrading::Register_ptr reg = mem->trading_components().register_if();
      // Read after the type is added, which keeps the repository's memory out of the figure.
      const long before = RssKiB();
      for (int i = 0; i < kMemoryOffers; ++i) {
        CORBA::String_var id = reg->_cxx_export(t.in(), kType, OfferProps(i % 200, i));
      }
      // Growth of 40000 KiB, for example, gives 40000 * 1024 / 20000 = 2048 bytes per offer.
      bytesPerOffer = (RssKiB() - before) * 1024.0 / kMemoryOffers;
    }

    std::printf("figure: null_call %.2f us\n", nullUs);
    std::printf("figure: floor_query %.2f us\n", floorUs);
    std::printf("figure: trader_query %.2f us\n", queryUs);
    std::printf("figure: export_plus_modify %.2f us\n", exportUs);
    std::printf("figure: eval_per_offer_unindexed %.1f ns\n", evalNs);
    std::printf("figure: memory_per_offer %.0f bytes\n", bytesPerOffer);
    std::printf("figure: query_vs_floor_rounds %d\n", kPairedRounds);
    std::printf("figure: query_vs_floor_quartiles %+.1f%% %+.1f%%\n", SpreadPercent(paired, 0.25),
                SpreadPercent(paired, 0.75));
    std::printf("figure: query_vs_floor_range %+.1f%% %+.1f%%\n", SpreadPercent(paired, 0),
                SpreadPercent(paired, 1));
    std::printf("ratio: query_vs_null %.2f\n", queryUs / nullUs);
    std::printf("ratio: query_vs_floor %.3f\n", paired.ratio);
    std::fflush(stdout);
  }
  // Wakes Serve from sigwait; the wait that follows collects its exit status, and a server that
  // crashed or failed while shutting down fails the whole run.
  kill(child, SIGTERM);
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  orb->destroy();
  if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve();
    return Client(argv[0]);
  } catch (const CORBA::Exception& e) {
    std::cerr << "trader_bench: CORBA exception " << e._name() << "\n";
    return 1;
  }
}
