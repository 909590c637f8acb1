// A second process for the MIOP tests: joins the groups named on its command
// line, prints one line per received call on stdout, and serves the readiness
// probe over IIOP.
//
//   miop_peer [--discovery URL] [--logger URL] [--hold]
// Lines out: "IOR <sync probe>", "READY", then per call
//   "Ping <host id> <instance> <lookup IOR or ->", "RebuildDatabase", "ForceShutdown",
//   "GenericSimpleMethod <command> <value> <text>", "GenericComplexMethod <digest>",
//   "LogMessage <digest>", and "STATS <datagrams> <malformed> <dropped> <delivered>".
// Commands in (one per line): "hold", "activate", "stats", "quit" (or end of input).
#include "CRB_KoORBSync.h"
#include "MiopTestSupport.h"

#include <Miop/MiopTalix.h>

#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex sOut;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(sOut);
  std::cout << line << std::endl;
}

class CPrintingDiscovery : public POA_Talix::Discovery {
 public:
  explicit CPrintingDiscovery(CORBA::ORB_ptr orb) : mOrb(CORBA::ORB::_duplicate(orb)) {}
  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override {
    std::string ior = "-";
    if (!CORBA::is_nil(lookup)) ior = CORBA::String_var(mOrb->object_to_string(lookup)).in();
    Say(std::string("Ping ") + hostId + " " + std::to_string(instance) + " " + ior);
  }
  void RebuildDatabase() override { Say("RebuildDatabase"); }
  void ForceShutdown() override { Say("ForceShutdown"); }
  void GenericSimpleMethod(CORBA::Long command, CORBA::Long value, const char* text) override {
    Say("GenericSimpleMethod " + std::to_string(command) + " " + std::to_string(value) + " " +
        text);
  }
  void GenericComplexMethod(const Talix::tGenericSendData& data) override {
    Say("GenericComplexMethod " + MiopTest::DigestOf(data));
  }

 private:
  CORBA::ORB_var mOrb;
};

class CPrintingLogger : public POA_Talix::Logger {
 public:
  void LogMessage(const Talix::tLogEvent& event) override {
    Say("LogMessage " + MiopTest::DigestOf(event));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string discoveryUrl, loggerUrl;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--discovery" && i + 1 < argc)
      discoveryUrl = argv[++i];
    else if (a == "--logger" && i + 1 < argc)
      loggerUrl = argv[++i];
    else if (a == "--hold")
      hold = true;
    else {
      std::cerr << "usage: miop_peer [--discovery URL] [--logger URL] [--hold]\n";
      return 2;
    }
  }
  int orbArgc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr, "omniORB4");
  {
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var rootManager = root->the_POAManager();
    rootManager->activate();
    PortableServer::POA_var poa =
        Miop::CreateGroupPoa(root, "DiscoveryPOA", PortableServer::POAManager::_nil(), true);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    if (!hold) manager->activate();

    Miop::CGroupAdapter adapter(orb, MiopTest::LoopbackReceive());
    if (!discoveryUrl.empty()) {
      Talix::Discovery_var group =
          Miop::ResolveGroup<Talix::Discovery>(orb, discoveryUrl.c_str(), MiopTest::LoopbackSend());
      PortableServer::ObjectId_var id = adapter.create_id_for_reference(group);
      PortableServer::ServantBase_var servant = new CPrintingDiscovery(orb);
      adapter.activate_object_with_id(poa, id.in(), servant.in());
    }
    if (!loggerUrl.empty()) {
      Talix::Logger_var group =
          Miop::ResolveGroup<Talix::Logger>(orb, loggerUrl.c_str(), MiopTest::LoopbackSend());
      PortableServer::ObjectId_var id = adapter.create_id_for_reference(group);
      PortableServer::ServantBase_var servant = new CPrintingLogger;
      adapter.activate_object_with_id(poa, id.in(), servant.in());
    }
    PortableServer::ServantBase_var sync = new CRB_KoORBSync(poa);
    PortableServer::ObjectId_var syncId = PortableServer::string_to_ObjectId("sync");
    poa->activate_object_with_id(syncId.in(), sync.in());
    CORBA::Object_var syncRef = poa->id_to_reference(syncId.in());
    Say(std::string("IOR ") + CORBA::String_var(orb->object_to_string(syncRef)).in());
    Say("READY");

    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
      if (command == "hold") manager->hold_requests(false);
      if (command == "activate") manager->activate();
      if (command == "stats") {
        const Miop::tReceiveStats s = adapter.stats();
        Say("STATS " + std::to_string(s.datagrams) + " " + std::to_string(s.malformedPackets) +
            " " + std::to_string(s.droppedMessages) + " " + std::to_string(s.delivered));
      }
    }
    manager->activate();  // release anything held so that shutdown can join
    adapter.shutdown();
  }
  orb->destroy();
  return 0;
}
