#include "lab/demo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "netfiles/contact_list.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "support/call/lab_call.h"
#include "support/netfiles/system_tree.h"

namespace {

constexpr uint16_t kCallerNode = 1;
constexpr uint16_t kAnswerNode = 2;
constexpr uint32_t kLineRate = 19200;

// A packet whose bytes tell where they came from, so a mix-up would show.
std::vector<uint8_t> sample_packet(uint16_t from, size_t size) {
  std::vector<uint8_t> b(size);
  uint32_t x = 0x9E3779B9u * from;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Shows a console or a log as the operator's console would: CR LF as line
// ends, and in a log (the system's own bytes) code page 437 as UTF-8 on a
// UTF-8 terminal; a console already went through that translation.
void show(const char* title, const std::string& text, bool log = false) {
  printf("\n== %s\n", title);
  std::string t;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r') continue;
    if (u >= 0x80 && log && console_utf8)
      t += cp437_utf8(u);
    else
      t += c;
  }
  fputs(t.c_str(), stdout);
  if (!t.empty() && t.back() != '\n') putchar('\n');
}

// Checks that `packet` arrived in the partner's network folder, filed as an
// inbound packet, and that the sender's outbound file is gone.
bool check_delivery(const char* what, const std::vector<uint8_t>& packet, const LabSystem& to,
                    const std::string& outbound) {
  std::string where;
  for (const FiledPacket& p : filed_packets(to.networks[0].dir))
    if (p.packet == text_of(packet)) where = to.networks[0].dir + p.name;
  const bool gone = !dos_file_exists(outbound);
  if (!where.empty())
    printf("demo: %s: %zu bytes arrived byte-identical as %s\n", what, packet.size(), where.c_str());
  else
    printf("demo: %s: NOT delivered intact\n", what);
  if (!gone) printf("demo: %s: the outbound file %s is still there\n", what, outbound.c_str());
  return !where.empty() && gone;
}

// The folder for the sample systems, where every temporary folder goes:
// under TMPDIR when it is set, else /tmp. A folder that cannot be used
// there is named with the reason, as the sysop set it; "" then.
std::string make_demo_root() {
  const char* tmpdir = getenv("TMPDIR");
  const bool from_env = tmpdir && *tmpdir;
  const std::string base = from_env ? tmpdir : "/tmp";
  std::string root;
  if (access(base.c_str(), W_OK | X_OK) == 0) {
    try {
      root = make_temp_dir("relayer-demo");
    } catch (const std::exception&) {
    }
  }
  if (root.empty()) {
    const int why = errno;
    printf("demo: cannot make the sample systems in %s%s: %s; set TMPDIR to a folder you can write in\n",
           from_env ? "TMPDIR=" : "", base.c_str(), strerror(why));
  }
  return root;
}

// A packet waiting on each side for the other, and where it waits.
struct DemoPackets {
  std::vector<uint8_t> to_answer, to_caller;
  std::string caller_out, answer_out;
};

// Each system knows the other as a contact, and has a packet for it.
DemoPackets place_packets(const LabPair& pair) {
  ContactEntry to_answer_record, to_caller_record;
  to_answer_record.node = kAnswerNode;
  to_caller_record.node = kCallerNode;
  write_contacts(pair.caller, {to_answer_record});
  write_contacts(pair.answer, {to_caller_record});
  DemoPackets p;
  p.to_answer = sample_packet(kCallerNode, 12000);
  p.to_caller = sample_packet(kAnswerNode, 9000);
  p.caller_out = pair.caller.networks[0].dir + "Z2.net";
  p.answer_out = pair.answer.networks[0].dir + "Z1.net";
  write_file(p.caller_out, p.to_answer);
  write_file(p.answer_out, p.to_caller);
  return p;
}

void announce(const std::string& root, const DemoPackets& p) {
  printf("demo: two sample systems in %s\n", root.c_str());
  printf("demo:   caller/  node %u of 'labnet', a %zu-byte packet waiting for node %u\n", kCallerNode,
         p.to_answer.size(), kAnswerNode);
  printf("demo:   answer/  node %u of 'labnet', a %zu-byte packet waiting for node %u\n", kAnswerNode,
         p.to_caller.size(), kCallerNode);
  printf("demo: node %u dials 212-555-0002 through the lab's Hayes modem; the line runs at %u bit/s;\n", kCallerNode,
         kLineRate);
  printf("demo: the answering BBS's front door hands the call to relayer; the caller asks for pickup (-A1)\n");
  fflush(stdout);
}

// The call: the caller dials through the lab's modem, on a line of
// kLineRate, and asks for pickup.
LabCallSettings demo_call(const LabPair& pair) {
  LabCallSettings s;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-P212-555-0002", "-A1"};
  s.use_modem = true;
  s.modem.book = {{"555-0002", "CONNECT 19200"}};
  s.line.bit_rate = kLineRate;
  s.line.delay = 0.01;
  return s;
}

// Both consoles, both NET.LOGs and the network logs filed beside the
// packets.
void show_the_call(const LabPair& pair, const LabCallResult& r) {
  show("the calling relayer's console", r.caller.output);
  show("the answering relayer's console", r.door.answer.output);
  show("NET.LOG of the caller", text_of(read_file(pair.caller.log_dir + "NET.LOG")), true);
  show("NET.LOG of the answering system", text_of(read_file(pair.answer.log_dir + "NET.LOG")), true);
  for (const LabSystem* sys : {&pair.caller, &pair.answer}) {
    for (const FiledPacket& p : filed_packets(sys->networks[0].dir)) {
      if (!p.has_log) continue;
      std::string title = "network log filed beside " + sys->networks[0].dir + p.name;
      show(title.c_str(), p.log, true);
    }
  }
  printf("\n");
}

// Both relayers ended well, both packets arrived whole and left their
// outbound files, and both sides kept their books; said either way.
bool judge_the_call(const LabPair& pair, const LabCallResult& r, const DemoPackets& p) {
  bool ok = r.caller.exit_code == 0 && r.door.answer.exit_code == 0;
  printf("demo: exit codes: caller %d, answering side %d\n", r.caller.exit_code, r.door.answer.exit_code);
  ok = check_delivery("node 1 -> node 2", p.to_answer, pair.answer, p.caller_out) && ok;
  ok = check_delivery("node 2 -> node 1", p.to_caller, pair.caller, p.answer_out) && ok;
  bool books =
      !read_file(pair.caller.log_dir + "NET.LOG").empty() && !read_file(pair.answer.log_dir + "NET.LOG").empty();
  if (!books) printf("demo: a NET.LOG line is missing\n");
  return ok && books;
}

}  // namespace

int lab_demo() {
  console_detect_locale();
  const std::string root = make_demo_root();
  if (root.empty()) return 1;
  LabPair pair = lab_sample_pair(root, kCallerNode, kAnswerNode);
  const DemoPackets packets = place_packets(pair);
  announce(root, packets);
  LabCallResult r = lab_call(demo_call(pair));
  if (!r.error.empty()) {
    printf("demo: the lab could not set the call up: %s\n", r.error.c_str());
    return 1;
  }
  show_the_call(pair, r);
  const bool ok = judge_the_call(pair, r, packets);
  printf("demo: %s (the systems stay in %s for a look; remove it when done)\n",
         ok ? "the call delivered both packets and both sides kept their books" : "FAILED", root.c_str());
  return ok ? 0 : 1;
}
