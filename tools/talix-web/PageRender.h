// The page of talix-web and the fragments its event stream replaces. Every
// text that came from the network, the trader or the service's files goes
// through HtmlText, so no value can add markup to the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "CNetworkView.h"

namespace TalixWeb {

// text made safe inside an HTML element or a quoted attribute: controls and
// bytes that are not UTF-8 shown as \xNN (as the tools show them on a
// terminal), then & < > " ' as character references.
std::string HtmlText(std::string_view text);

// One row of the hosts table: what the status file, the trader and the pings
// talix-web heard say of one host.
struct tHostRow {
  std::string hostId;
  std::string name;     // from its offers' Host property
  std::string address;  // sender address of its pings
  std::string offers;   // "Type=count ..." from the trader
  std::string instance;
  std::string lastHeard;  // "2.1 s ago", or empty
  std::string path;       // "this host", "direct", "relay 10.1.0.10:4244"
  bool local = false;
};

// This host first, then the others by identifier.
std::vector<tHostRow> HostRows(const tViewSnapshot& view);

std::string RenderSummary(const tViewSnapshot& view);
std::string RenderHostRows(const tViewSnapshot& view);
std::string RenderOffers(const tViewSnapshot& view);
// The strip, newest first.
std::string RenderStrip(const tViewSnapshot& view);
std::string RenderStripEntry(const tStripEntry& entry);

// The whole page, complete without JavaScript.
std::string RenderPage(const tViewSnapshot& view);

}  // namespace TalixWeb
