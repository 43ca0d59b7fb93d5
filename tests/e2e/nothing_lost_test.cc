// Whole calls in which an outbound packet could be stranded or hidden, and a
// start that finds the books half rewritten: no packet moves without a
// journal; a packet that comes back after a kill and finds a new one under
// its name waits under a name of its own and is sent later, never filed
// among our inbound packets; an empty Z file hides no S file; a rewrite's
// copy beside a book is finished by the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "call/recovery.h"
#include "netfiles/book_file.h"
#include "netfiles/contact_list.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/os/test_support.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class NothingLost : public testing::Test {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  std::string mounted;

  void TearDown() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }
  LabCallSettings settings(const std::vector<std::string>& args = {"-N2", "-PCON", "-A1"}) {
    LabCallSettings s;
    s.relayer = RELAYER_BIN;
    s.caller_dir = pair.caller.root;
    s.answer_dir = pair.answer.root;
    s.caller_args = args;
    s.line.bit_rate = 115200;
    s.timeout = 90;
    return s;
  }
  std::vector<std::string> delivered_to_answer() const {
    std::vector<std::string> out;
    for (const FiledPacket& p : filed_packets(pair.answer.networks[0].dir))
      if (!p.packet.empty()) out.push_back(p.packet);
    return out;
  }
};

// The caller's system folder (which holds the journal) is on a small disk
// that is full; its network folder and books are elsewhere. The journal
// cannot be written, so the packet is not sent, and a kill in the middle of
// what would have been its send finds it under its own name. Once there is
// room again the next call delivers it.
TEST_F(NothingLost, NoJournalNoSendAndAKillStrandsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  LabSystem& c = pair.caller;
  const std::string root = c.root;
  c.networks[0].dir = dir / "caller-net/";
  c.data_dir = dir / "caller-data/";
  c.log_dir = dir / "caller-log/";
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs failed: " << strerror(errno);
  mounted = root;
  write_system(c);
  write_file(callout_path(c), "@2\r\n");
  const std::string packet = pattern_text(40000, 11);
  const std::string z = c.networks[0].dir + "Z2.net";
  write_file(z, packet);
  {
    const int fill = open((root + "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fill, 0);
    const std::string page(4096, 'f');
    while (write(fill, page.data(), page.size()) > 0) {
    }
    close(fill);
  }

  // At 9600 bit/s the packet takes some 45 s; the kill comes 8 s in.
  LabCallSettings s = settings({"-N2", "-PCON"});
  s.line.bit_rate = 9600;
  s.caller_env = {{"QUOR_INSTANCE", "1"}};
  s.caller_prefix = {LAB_BIN, "kill-after", "8", "alone", "--"};
  const LabCallResult r = lab_call(s);
  ASSERT_TRUE(r.error.empty()) << r.error;
  const std::string report = lab_call_report(r);
  EXPECT_EQ(file_text(z), packet) << "the packet stays under its name\n" << report;
  for (const std::string& name : names_in(c.networks[0].dir))
    EXPECT_EQ(name.find(".001"), std::string::npos) << name << " left behind\n" << report;
  EXPECT_TRUE(delivered_to_answer().empty()) << report;
  EXPECT_TRUE(
      has(r.caller.output, "Cannot write recovery.001 (No space left on device): no packet moves without it.\n"))
      << report;
  const std::string log = file_text(c.networks[0].dir + "NETL001.LOG");
  EXPECT_TRUE(has(log, "  ! Cannot write recovery.001 (No space left on device): no packet moves without it\r\n"))
      << log;
  EXPECT_TRUE(has(log, "  ! No journal (recovery.001 cannot be written); " + z + " not sent\r\n")) << log;

  ASSERT_EQ(unlink((root + "filler").c_str()), 0);
  s.caller_prefix.clear();
  s.line.bit_rate = 115200;
  const LabCallResult again = lab_call(s);
  ASSERT_TRUE(again.error.empty()) << again.error;
  EXPECT_EQ(delivered_to_answer(), std::vector<std::string>{packet}) << lab_call_report(again);
  EXPECT_FALSE(exists(z));
}

// Killed while its packet was under the temporary name, the caller finds a
// new packet under that name at its next start: the old one waits as
// Z2.001 (the console and the network log say so), the new one goes in
// this call, the old one in the next. Nothing of ours is filed here.
TEST_F(NothingLost, APacketWhoseNameWasTakenIsSentLaterNotFiled) {
  const std::string net = pair.caller.networks[0].dir;
  const std::string old_packet = pattern_text(5000, 21), new_packet = pattern_text(4000, 22);
  write_file(net + "P1-0-2.001", old_packet);
  write_file(net + "Z2.net", new_packet);
  RecoveryJournal j;
  j.send_temp = net + "P1-0-2.001";
  j.send_path = net + "Z2.net";
  write_file(pair.caller.root + "recovery.001", encode_journal(j));

  LabCallSettings s = settings({"-N2", "-PCON"});
  s.caller_env = {{"QUOR_INSTANCE", "1"}};
  const LabCallResult first = lab_call(s);
  ASSERT_TRUE(first.error.empty()) << first.error;
  const std::string told = "Interrupted call: outbound packet " + net + "P1-0-2.001 kept as " + net +
                           "Z2.001: a new packet took " + net + "Z2.net; it is sent after it";
  EXPECT_TRUE(has(first.caller.output, told + "\n")) << lab_call_report(first);
  std::vector<FiledPacket> ours = filed_packets(net);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].packet, "") << "our own packet is never filed here";
  EXPECT_TRUE(has(ours[0].log, "  ! " + told + "\r\n")) << ours[0].log;
  EXPECT_EQ(delivered_to_answer(), std::vector<std::string>{new_packet});

  const LabCallResult second = lab_call(s);
  ASSERT_TRUE(second.error.empty()) << second.error;
  EXPECT_EQ(delivered_to_answer(), (std::vector<std::string>{new_packet, old_packet})) << lab_call_report(second);
  EXPECT_FALSE(exists(net + "Z2.001"));
}

// An empty Z file is nothing to send, and the S file behind it goes.
TEST_F(NothingLost, AnEmptyZFileHidesNoSFile) {
  const std::string net = pair.caller.networks[0].dir;
  const std::string packet = pattern_text(3000, 31);
  write_file(net + "Z2.net", "");
  write_file(net + "S2.net", packet);
  const LabCallResult r = lab_call(settings({"-N2", "-PCON"}));
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(has(r.caller.output, "Sending: 3k, Receiving: 0k.")) << lab_call_report(r);
  EXPECT_EQ(delivered_to_answer(), std::vector<std::string>{packet}) << lab_call_report(r);
  EXPECT_FALSE(exists(net + "S2.net"));
  EXPECT_EQ(file_text(net + "Z2.net"), "") << "left to the host as it was";
}

// A stopped run left a rewrite of each book half done: the copy beside the
// book, whole (or torn, for CONTACT.NET). The next start finishes each whole
// one before it reads the book, removes the torn one, and says so.
TEST_F(NothingLost, ARewriteLeftBesideABookIsFinishedAtTheNextStart) {
  const LabSystem& s = pair.answer;
  const std::string callout = callout_path(s), status = s.data_dir + "STATUS.DAT", net_log = s.log_dir + "NET.LOG";
  write_file(net_log, "01/02/03 04:05:06 To     1, old line\r\n");
  const std::vector<uint8_t> old_status = read_file(status);
  std::vector<uint8_t> new_status = old_status;
  new_status[85] = 42;  // the call minutes
  const std::string new_callout = "@1 \"NEWPASSWORD\"\r\n", new_log = "01/02/03 04:05:07 Fr     1, new line\r\n";
  write_file(book_copy_name(callout),
             encode_book_copy(std::vector<uint8_t>(new_callout.begin(), new_callout.end()), -1));
  write_file(book_copy_name(status), encode_book_copy(new_status, -1));
  write_file(book_copy_name(net_log), encode_book_copy(std::vector<uint8_t>(new_log.begin(), new_log.end()), -1));
  ContactEntry e;
  e.node = 1;
  e.connect_count = 7;
  write_contacts(s, {e});
  const std::vector<uint8_t> contacts = read_file(s.networks[0].dir + "CONTACT.NET");
  const std::string torn = encode_book_copy(std::vector<uint8_t>(34, 0), -1);
  write_file(book_copy_name(s.networks[0].dir + "CONTACT.NET"), torn.substr(0, torn.size() - 3));

  // An answering run with nobody on its line: it starts, finds no caller, ends.
  const ChildResult r = run_relayer(s.root, {}, {{"LC_ALL", "C"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(file_text(callout), new_callout);
  EXPECT_EQ(read_file(status), new_status);
  EXPECT_EQ(file_text(net_log), new_log);
  EXPECT_EQ(read_file(s.networks[0].dir + "CONTACT.NET"), contacts) << "a torn copy: the book as it was";
  for (const std::string& book : {callout, status, net_log, s.networks[0].dir + "CONTACT.NET"})
    EXPECT_FALSE(exists(book_copy_name(book))) << book;
  EXPECT_TRUE(has(r.output, "Interrupted call: the rewrite of " + callout + " was finished from its copy\n"))
      << r.output;
  EXPECT_TRUE(has(r.output, "Interrupted call: a torn copy beside " + s.networks[0].dir +
                                "CONTACT.NET removed; the file was whole as it was\n"))
      << r.output;
}

}  // namespace
