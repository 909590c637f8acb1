// Group references: a proxy servant per group, activated in a private POA of
// the ORB, whose one-way upcalls marshal the request and multicast it. A call
// on the reference is a colocated call, so the caller gets a real typed
// reference and returns as soon as the datagrams are handed to the kernel.
// The proxy servants themselves come from the typed layer (tGroupInterface).
#include "GroupCore.h"

#include <mutex>
#include <vector>

namespace Miop {
namespace {

const char kSenderPoaName[] = "MiopGroupReferences";
const char kKeySeparator = '|';

std::mutex sPoaMutex;  // serialises finding or creating the private POA

std::mutex sInterfacesMutex;
// The interfaces whose references this process has resolved; the entries
// are the typed layer's static tables. Under sInterfacesMutex.
std::vector<const tGroupInterface*> sInterfaces;

void rememberInterface(const tGroupInterface& iface) {
  std::lock_guard<std::mutex> guard(sInterfacesMutex);
  for (const tGroupInterface* known : sInterfaces)
    if (known == &iface) return;
  sInterfaces.push_back(&iface);
}

PortableServer::POA_ptr senderPoa(CORBA::ORB_ptr orb) {
  std::lock_guard<std::mutex> guard(sPoaMutex);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
  try {
    return root->find_POA(kSenderPoaName, false);
  } catch (const PortableServer::POA::AdapterNonExistent&) {
  }
  PortableServer::POA_var poa =
      CreateGroupPoa(root, kSenderPoaName, PortableServer::POAManager::_nil(), false);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  return poa._retn();
}

std::string proxyKey(const char* interfaceName, const tGroupUrl& url, const tSendOptions& options) {
  const char sep = kKeySeparator;
  return std::string(interfaceName) + sep + FormatGroupUrl(url) + sep + options.interfaceAddress +
         sep + std::to_string(options.ttl) + sep + (options.loopback ? "1" : "0") + sep +
         std::to_string(options.maxDatagramSize);
}

}  // namespace

PortableServer::POA_ptr CreateGroupPoa(PortableServer::POA_ptr root, const char* name,
                                       PortableServer::POAManager_ptr manager,
                                       bool singleThreaded) {
  CORBA::PolicyList policies;
  policies.length(singleThreaded ? 2 : 1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  if (singleThreaded) policies[1] = root->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
  PortableServer::POA_var poa;
  try {
    poa = root->create_POA(name, manager, policies);
  } catch (...) {
    for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
    throw;
  }
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  return poa._retn();
}

const tGroupInterface* FindGroupInterface(const std::string& name) {
  std::lock_guard<std::mutex> guard(sInterfacesMutex);
  for (const tGroupInterface* iface : sInterfaces)
    if (name == iface->name) return iface;
  return nullptr;
}

bool ArgumentsWellFormed(const tGroupInterface& iface, const std::vector<std::uint8_t>& message,
                         const tParsedRequest& request) {
  CCdrCheck in(message.data(), message.size(), request.bodyOffset, request.littleEndian,
               request.charCodeSet, request.wcharCodeSet);
  return iface.check(request.operation, in) && in.ok();
}

CORBA::Object_ptr ResolveGroupObject(CORBA::ORB_ptr orb, const char* url,
                                     const tSendOptions& options, const tGroupInterface& iface) {
  const tGroupUrl parsed = ParseGroupUrl(url);
  rememberInterface(iface);
  PortableServer::POA_var poa = senderPoa(orb);
  PortableServer::ObjectId_var oid =
      PortableServer::string_to_ObjectId(proxyKey(iface.name, parsed, options).c_str());
  try {
    return poa->id_to_reference(oid.in());
  } catch (const PortableServer::POA::ObjectNotActive&) {
  }
  PortableServer::ServantBase_var servant =
      iface.makeProxy(std::unique_ptr<CGroupSender>(new CGroupSender(parsed, options)));
  try {
    poa->activate_object_with_id(oid.in(), servant.in());
  } catch (const PortableServer::POA::ObjectAlreadyActive&) {
    // Another thread resolved the same group at the same moment; use its proxy.
  }
  return poa->id_to_reference(oid.in());
}

bool DescribeGroupReference(CORBA::ORB_ptr orb, CORBA::Object_ptr group, tGroupUrl& url,
                            std::string& interfaceName) {
  if (CORBA::is_nil(group)) return false;
  try {
    PortableServer::POA_var poa = senderPoa(orb);
    PortableServer::ObjectId_var oid = poa->reference_to_id(group);
    CORBA::String_var key = PortableServer::ObjectId_to_string(oid.in());
    const std::string text = key.in();
    const std::size_t first = text.find(kKeySeparator);
    const std::size_t second = text.find(kKeySeparator, first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    interfaceName = text.substr(0, first);
    url = ParseGroupUrl(text.substr(first + 1, second - first - 1).c_str());
    return FindGroupInterface(interfaceName) != nullptr;
  } catch (const CORBA::Exception&) {
    return false;
  }
}

}  // namespace Miop
