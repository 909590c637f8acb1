// KoNetlink: owners and walkers of the kernel's routing netlink caches, shared
// by the host identity (KoNetUtils) and the network inventory. A null owner
// means netlink could not be read; callers fall back to an empty result.
#pragma once

#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace KoNetlink {

struct SocketDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using SocketPtr = std::unique_ptr<nl_sock, SocketDeleter>;
using CachePtr = std::unique_ptr<nl_cache, CacheDeleter>;

// A socket connected to NETLINK_ROUTE; null on failure.
inline SocketPtr OpenRouteSocket() {
  SocketPtr sock(nl_socket_alloc());
  if (!sock) return nullptr;
  if (nl_connect(sock.get(), NETLINK_ROUTE) < 0) return nullptr;
  return sock;
}

// The links, addresses or IPv4 routes of the host; null on failure.
inline CachePtr LinkCache(nl_sock* sock) {
  nl_cache* cache = nullptr;
  if (rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache) < 0) return nullptr;
  return CachePtr(cache);
}
inline CachePtr AddrCache(nl_sock* sock) {
  nl_cache* cache = nullptr;
  if (rtnl_addr_alloc_cache(sock, &cache) < 0) return nullptr;
  return CachePtr(cache);
}
inline CachePtr RouteCache(nl_sock* sock) {
  nl_cache* cache = nullptr;
  if (rtnl_route_alloc_cache(sock, AF_INET, 0, &cache) < 0) return nullptr;
  return CachePtr(cache);
}

// The objects of a cache in cache order (borrowed pointers, valid while the
// cache lives).
template <class T>
std::vector<T*> CacheObjects(nl_cache* cache) {
  std::vector<T*> out;
  for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o))
    out.push_back(reinterpret_cast<T*>(o));
  return out;
}

// The links of a link cache in interface-index order.
inline std::vector<rtnl_link*> LinksByIndex(nl_cache* cache) {
  auto links = CacheObjects<rtnl_link>(cache);
  std::stable_sort(links.begin(), links.end(), [](rtnl_link* a, rtnl_link* b) {
    return rtnl_link_get_ifindex(a) < rtnl_link_get_ifindex(b);
  });
  return links;
}

}  // namespace KoNetlink
