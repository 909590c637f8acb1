// Fuzzes group URL parsing: any text either parses into a URL whose canonical
// form parses back to the same group, or raises BAD_PARAM.
#include <Miop/MiopCore.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const Miop::tGroupUrl url = Miop::ParseGroupUrl(text.c_str());
    const Miop::tGroupUrl again = Miop::ParseGroupUrl(Miop::FormatGroupUrl(url).c_str());
    if (again.domainId != url.domainId || again.groupId != url.groupId ||
        again.groupVersion != url.groupVersion || again.address != url.address ||
        again.port != url.port)
      __builtin_trap();
  } catch (const CORBA::BAD_PARAM&) {
  }
  return 0;
}
