/*
 * Tells code which upcall its thread is in: MakeUpcallContext builds a context, a CUpcallScope
 * publishes it while it lives, and CurrentUpcall reads it back on that thread.
 */
#include <Miop/UpcallContext.h>

#include <arpa/inet.h>

namespace Miop {
namespace {
thread_local const tUpcallContext* tlsCurrentUpcall = nullptr;
const std::vector<tServiceContext> kNoServiceContexts;
}  // namespace

const tServiceContext* tUpcallContext::FindServiceContext(CORBA::ULong id) const {
  if (!serviceContexts) return nullptr;
  for (const auto& context : *serviceContexts)
    if (context.id == id) return &context;
  return nullptr;
}

const tUpcallContext* CurrentUpcall() {
  return tlsCurrentUpcall;
}

// Scopes nest: the inner one hides the outer until it ends. Only a pointer is kept, so the context
// must outlive the scope.
CUpcallScope::CUpcallScope(const tUpcallContext& context) : mPrevious(tlsCurrentUpcall) {
  tlsCurrentUpcall = &context;
}

CUpcallScope::~CUpcallScope() {
  tlsCurrentUpcall = mPrevious;
}

tUpcallContext MakeUpcallContext(const std::string& address, unsigned short port,
                                 const std::vector<tServiceContext>* serviceContexts) {
  tUpcallContext context;
  context.source.sin_family = AF_INET;
  context.source.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &context.source.sin_addr) != 1)
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  context.sourceAddress = address;
  // The caller's list is borrowed, not copied; null becomes a shared empty list.
  context.serviceContexts = serviceContexts ? serviceContexts : &kNoServiceContexts;
  return context;
}

}  // namespace Miop
