// A tool's receiving side on multicast groups: a group POA under the ORB's
// root POA (whose manager it activates), the group adapter that receives on
// one interface, and the servants bound to groups through it.
#pragma once

#include <memory>
#include <string>

#include <omniORB4/CORBA.h>

#include <Miop/MiopCore.h>

namespace TalixTools {

class CToolGroups {
 public:
  // orb: borrowed, must outlive this object. poaName: the group POA made
  // (and destroyed). interfaceAddress: IPv4 to join on; empty = the system's
  // choice. Throws what the POA and the adapter throw.
  CToolGroups(CORBA::ORB_ptr orb, const char* poaName, const std::string& interfaceAddress);
  // Stop, when not done yet.
  ~CToolGroups();
  CToolGroups(const CToolGroups&) = delete;
  CToolGroups& operator=(const CToolGroups&) = delete;

  // Binds servant (borrowed: the caller keeps a reference while this object
  // receives) to group, a reference from Miop::ResolveGroup, and starts
  // receiving its requests. Throws CORBA exceptions when it cannot.
  void Join(CORBA::Object_ptr group, PortableServer::Servant servant);

  // What the adapter has received so far.
  Miop::tReceiveStats Stats() const;

  // No servant is called after it returns: the adapter stops, then the POA
  // goes. Never throws.
  void Stop();

 private:
  PortableServer::POA_var mPoa;
  std::unique_ptr<Miop::CGroupAdapter> mAdapter;
};

}  // namespace TalixTools
