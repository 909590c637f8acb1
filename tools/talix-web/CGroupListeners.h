// talix-web's ears on the network: a servant on the discovery group (pings
// and leaving notices) and one on the log group (records), both feeding the
// view. They run on the group adapter's receiver thread and never call out.
#pragma once

#include <string>

#include <Talix.hh>

#include "CNetworkView.h"

namespace TalixWeb {

class CRB_DiscoveryListener : public virtual POA_Talix::Discovery {
 public:
  explicit CRB_DiscoveryListener(CNetworkView& view) : mView(view) {}

  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override;
  void GenericSimpleMethod(CORBA::Long command, CORBA::Long, const char* text) override;
  // Control operations are for the services; talix-web only watches.
  void RebuildDatabase() override {}
  void ForceShutdown() override {}
  void GenericComplexMethod(const Talix::tGenericSendData&) override {}

 private:
  CNetworkView& mView;
};

class CRB_LogListener : public virtual POA_Talix::Logger {
 public:
  explicit CRB_LogListener(CNetworkView& view) : mView(view) {}
  void LogMessage(const Talix::tLogEvent& event) override;

 private:
  CNetworkView& mView;
};

}  // namespace TalixWeb
