// A door's tests and bench: a hub system with callers that list it, and
// relayer-door run as a child of the test, read until it says where it
// listens.
//
//   DoorNetSettings s;  s.packet = my_packet;
//   DoorNet net = make_door_net(root, 3, s);   // hub @200, callers @1..@3, packets both ways
//   DoorProcess d = start_door_process(DOOR_BIN, {"--listen", "127.0.0.1:0", "--system", net.hub.root},
//                                      root + "door.err");
//   ... d.address ...
//   stop_door_process(d, 30);  // SIGTERM, then its exit code
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/netfiles/system_tree.h"

/// A hub and callers 1..n, each listing the other.
struct DoorNet {
  std::string root;
  LabSystem hub;
  std::vector<LabSystem> callers;  // callers[i] is node i + 1
};

struct DoorNetSettings {
  uint16_t hub_node = 200;
  // Each link has its password ("LINK<caller's node>") at both ends from the
  // start; without, the links have none yet.
  bool passwords = true;
  std::string marks;                // the flags of every CALLOUT.NET entry, such as "^"
  std::string net_name = "labnet";  // every system's network
  // The packet caller `node` holds for the hub (to_hub) or the hub for it;
  // unset: no packet waits.
  std::function<std::string(uint16_t node, bool to_hub)> packet;
};

/// Writes the hub (root/hub/) and callers 1..n (root/c<n>/): the CALLOUT.NET
/// and CONTACT.NET of each name the other, and the packets of `s.packet`
/// wait on both sides.
DoorNet make_door_net(const std::string& root, int n, const DoorNetSettings& s = {});

/// A relayer-door run by a test.
struct DoorProcess {
  int pid = -1;
  std::string address;  // HOST:PORT of its calls, from "listening on ..."; empty: not said
  std::string page;     // HOST:PORT of its status page, from "status page on http://.../"; empty: not said
  std::string out;      // what it printed on standard output until then
};

/// Starts `door_bin` with `args`, its standard error to the file `err_path`
/// ("/dev/null" for none), and reads its standard output until a whole line
/// holding `wait_for` came, the output closed or 10 seconds passed.
DoorProcess start_door_process(const std::string& door_bin, const std::vector<std::string>& args,
                               const std::string& err_path, const std::string& wait_for = "listening on ");

/// Sends `sig` (none when 0), then waits for the door's end: its exit code;
/// -1 when it died of a signal or did not end within `timeout`, in which
/// case it is killed. The process is forgotten (pid -1).
int stop_door_process(DoorProcess& d, double timeout, int sig = SIGTERM);
