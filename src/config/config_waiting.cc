/*
 * Puts a system folder's waiting packets, sysop messages and recovery journals into words, and
 * runs one instance's recovery on demand. The text functions return strings and leave the printing
 * to their caller. Recovery keeps a fixed order: choose the instance, open the system, take the
 * instance's lock, find and describe its journal, recover, write the network log, then look
 * whether the journal is gone. The description has to come first, because it looks at files that
 * the recovery moves or removes. The steps share their state through the globals call, networks
 * and recovery.
 */
#include "config/config_waiting.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "call/run_locks.h"
#include "call/system_files.h"
#include "config/config_system.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/record_bytes.h"
#include "state/call_state.h"

namespace {

// The most of a message's text that is shown.
constexpr size_t kShownTextMax = 300;

// Both separators count, so DOS and Unix paths work alike. A path without one comes back whole,
// and one that ends in a separator gives an empty name.
std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Case does not matter, and a bare ".net" fails because something must stand before the extension.
bool ends_in_net(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".NET") == 0;
}

std::string message_date(uint32_t t) { return local_date(static_cast<int32_t>(t)); }

// The cut is made before quoting, so the limit counts the message's own bytes and not what quoting
// adds. A text of 300 bytes is shown whole; one of 301 loses its last byte and is followed by
// "..." and its full size.
std::string shown_cut(const std::string& text) {
  if (text.size() <= kShownTextMax) return quoted(text);
  return quoted(text.substr(0, kShownTextMax)) + "... (" + bytes_text(static_cast<long long>(text.size())) + ")";
}

}  // namespace

std::string packets_text(const std::vector<WaitingPacket>& packets, uint16_t node) {
  std::string out;
  for (const WaitingPacket& p : packets) {
    if (p.node != node) continue;
    // An empty `out` marks the first match, so skipped packets of other nodes never leave a stray
    // "; then ".
    out += std::string(out.empty() ? "" : "; then ") + shown_text(p.name) + ", " + bytes_text(p.size) + ", " +
           age_text(p.age) + " old";
  }
  return out;
}

std::string local_message_text(const LocalMessage& m) {
  std::string to = "@" + std::to_string(m.header.dest_node);
  // A list of nodes replaces the header's single destination: a list of 5, 7 and 9 reads "3 nodes
  // (@5, ...)", a list of only 5 reads "1 node (@5)".
  if (!m.list.empty()) {
    to = std::to_string(m.list.size()) + (m.list.size() == 1 ? " node" : " nodes");
    to += " (@" + std::to_string(m.list[0]) + (m.list.size() > 1 ? ", ..." : "") + ")";
  }
  std::string out = message_date(m.header.time_sent) + " from @" + std::to_string(m.header.src_node) + " to " + to +
                    ", type " + std::to_string(m.header.msg_type) + "." + std::to_string(m.header.msg_subtype) + ": ";
  if (!m.title.empty()) out += shown_cut(m.title) + " ";
  return out + shown_cut(m.text);
}

std::string journal_call_text(const JournalFile& j) {
  if (j.ext == "net") return "a call run without QUOR_INSTANCE";
  // atoi drops the leading zeros of the extension, so "001" reads as instance 1.
  return "a call of instance " + std::to_string(atoi(j.ext.c_str()));
}

std::string journal_next_start(const JournalFile& j) {
  if (j.ext == "net") return "the next start without QUOR_INSTANCE";
  return "the next start of instance " + std::to_string(atoi(j.ext.c_str()));
}

std::string recover_command(const std::string& root, const JournalFile& j) {
  // No --instance value selects this journal: recover_system ignores 0 and then goes by the
  // environment, so the variable itself must be unset.
  if (j.ext == "net") return "relayer-config recover " + root + " (with QUOR_INSTANCE unset)";
  return "relayer-config recover " + root + " --instance " + std::to_string(atoi(j.ext.c_str()));
}

// Only a journal in state READ gets past the switch; for the others the fields of `j.journal` are
// not consulted. The sentences depend on which files exist at the moment of the call.
std::vector<std::string> journal_words(const JournalFile& j) {
  switch (j.state) {
    case JournalFile::SET_ASIDE:
      return {
          "set aside by an earlier recovery, which found it damaged and left every file as it was: look at the "
          "files it names, then remove it"};
    case JournalFile::LINK:
      return {"is a symbolic link: the recovery sets it aside, follows nothing and leaves every file as it is"};
    case JournalFile::DAMAGED:
      return {"is damaged (it does not read as a whole journal): the recovery sets it aside as " + j.name +
              ".bad and leaves every file as it is"};
    case JournalFile::READ:
      break;
  }
  const RecoveryJournal& r = j.journal;
  std::vector<std::string> out;
  if (!r.send_temp.empty()) {
    // The node comes from the packet's original name, since the temporary name it lies under need
    // not carry it.
    const uint16_t node = outbound_packet_node(base_of(r.send_path));
    const std::string packet = "the packet for @" + std::to_string(node) + " was being sent";
    const long long size = exact_file_size(r.send_temp);
    if (size < 0) {
      out.push_back(packet + "; " + shown_text(r.send_temp) +
                    " is gone (it arrived and was removed, or went back): nothing to do for it");
    } else {
      std::string line = packet + ": it lies as " + shown_text(r.send_temp) + " (" + bytes_text(size) +
                         (ends_in_net(r.send_temp) ? "; the name looks like a filed inbound packet's)" : ")");
      // A file under the original name means a newer packet was made meanwhile, and putting the
      // old one back there would overwrite it.
      if (exact_file_size(r.send_path) >= 0)
        line += "; " + shown_text(base_of(r.send_path)) +
                " is taken by a newer packet, so it is kept under the next free name of its own and sent after it";
      else
        line += " and goes back as " + shown_text(base_of(r.send_path)) + ", to be sent in the next call";
      if (!r.staging.empty()) line += " (removed instead when the bidirectional transfer's log says it arrived)";
      out.push_back(line);
    }
  }
  if (!r.staging.empty()) {
    const size_t files = folder_entries(r.staging).size();
    if (folder_state(r.staging, false) != FOLDER_OK)
      out.push_back("the bidirectional transfer's folder " + shown_text(r.staging) + " is gone");
    else
      out.push_back("the bidirectional transfer's folder " + shown_text(r.staging) + " holds " + std::to_string(files) +
                    (files == 1 ? " file" : " files") +
                    ": a whole received file becomes the received packet, partial ones are removed, then the "
                    "folder");
  }
  if (!r.receive_path.empty()) {
    const long long size = exact_file_size(r.receive_path);
    const int32_t announced = announced_bytes(r.receive_size);
    const std::string packet = "a packet from the partner was arriving as " + shown_text(r.receive_path);
    if (size < 0)
      out.push_back(packet + "; nothing is there: nothing to do for it");
    else if (!r.receive_done && size > 0 && size < announced)
      out.push_back(packet + ": " + std::to_string(size) + " of " + bytes_text(announced) +
                    " came, a partial file: it is removed (the partner still has its packet)");
    else if (ends_in_net(r.receive_path))
      out.push_back(packet + " (" + bytes_text(size) + "): kept there, its name is an inbound packet's");
    else
      out.push_back(packet + " (" + bytes_text(size) + (size == 0 ? ", empty" : ", whole") +
                    "): it is filed among the inbound packets");
  }
  if (out.empty()) out.push_back("nothing in flight: the recovery only removes it");
  return out;
}

int recover_system(const std::string& dir, int instance) {
  // Must precede open_system, after which the instance's number and extension are read from
  // `call`. With 0 the environment stays as the user set it.
  if (instance > 0) setenv("QUOR_INSTANCE", std::to_string(instance).c_str(), 1);
  const std::string root = absolute_folder(dir);
  const std::string why = open_system(root);
  if (!why.empty()) return config_failure(why);
  console_detect_locale();
  JournalFile j;
  j.ext = call.instance_ext;
  const std::string who = journal_call_text(j);

  // Every run of the instance (a door's call, a relayer the BBS started)
  // holds this lock for its whole run, so the recovery never moves the files
  // of a running call; holding it meanwhile keeps a new run from starting.
  const int lock = lock_instance(call.instance_number);
  if (lock < 0 && errno == EWOULDBLOCK)
    return config_failure(who + " is running now (" + root + instance_lock_name(call.instance_number) +
                          " is held): its files are in use; the recovery runs at the instance's next start");
  if (lock < 0)
    return config_failure("cannot lock " + root + instance_lock_name(call.instance_number) + ": " + strerror(errno));

  const std::string journal = journal_file_name();
  // `j` keeps its empty name unless this instance's own journal is found; other instances'
  // journals are passed over, as their locks are not held here.
  for (const JournalFile& f : find_journals())
    if (f.name == journal) j = f;
  if (j.name.empty()) {
    printf("relayer-config: no journal %s in %s: no interrupted call to put right\n", journal.c_str(), root.c_str());
    close(lock);
    return 0;
  }
  printf("relayer-config: %s%s: %s was interrupted:\n", root.c_str(), journal.c_str(), who.c_str());
  for (const std::string& line : journal_words(j)) printf("  %s\n", line.c_str());
  // Pushes the description out before the recovery starts, so that it stands ahead of anything the
  // recovery prints.
  fflush(stdout);

  recover_interrupted_call();
  bool failed = false;
  // One line that starts with two spaces, "!" and a space is enough to make the whole run count as
  // failed.
  for (const std::string& line : recovery.lines) failed = failed || line.compare(0, 4, "  ! ") == 0;
  // Into the network log as the relayer's start writes them: the next call
  // of the instance files that log with its packet.
  call.network_log_path = networks.current_net_dir + network_log_name(call.instance_number);
  // Noted before the write, so the answer does not depend on what that call leaves in
  // `recovery.lines`.
  const bool logged = !recovery.lines.empty();
  recovery_write_network_log();
  struct stat st;
  // lstat does not follow links, so a journal that is a symbolic link counts as still there even
  // when its target is missing. The lock is held until this is known, so a new run's journal
  // cannot be mistaken for the old one.
  const bool left = lstat(journal.c_str(), &st) == 0;
  close(lock);
  if (left) return config_failure(root + journal + " is still there: the recovery could not remove it");
  if (logged) printf("relayer-config: recorded in %s\n", call.network_log_path.c_str());
  if (failed) return config_failure("the recovery marked lines with '!' above: look after what they name");
  printf("relayer-config: put right; the journal is gone\n");
  return 0;
}
