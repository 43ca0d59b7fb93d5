// What wan_bench and its path emulator (wan_path) share: the counters the
// emulator keeps in a shared memory file, and the making of the two network
// namespaces joined by tun devices.
//
// The namespaces have no name (nothing under /run/netns): each is held by a
// descriptor of the bench and by the processes it starts inside, so that
// they disappear with them, whatever ends the bench. Each holds its loopback
// and one point-to-point tun device, "wan0": 198.18.0.1 on side A, 198.18.0.2
// on side B (the range set aside for benchmarks), the emulator the only way
// between them. Nothing of the host's network is touched.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

/// Delivered and dropped packets each way: [0] from A to B, [1] from B to A.
struct WanCounters {
  uint64_t packets[2];
  uint64_t bytes[2];  // IP bytes delivered
  uint64_t lost[2];
  uint64_t queue_drops[2];
};

constexpr const char kWanAddressA[] = "198.18.0.1";
constexpr const char kWanAddressB[] = "198.18.0.2";

namespace wan {

inline bool set_address(int sock, const char* dev, unsigned long request, const char* address) {
  ifreq ifr = {};
  strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
  sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, address, &a->sin_addr);
  return ioctl(sock, request, &ifr) == 0;
}

inline bool bring_up(int sock, const char* dev) {
  ifreq ifr = {};
  strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

inline void write_sysctl(const char* path, const char* value) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = write(fd, value, strlen(value));
  (void)ignored;
  close(fd);
}

// In the calling thread's (new) namespace: the loopback up, the tun device
// made with `local` and `peer`, TCP's remembered path figures off (every run
// starts as a first connection would). Returns the tun descriptor, or -1
// with `error` set.
inline int make_side(const char* local, const char* peer, std::string& error) {
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    error = std::string("/dev/net/tun: ") + strerror(errno);
    return -1;
  }
  ifreq ifr = {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, "wan0", IFNAMSIZ - 1);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = ioctl(tun, TUNSETIFF, &ifr) == 0 && sock >= 0 && bring_up(sock, "lo") &&
            set_address(sock, "wan0", SIOCSIFADDR, local) && set_address(sock, "wan0", SIOCSIFDSTADDR, peer) &&
            set_address(sock, "wan0", SIOCSIFNETMASK, "255.255.255.255") && bring_up(sock, "wan0");
  if (!ok) error = std::string("setting up the tun device: ") + strerror(errno);
  if (sock >= 0) close(sock);
  if (!ok) {
    close(tun);
    return -1;
  }
  write_sysctl("/proc/sys/net/ipv4/tcp_no_metrics_save", "1");
  write_sysctl("/proc/sys/net/ipv6/conf/wan0/disable_ipv6", "1");
  return tun;
}

/// The two sides: namespace descriptors and tun descriptors; `host` is the
/// namespace the bench came in, which the calling thread is back in after.
struct Sides {
  int host = -1;
  int ns[2] = {-1, -1};
  int tun[2] = {-1, -1};
};

inline bool make_sides(Sides& s, std::string& error) {
  s.host = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (s.host < 0) {
    error = std::string("/proc/self/ns/net: ") + strerror(errno);
    return false;
  }
  const char* local[2] = {kWanAddressA, kWanAddressB};
  for (int i = 0; i < 2; ++i) {
    if (unshare(CLONE_NEWNET) != 0) {
      error = std::string("a network namespace: ") + strerror(errno);
      return false;
    }
    s.ns[i] = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    s.tun[i] = make_side(local[i], local[1 - i], error);
    if (setns(s.host, CLONE_NEWNET) != 0) {
      error = std::string("back to the first namespace: ") + strerror(errno);
      return false;
    }
    if (s.ns[i] < 0 || s.tun[i] < 0) return false;
  }
  return true;
}

/// Runs `f` with the calling thread in namespace `ns`: sockets it makes and
/// processes it forks belong there.
template <typename F>
auto in_namespace(const Sides& s, int side, F f) {
  setns(s.ns[side], CLONE_NEWNET);
  auto r = f();
  setns(s.host, CLONE_NEWNET);
  return r;
}

}  // namespace wan
