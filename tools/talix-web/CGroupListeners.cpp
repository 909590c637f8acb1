/*
 * Turns calls arriving on the discovery and log groups into notes on the network view. Each method
 * reduces its arguments to bounded text or a parsed record and then makes one call on mView.
 * Discovery notes also carry the sender's address, taken from the upcall being served.
 */
#include "CGroupListeners.h"

#include <cstring>

#include <Miop/MiopTalix.h>
#include <Miop/RelayMark.h>
#include <Miop/UpcallContext.h>

#include "LogRecordFormat.h"
#include "trading/ObjectEndpoint.h"

namespace TalixWeb {
namespace {

// Longest host identifier text looked at; the services' form has 17.
constexpr size_t kMaxHostIdChars = 64;
// Longest log text kept for the strip: a record may fill a whole message.
constexpr size_t kMaxLogTextChars = 4096;

// An empty relay means the message bore no relayed mark; "?" means it bore one that could not be
// read.
struct tSender {
  std::string address;
  std::string relay;
};

// Depends on the upcall in progress, so call it from within a servant method; without one, both
// fields stay empty.
tSender currentSender() {
  tSender sender;
  const Miop::tUpcallContext* upcall = Miop::CurrentUpcall();
  if (!upcall) return sender;
  sender.address = upcall->sourceAddress;
  if (const Miop::tServiceContext* mark = upcall->FindServiceContext(Miop::kRelayedMarkContextId))
    if (!Miop::ReadRelayedMark(mark->data.data(), mark->data.size(), sender.relay))
      sender.relay = "?";
  return sender;
}

std::string boundedText(const char* text) {
  if (!text) return std::string();
  // Looks at no more than 65 characters, so text without an early end is not read further. The one
  // extra character keeps an overlong identifier distinct from one of exactly 64.
  return std::string(text, strnlen(text, kMaxHostIdChars + 1));
}

}  // namespace

void CRB_DiscoveryListener::Ping(const char* hostId, CosTrading::Lookup_ptr lookup,
                                 CORBA::LongLong instance) {
  const tSender sender = currentSender();
  mView.NotePing(boundedText(hostId), KoCORBAUtils::IiopEndpoint(lookup), instance, sender.address,
                 sender.relay);
}

void CRB_DiscoveryListener::GenericSimpleMethod(CORBA::Long command, CORBA::Long,
                                                const char* text) {
  // Other commands are ignored. For this one, text is taken as the host identifier.
  if (command != Miop::kLeavingNoticeCommand) return;
  mView.NoteLeaving(boundedText(text), currentSender().address);
}

void CRB_LogListener::LogMessage(const Talix::tLogEvent& event) {
  // The false argument turns parse exceptions off, so a record that is not valid JSON is dropped
  // below instead of throwing out of the upcall.
  nlohmann::json record = nlohmann::json::parse(TalixLogView::FormatJson(event), nullptr, false);
  if (record.is_discarded()) return;
  auto text = record.find("text");
  if (text != record.end() && text->is_string() &&
      text->get_ref<const std::string&>().size() > kMaxLogTextChars)
    *text = text->get<std::string>().substr(0, kMaxLogTextChars) + "...";
  mView.NoteLogRecord(std::move(record));
}

}  // namespace TalixWeb
