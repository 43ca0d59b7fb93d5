// Whole calls against a hostile partner. A scripted partner on the lab line
// logs in like a copy of the program and then lies about its packet's size,
// sends more than it announced, floods, trickles, refuses our packet, or
// follows the protocol so exactly that timing alone trips the other side; a
// few cases meet files in the system's folders that the program did not
// make. Checked is what the program must still guarantee: nothing cut short
// or oversized is filed, the books say what really arrived, every phase ends
// in bounded time, a refused send leaves the partner time before the
// pickup, files outside its own are never touched, and a rewrite on a full
// disk leaves whole files.
//
// The HostileSlow cases each run for minutes (a partner that never lets go
// must be dropped by the deadlines, which are generous); they are
// independent and can run at once.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/link/scripted_partner.h"
#include "support/os/test_support.h"

namespace {

constexpr char kLinkword[] = "LINKWORD";
constexpr uint32_t kReceivedBefore = 700;  // the partner's total received in CONTACT.NET before the call
// A receive may take what was announced and one block more; a file beyond
// this is more than any announcement of these cases allows.
constexpr uintmax_t kMostFiled = 2048;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

long kb(long long bytes) { return static_cast<long>((bytes + 1023) / 1024); }

// Every regular file under `dir` (links are not followed) with its size.
std::map<std::string, uintmax_t> files_under(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out[it->path().string()] = it->file_size(ec);
  return out;
}

// The network logs in a network folder: filed beside a packet, or still
// under the name a call writes it when it could not be filed.
std::string network_logs(const std::string& net) {
  std::string all;
  for (const std::string& name : folder_names(net))
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".LOG") == 0) all += file_text(net + name);
  return all;
}

// The filed packets that hold data.
std::vector<FiledPacket> filed_with_data(const std::string& net) {
  std::vector<FiledPacket> out;
  for (const FiledPacket& p : filed_packets(net))
    if (!p.packet.empty()) out.push_back(p);
  return out;
}

// The system under test and the scripted partner: the partner (node 1)
// calls the answering system (node 2), or the calling system (node 1) calls
// the partner (node 2). Each lists the other with a password in common.
class Hostile : public testing::Test {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  bool we_call = false;

  LabSystem& ours() { return we_call ? pair.caller : pair.answer; }
  const LabSystem& ours() const { return we_call ? pair.caller : pair.answer; }
  uint16_t partner_node() const { return we_call ? 2 : 1; }

  void SetUp() override {
    for (bool calling : {false, true}) {
      we_call = calling;
      write_file(callout_path(ours()), "@" + std::to_string(partner_node()) + " \"" + kLinkword + "\"\r\n");
      ContactEntry partner;
      partner.node = partner_node();
      partner.total_received = kReceivedBefore;
      write_contacts(ours(), {partner});
    }
    we_call = false;
  }

  std::string net() const { return ours().networks[0].dir; }
  std::string net_log() const { return file_text(ours().log_dir + "NET.LOG"); }
  long long received_booked() const {
    for (const ContactEntry& e : read_contacts(ours()))
      if (e.node == partner_node()) return e.total_received;
    return -1;
  }

  // The program answers a call that the host BBS handed over, or calls the
  // partner asking for its packet; `script` is the partner at the other end
  // of the line.
  PartnerCall call(const std::function<void(PartnerWire&)>& script, const PumpSettings& line = {}, double timeout = 60,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ChildLaunch launch;
    launch.argv = {RELAYER_BIN};
    if (we_call) launch.argv.insert(launch.argv.end(), {"-N2", "-PCON", "-A1"});
    launch.cwd = ours().root;
    launch.env = env;
    return run_against_partner(launch, line, script, timeout);
  }

  std::string report(const PartnerCall& r) const {
    char head[160];
    snprintf(head, sizeof head, "relayer under test: exit %d%s after %.1f s; console:\n", r.relayer.exit_code,
             r.relayer.timed_out ? " (killed: it took too long)" : "", r.seconds);
    return head + r.relayer.output + "\n---- NET.LOG:\n" + net_log() + "---- network logs:\n" + network_logs(net());
  }

  // The call ended by itself, within the run's limit.
  static void expect_ended(const PartnerCall& r) {
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.relayer.timed_out);
    EXPECT_EQ(r.relayer.exit_code, 0);
  }

  // No file in the network folder holds more than any receive may take.
  void expect_nothing_oversized() const {
    for (const auto& [path, size] : files_under(net())) EXPECT_LE(size, kMostFiled) << path;
  }

  // What the call did, shown once when a test fails.
  std::string why;
  void TearDown() override {
    if (HasFailure() && !why.empty()) fwrite(why.data(), 1, why.size(), stdout);
  }
};

// A control byte of the transfer by its name; -1 is none.
std::string byte_name(int b) {
  switch (b) {
    case -1:
      return "none";
    case 'C':
      return "C";
    case 0x06:
      return "ACK";
    case 0x15:
      return "NAK";
    case 0x18:
      return "CAN";
  }
  char hex[8];
  snprintf(hex, sizeof hex, "%02Xh", b);
  return hex;
}

// What the partner's sender saw, for the failure report.
std::string sender_report(const PartnerSendReport& s) {
  return "\n---- the partner's sender: start request " + byte_name(s.start) + ", block 0 " +
         (s.block0_acked ? "acknowledged" : "not acknowledged") + ", " + std::to_string(s.data_acked) +
         " data blocks acknowledged, " + (s.canceled ? "canceled" : "not canceled") + ", EOT answered " +
         byte_name(s.eot_answer) + ", line " + (s.line_ended ? "ended" : "up") + "\n";
}

// The partner's login and both exchange headers, as the caller (it sends
// its header first) or as the answering side; its header is `h`.
bool through_headers(PartnerWire& w, const PartnerHeader& h, bool partner_calls = true) {
  const std::string text = exchange_header_text(h);
  if (partner_calls) return partner_log_in_as_caller(w) && partner_send_header(w, text) && partner_receive_header(w);
  return partner_log_in_as_answer(w) && partner_receive_header(w) && partner_send_header(w, text);
}

// The partner's header announcing a packet of `size` bytes; node 1 calling,
// or node 2 answering with the packet for its caller.
PartnerHeader announcing(long long size, long flags = 2, bool partner_calls = true) {
  PartnerHeader h;
  h.node = partner_calls ? 1 : 2;
  h.pickup = partner_calls ? 0 : 1;
  h.size = size;
  h.flags = flags;
  h.password = kLinkword;
  return h;
}

// ---- A packet whose size the partner lies about ----------------------------

struct TransferCase {
  const char* name;
  long long announced;      // the size in the exchange header
  const char* block0_size;  // block 0's size field as sent ("" names none)
  size_t file_bytes;        // the file sent, in 1024-byte blocks
  size_t stream_blocks;     // instead of a file: this many blocks of fresh bytes
  bool refused;             // the receive must fail and nothing may be filed
  size_t filed_at_least;    // a filed packet holds at least this much of what was sent
  bool we_call = false;     // the program calls and asks for the partner's packet; else it answers
};
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

const TransferCase kTransfers[] = {
    // EOT after one block of a file that block 0 says has 3000 bytes.
    {"EotBeforeTheAnnouncedSize", 3000, "3000 0", 1024, 0, true, 0},
    // 2^32 + 1 is no size at all, not 1.
    {"BlockZeroSizeBeyond32Bits", 1000, "4294967297 0", 1000, 0, false, 1000},
    // One byte announced, then block after block with no size in block 0.
    {"StreamAfterOneByteAnnounced", 1, "", 0, 1000, true, 0},
    // One byte announced, a true block 0 for 300 KB.
    {"LargePacketAnnouncedAsOneByte", 1, "307200 0", 307200, 0, true, 0},
    {"NegativeAnnouncedSize", -1, "500 0", 500, 0, false, 0},
    {"MostNegativeAnnouncedSize", INT32_MIN, "500 0", 500, 0, false, 0},
    // The calling side receives after its send step, by the same receiver.
    {"EotBeforeTheAnnouncedSizeToTheCaller", 3000, "3000 0", 1024, 0, true, 0, true},
};

class HostileTransfer : public Hostile, public testing::WithParamInterface<TransferCase> {};

TEST_P(HostileTransfer, FilesAndBooksOnlyWhatArrived) {
  const TransferCase& c = GetParam();
  we_call = c.we_call;
  const std::string file = pattern_text(c.file_bytes, 5);
  bool headers = false;
  PartnerSendReport sent;
  PartnerCall r = call([&](PartnerWire& w) {
    headers = through_headers(w, announcing(c.announced, 2, !c.we_call), !c.we_call);
    if (!headers) return;
    PartnerSend s;
    s.block0 = ymodem_block0("p1-0-9.net", c.block0_size);
    s.data = file;
    s.repeat_blocks = c.stream_blocks;
    sent = partner_ymodem_send(w, s);
    w.wait_end(30);
  });
  why = report(r) + sender_report(sent);
  ASSERT_TRUE(headers);
  expect_ended(r);

  // What went on the wire, zero fill included: a filed packet is a prefix.
  std::string on_wire = file;
  on_wire.resize((file.size() + 1023) / 1024 * 1024, '\0');
  EXPECT_LE(sent.data_acked, 2) << "data blocks acknowledged past the announced size";
  expect_nothing_oversized();
  const std::vector<FiledPacket> filed = filed_with_data(net());
  ASSERT_LE(filed.size(), 1u);
  const size_t got = filed.empty() ? 0 : filed[0].packet.size();
  if (got > 0) {
    EXPECT_GE(got, c.filed_at_least);
    EXPECT_TRUE(c.stream_blocks > 0 || on_wire.compare(0, got, filed[0].packet) == 0)
        << "the filed packet is not what was sent";
  }
  if (c.refused) {
    EXPECT_EQ(got, 0u) << "bytes filed of a receive that must fail";
    EXPECT_TRUE(has(net_log(), ", Tried R")) << "the receive is booked as failed";
  }

  // The books hold what was filed, whatever the partner said.
  const std::string log = net_log();
  EXPECT_FALSE(has(log, "R:-")) << "a negative figure received";
  if (got > 0) {
    char field[32];
    snprintf(field, sizeof field, ", R:%4ldk", kb(static_cast<long long>(got)));
    EXPECT_TRUE(has(log, field)) << field;
  } else {
    EXPECT_FALSE(has(log, ", R:")) << "nothing filed, yet bytes booked as received";
  }
  EXPECT_EQ(received_booked(), static_cast<long long>(kReceivedBefore + got)) << "CONTACT.NET's total received";
}

INSTANTIATE_TEST_SUITE_P(Partners, HostileTransfer, testing::ValuesIn(kTransfers),
                         [](const testing::TestParamInfo<TransferCase>& i) { return i.param.name; });

// The external program is held to the announcement as well: the partner's
// lrzsz sz sends 200 KB after announcing 1 byte.
TEST_F(Hostile, ExternalProgramTakesNoMoreThanAnnounced) {
  const std::string sz = system_program("sz");
  if (sz.empty()) GTEST_SKIP() << "lrzsz's sz is not installed";
  const std::string tools = dir / "tools/";
  make_dirs(tools);
  ASSERT_EQ(symlink((std::string(TOOLS_DIR) + "/FDSZ.EXE").c_str(), (tools + "FDSZ.EXE").c_str()), 0);
  const std::string path = tools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  const std::string big = dir / "big.pkt";
  write_file(big, pattern_text(200000, 6));

  bool headers = false;
  ChildResult sender;
  PartnerCall r = call(
      [&](PartnerWire& w) {
        headers = through_headers(w, announcing(1, 3));
        if (!headers) return;
        ChildLaunch launch;
        launch.argv = {sz, "-b", big};
        launch.stdin_fd = launch.stdout_fd = w.fd;
        sender = run_child(launch, 60);
        w.wait_end(30);
      },
      {}, 90, {{"PATH", path}});
  why = report(r) + "\n---- sz:\n" + sender.output;
  ASSERT_TRUE(headers);
  expect_ended(r);
  EXPECT_TRUE(has(r.relayer.output, "FDSZ.EXE")) << "the external program ran";
  EXPECT_FALSE(sender.timed_out);
  expect_nothing_oversized();
  EXPECT_TRUE(filed_with_data(net()).empty());
  EXPECT_TRUE(has(net_log(), ", Tried R"));
}

// ---- Our own files in a state the program did not leave them in ---------

// Every inbound packet name is taken: the receive is refused before it
// starts, so the partner keeps its packet, and the network log says why.
// (On line 2 the reserved receiving names end in .002, so the filing is
// what runs out of names; on line 1 a received file is named like a filed
// packet already and stays where it is.)
TEST_F(Hostile, NoFreeInboundNameRefusesTheReceive) {
  for (int n = 0; n <= 999; ++n) write_file(net() + "P1-0-" + std::to_string(n) + ".NET", "filed " + std::to_string(n));
  bool headers = false;
  PartnerSendReport sent;
  PartnerCall r = call(
      [&](PartnerWire& w) {
        headers = through_headers(w, announcing(500));
        if (!headers) return;
        PartnerSend s;
        s.block0 = ymodem_block0("p1-0-9.net", "500 0");
        s.data = pattern_text(500, 7);
        sent = partner_ymodem_send(w, s);
        w.wait_end(30);
      },
      {}, 60, {{"QUOR_INSTANCE", "2"}});
  why = report(r) + sender_report(sent);
  ASSERT_TRUE(headers);
  expect_ended(r);
  EXPECT_EQ(sent.data_acked, 0);
  EXPECT_TRUE(sent.canceled) << "the sender is told to stop";
  EXPECT_TRUE(has(network_logs(net()), "  ! No free inbound packet name; receive refused\r\n"));
  EXPECT_FALSE(has(net_log(), ", R:"));
  for (int n = 0; n <= 999; ++n) {
    const std::string name = "P1-0-" + std::to_string(n) + ".NET";
    ASSERT_EQ(file_text(net() + name), "filed " + std::to_string(n)) << name;
  }
}

// The temporary name the outbound packet is sent under already holds
// another file by the time of the send: nothing of that file goes out, and
// both files stay as they are.
TEST_F(Hostile, TakenTemporaryNameSendsNothing) {
  const std::string ours_packet = pattern_text(3000, 8), planted = pattern_text(2000, 9);
  write_file(net() + "Z1.net", ours_packet);
  const std::string temp = net() + "P1-0-2.net";  // the second free inbound name: the send's
  bool headers = false;
  PartnerReceiveReport got;
  PartnerCall r = call([&](PartnerWire& w) {
    PartnerHeader h = announcing(0);
    h.pickup = 1;
    headers = partner_log_in_as_caller(w) && partner_send_header(w, exchange_header_text(h)) &&
              partner_receive_header(w, nullptr, [&] { write_file(temp, planted); });
    if (!headers) return;
    got = partner_ymodem_receive(w, 20);
    w.wait_end(30);
  });
  why = report(r);
  ASSERT_TRUE(headers);
  expect_ended(r);
  EXPECT_FALSE(has(got.data, planted.substr(0, 1024))) << "the planted file went out: block 0 " << got.block0 << ", "
                                                       << got.data_blocks << " data blocks, EOT " << got.eot;
  EXPECT_TRUE(file_text(temp) == planted) << "the file under the temporary name";
  EXPECT_TRUE(file_text(net() + "Z1.net") == ours_packet) << "our outbound packet";
}

// ---- A partner that refuses our packet ---------------------------------------

// The program calls and asks for the partner's packet; the partner refuses
// ours with a CAN where the start request belongs. The program then gives
// the partner time to notice before it asks for the packet: the line stays
// quiet for five seconds after the refusal, and only then comes the "C"
// that starts the receive. (A pause can only make the quiet longer, so the
// bound is no measure of speed.)
TEST_F(Hostile, RefusedSendPausesBeforeThePickup) {
  we_call = true;
  const std::string ours_packet = pattern_text(3000, 10);
  write_file(net() + "Z2.net", ours_packet);
  bool headers = false, asked = false;
  double quiet = -1;
  PartnerCall r = call([&](PartnerWire& w) {
    headers = through_headers(w, announcing(500, 2, false), false);
    if (!headers) return;
    w.purge();
    const double refused_at = os_monotonic();
    w.send("\x18\x18");
    asked = w.wait_for("C", 30);
    quiet = os_monotonic() - refused_at;
    w.hang_up();
  });
  why = report(r);
  ASSERT_TRUE(headers);
  expect_ended(r);
  ASSERT_TRUE(asked) << "the program never asked for the partner's packet";
  EXPECT_GE(quiet, 4.9) << "the pickup followed the refused send at once";
  EXPECT_TRUE(file_text(net() + "Z2.net") == ours_packet) << "our refused packet stays outbound";
}

// ---- A caller that follows the protocol to the letter ------------------------

// At 2400 bit/s the caller sends its header on the first start byte and
// takes the other two for refusals, so its header arrives three times; the
// extra copies reach the answering side while it waits for the answer to
// its own header.
TEST_F(Hostile, ExactCallerAt2400BitPerSecond) {
  PumpSettings line;
  line.bit_rate = 2400;
  bool logged_in = false, sent = false, received = false;
  int sends = 0;
  PartnerCall r = call(
      [&](PartnerWire& w) {
        logged_in = partner_log_in_as_caller(w, true);
        if (!logged_in) return;
        sent = partner_send_header(w, exchange_header_text(announcing(0)), &sends);
        received = sent && partner_receive_header(w);
        w.wait_end(30);
      },
      line, 90);
  why = report(r) + "\nheader sent " + std::to_string(sends) + " times";
  ASSERT_TRUE(logged_in);
  expect_ended(r);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received);
  EXPECT_FALSE(has(r.relayer.output, "Too many errors."));
  const std::string logs = network_logs(net());
  EXPECT_FALSE(has(logs, "  ! Send data failure"));
  EXPECT_FALSE(has(logs, "  ! Receive data failure"));
}

// ---- Partners that never let go (slow) --------------------------------------

enum SlowKind { ENDLESS_BLOCKS, FLOOD, TRICKLED_BLOCK, TRICKLED_HEADER };

struct SlowCase {
  const char* name;
  SlowKind kind;
  double bound;  // seconds from the start of the phase by which the call must be over
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

// The header phase has 90 s from its start; a transfer of 1000 bytes at the
// line's 38400 bit/s gets about two minutes. The bounds are generous beyond
// both, and stay inside the five minutes a test may take.
const SlowCase kSlowCases[] = {
    {"EndlessBlocksAfterBlockZero", ENDLESS_BLOCKS, 240},
    {"FloodOfLetters", FLOOD, 240},
    {"OneByteOfABlockEvery4500ms", TRICKLED_BLOCK, 240},
    {"UnlistedCallerTricklesItsHeader", TRICKLED_HEADER, 150},
};

class HostileSlow : public Hostile, public testing::WithParamInterface<SlowCase> {};

// Sends `bytes` one at a time, 4.5 s apart (just inside the 5 s a block's
// byte may take), until `until` or the other side hangs up.
void trickle(PartnerWire& w, const std::string& bytes, double until) {
  for (char b : bytes) {
    if (w.ended || os_monotonic() > until || !w.send(std::string(1, b))) return;
    const double next = os_monotonic() + 4.5;
    while (!w.ended && os_monotonic() < next) w.byte(next - os_monotonic());
  }
}

// Waits for the receiver's start request.
bool start_requested(PartnerWire& w) {
  const double end = os_monotonic() + 20;
  while (!w.ended && os_monotonic() < end)
    if (w.byte(end - os_monotonic()) == 'C') return true;
  return false;
}

TEST_P(HostileSlow, CallEndsWithinItsDeadline) {
  const SlowCase& c = GetParam();
  if (c.kind == TRICKLED_HEADER) write_file(callout_path(ours()), "@7\r\n");  // the caller is not listed
  PumpSettings line;
  line.bit_rate = 19200;
  bool ready = false;
  double held = -1;  // seconds from the phase's start until the line went; -1: still up at the bound
  PartnerCall r = call(
      [&](PartnerWire& w) {
        if (!partner_log_in_as_caller(w)) return;
        double start = os_monotonic();
        if (c.kind == TRICKLED_HEADER) {
          ready = true;
          PartnerHeader h = announcing(1000);
          h.node = 7;
          trickle(w, partner_block(0, exchange_header_text(h)), start + c.bound);
        } else {
          ready = partner_send_header(w, exchange_header_text(announcing(1000))) && partner_receive_header(w);
          if (!ready) return;
          start = os_monotonic();
          const double stop = start + c.bound;
          if (c.kind == ENDLESS_BLOCKS) {
            PartnerSend s;
            s.block0 = ymodem_block0("p1-0-9.net", "1000 0");
            s.repeat_blocks = SIZE_MAX;
            s.stop_at = stop;
            partner_ymodem_send(w, s);
          } else if (c.kind == FLOOD) {
            // As fast as the line carries them, and no faster, so that
            // little is still on its way when the partner gives up.
            if (start_requested(w))
              while (!w.ended && os_monotonic() < stop && w.send(std::string(192, 'A'))) w.byte(0.1);
          } else if (start_requested(w)) {
            w.purge();
            if (w.send(partner_block(0, ymodem_block0("p1-0-9.net", "1000 0"))) && w.byte(10) == 0x06)
              trickle(w, partner_block(1, pattern_text(1000, 10)), stop);
          }
        }
        w.wait_end(start + c.bound - os_monotonic());
        if (w.ended) held = os_monotonic() - start;
        w.hang_up();
      },
      line, c.bound + 40);
  why = report(r);
  ASSERT_TRUE(ready);
  EXPECT_GE(held, 0) << "the line was still up after " << c.bound << " s";
  EXPECT_LT(held, c.bound);
  expect_ended(r);
  EXPECT_TRUE(filed_with_data(net()).empty());
  if (c.kind == TRICKLED_HEADER) {
    EXPECT_TRUE(has(network_logs(net()), "  ! Receive data failure ("));
  } else {
    EXPECT_TRUE(has(net_log(), ", Tried R"));
  }
}

INSTANTIATE_TEST_SUITE_P(Partners, HostileSlow, testing::ValuesIn(kSlowCases),
                         [](const testing::TestParamInfo<SlowCase>& i) { return i.param.name; });

// ---- Links planted among the program's own files ----------------------------

struct LinkCase {
  const char* name;
  bool in_net_folder;   // else in the system's folder, where the program runs
  const char* link;     // the planted name
  bool to_folder;       // the link points at a folder full of files; else at one file
  bool while_transfer;  // planted once the bidirectional transfer runs
  bool logged;          // the network log names the refused link
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    {"StagingFolder", true, "HSLINK$$.net", true, false, true},
    {"JournalsFreshCopy", false, "recovery.net.new", false, false, false},
    {"TransferProgramsLog", false, "hslinklg.net", false, true, false},
};

class HostileLinks : public Hostile, public testing::WithParamInterface<LinkCase> {};

bool is_folder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_P(HostileLinks, FilesBehindTheLinkStayAsTheyAre) {
  const LinkCase& c = GetParam();
  const std::string elsewhere = dir / "elsewhere/";
  make_dirs(elsewhere);
  std::map<std::string, std::string> kept;
  for (const char* name : {"letters.txt", "P1-0-2.net", "notes"}) kept[elsewhere + name] = pattern_text(700, name[0]);
  const std::string target_file = dir / "precious.txt";
  kept[target_file] = "precious\n";
  for (const auto& [path, bytes] : kept) write_file(path, bytes);
  const std::string link = (c.in_net_folder ? net() : ours().root) + c.link;
  const std::string target = c.to_folder ? elsewhere.substr(0, elsewhere.size() - 1) : target_file;
  // Put in place in one step, over whatever holds the name by then.
  auto plant = [&] {
    const std::string fresh = link + ".planted";
    return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
  };
  if (!c.while_transfer) {
    ASSERT_TRUE(plant());
  }

  // A call from a real relayer; both systems allow the bidirectional program.
  write_file(callout_path(pair.caller), "@2^\r\n");
  write_file(callout_path(ours()), "@1^\r\n");
  write_file(pair.caller.networks[0].dir + "S2.net", pattern_text(40000, 1));
  write_file(net() + "S1.net", pattern_text(40000, 2));
  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = ours().root;
  s.caller_args = {"-N2", "-PCON", "-A1"};
  const std::string path = std::string(TOOLS_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  s.caller_env = {{"PATH", path}};
  s.door.env = {{"PATH", path}};
  s.line.bit_rate = 38400;  // the transfer lasts seconds
  s.timeout = 120;

  std::atomic<bool> over{false}, planted{!c.while_transfer};
  std::thread planter;
  if (c.while_transfer)
    planter = std::thread([&] {
      // The staging folder appears just before the program starts.
      while (!over && !is_folder(net() + "HSLINK$$.net")) os_sleep(0.01);
      os_sleep(0.5);
      if (!over) planted = plant();
    });
  const LabCallResult result = lab_call(s);
  over = true;
  if (planter.joinable()) planter.join();
  why = lab_call_report(result) + "---- network log:\n" + network_logs(net());
  ASSERT_TRUE(result.error.empty()) << result.error;
  ASSERT_TRUE(planted) << "the link was planted";
  // (A refused staging folder may well keep the program from running.)
  if (!c.to_folder) {
    EXPECT_TRUE(has(result.door.answer.output, "fhslink -P")) << "the bidirectional program ran";
  }
  for (const auto& [file, bytes] : kept) EXPECT_TRUE(file_text(file) == bytes) << file;
  if (c.logged) {
    bool named = false;
    const std::string logs = "\n" + network_logs(net());
    for (size_t at = logs.find("\n  ! "); at != std::string::npos; at = logs.find("\n  ! ", at + 1))
      named = named || has(logs.substr(at, logs.find('\n', at + 1) - at), c.link);
    EXPECT_TRUE(named) << "a network log line names the link";
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, HostileLinks, testing::ValuesIn(kLinkCases),
                         [](const testing::TestParamInfo<LinkCase>& i) { return i.param.name; });

// ---- A full disk -------------------------------------------------------------

// The answering system on a small disk that is full when the call comes: a
// new link password is agreed, so CALLOUT.NET is rewritten longer than it
// was, and NET.LOG gets its line on top. Both either change whole or stay.
class HostileDisk : public Hostile {
 protected:
  std::string mounted;
  void TearDown() override {
    Hostile::TearDown();
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }
};

// The entries of a CALLOUT.NET text, node to password; a line that is not
// whole (no CR LF at its end) is kept under node -1.
std::map<long, std::string> callout_entries(const std::string& text) {
  std::map<long, std::string> out;
  size_t at = 0;
  for (size_t end; at < text.size(); at = end + 2) {
    end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out[-1] = text.substr(at);
      break;
    }
    const std::string line = text.substr(at, end - at);
    if (line.empty() || line[0] != '@') continue;
    const long node = strtol(line.c_str() + 1, nullptr, 10);
    const size_t open = line.find('"');
    out[node] = open == std::string::npos ? "" : line.substr(open + 1, line.find('"', open + 1) - open - 1);
  }
  return out;
}

TEST_F(HostileDisk, RewritesOnAFullDiskLeaveWholeFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (mount("tmpfs", ours().root.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs failed: " << strerror(errno);
  mounted = ours().root;
  write_system(ours());
  // The caller's entry has no password yet; the others are other partners'.
  std::map<long, std::string> before = {{1, ""}};
  std::string callout = "@1\r\n";
  for (long node = 3; node < 200; ++node) {
    before[node] = "PASSWORD" + std::to_string(node);
    callout += "@" + std::to_string(node) + " \"" + before[node] + "\"\r\n";
  }
  write_file(callout_path(ours()), callout);
  ContactEntry partner;
  partner.node = 1;
  write_contacts(ours(), {partner});
  // An old NET.LOG that ends just short of a page, so that one more line
  // needs room the disk does not have.
  std::string old_log;
  for (int i = 0; old_log.size() < 4000; ++i) {
    char line[64];
    snprintf(line, sizeof line, "01/02/03 04:05:06 To   %3d, old line %05d\r\n", i % 1000, i);
    old_log += line;
  }
  old_log += std::string(4090 - old_log.size() - 2, '-') + "\r\n";
  write_file(ours().log_dir + "NET.LOG", old_log);
  {
    FILE* filler = fopen((ours().root + "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string chunk(4096, 'f');
    while (fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && fflush(filler) == 0) {
    }
    fclose(filler);
  }

  bool headers = false;
  std::string agreed;
  PartnerCall r = call([&](PartnerWire& w) {
    PartnerHeader h;  // node 1 without a password: the answering side makes one up
    headers = partner_log_in_as_caller(w) && partner_send_header(w, exchange_header_text(h)) &&
              partner_receive_header(w, &agreed);
    w.wait_end(30);
  });
  why = report(r) + "\npartner got the header: " + agreed + "\nfiles on the disk:\n";
  for (const auto& [path, size] : files_under(ours().root)) why += "  " + path + " " + std::to_string(size) + "\n";
  ASSERT_TRUE(headers);
  expect_ended(r);

  const std::string after = file_text(callout_path(ours()));
  EXPECT_EQ(after.find('\0'), std::string::npos);
  // Every entry whole: the others' with their passwords, the caller's with
  // none or the one agreed.
  std::map<long, std::string> entries = callout_entries(after);
  std::string damaged;
  if (entries.count(-1)) damaged += "a cut last line \"" + entries[-1] + "\"; ";
  for (const auto& [node, password] : before) {
    auto it = entries.find(node);
    if (it == entries.end())
      damaged += "@" + std::to_string(node) + " gone; ";
    else if (node != 1 && it->second != password)
      damaged += "@" + std::to_string(node) + " has \"" + it->second + "\"; ";
  }
  const std::string caller_pw = entries.count(1) ? entries[1] : "";
  if (!caller_pw.empty() &&
      (caller_pw.size() != 15 || caller_pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos))
    damaged += "@1 has \"" + caller_pw + "\"; ";
  EXPECT_EQ(damaged, "") << "CALLOUT.NET after the rewrite";
  const std::string log = net_log();
  EXPECT_EQ(log.find('\0'), std::string::npos) << log.size() << " bytes, the first NUL at " << log.find('\0');
  EXPECT_TRUE(log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0) << "NET.LOG ends in a whole line";
}

}  // namespace
