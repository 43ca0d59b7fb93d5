/*
 * Gathers the state of a system into a SystemStatus and renders that struct as JSON, in two
 * separate steps. Collecting enters the system's folder and fills the process-wide records through
 * the relayer's own loaders, then visits the networks one after another; a Saved object puts
 * folder and records back on return. Until then other code in the process would see the changed
 * folder and records. The JSON step works from the collected struct, with a small writer that
 * tracks commas and indentation while helpers add one value at a time.
 */
#include "call/system_status.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "call/command_line.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/os_clock.h"
#include "state/call_state.h"

namespace {

// ---- Reading ------------------------------------------------------------------

// What reading a system changes of the process: the current folder and the
// records the relayer's loaders fill. Put back as they were at the end.
struct Saved {
  // A descriptor instead of a path, so the way back works even if the folder is renamed meanwhile.
  int folder = -1;
  CallState call_state;
  ConfigRecord config_record;
  InstanceOverride override_record;
  StatusRecord status_record;
  NetworkTable table;
  // Copies the records as they stand, so it has to be built before the first chdir or loader call.
  Saved()
      : folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        call_state(call),
        config_record(config),
        override_record(instance_override),
        status_record(status),
        table(networks) {}
  // Runs on the early error returns too. If going back to the folder fails, that is reported on
  // stderr and the records are still restored.
  ~Saved() {
    if (folder >= 0) {
      if (fchdir(folder) != 0) perror("relayer: the folder the system was read from");
      close(folder);
    }
    call = call_state;
    config = config_record;
    instance_override = override_record;
    status = status_record;
    networks = table;
  }
  // A copy would close the same descriptor twice and restore the records a second time.
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;
};

std::string absolute(const std::string& dir) {
  char real[PATH_MAX];
  // realpath needs an existing path; on failure its errno is left for the caller to read.
  if (!realpath(dir.empty() ? "." : dir.c_str(), real)) return "";
  std::string out = real;
  // The root folder already ends in '/', so it is not doubled.
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

NetworkStatus read_network(int index) {
  // The loaders and file readers below work on the selected network, so this must come first. It
  // also moves the process-wide selection, which the caller puts back.
  select_network(index);
  const NetworkEntry& net = current_network_entry();
  NetworkStatus n;
  n.index = index;
  n.name = net.name;
  n.node = net.node;
  n.folder = net.dir;
  n.current = index == networks.current;
  n.has_callouts = dos_file_exists(net.dir + "CALLOUT.NET");
  n.has_contacts = dos_file_exists(net.dir + "CONTACT.NET");
  // Ordered by node, so the partners come out ascending without a separate sort.
  std::map<uint16_t, PartnerStatus> partners;
  auto partner = [&partners](uint16_t node) -> PartnerStatus& {
    // Creates the partner on first mention, so the three sources below merge by node. References
    // into a std::map stay valid when more nodes are added.
    PartnerStatus& p = partners[node];
    p.node = node;
    return p;
  };
  load_callouts();
  for (const CalloutEntry& e : current_network_entry().callouts) {
    PartnerStatus& p = partner(e.node);
    if (p.listed) continue;  // the relayer takes a node's first entry
    p.listed = true;
    p.flags = e.flags;
  }
  load_contacts();
  for (const ContactEntry& c : current_network_entry().contacts) {
    PartnerStatus& p = partner(c.node);
    // As with the callouts, the first record of a node wins and later ones are ignored.
    if (p.has_contact) continue;
    p.has_contact = true;
    p.contact = c;
  }
  // A packet can bring in a node that neither list has: Z52.net without entries gives partner 52
  // with listed and has_contact false.
  for (const WaitingPacket& w : waiting_packets()) partner(w.node).packets.push_back(w);
  for (auto& [node, p] : partners) n.partners.push_back(p);
  n.messages = read_local_messages();
  return n;
}

// ---- Writing ------------------------------------------------------------------

// The pieces of the JSON text, indented two blanks a level.
struct Json {
  std::string out;
  std::vector<bool> first;  // per open level: nothing in it yet
  // Set by key() and cleared by the next item(), so that a value follows its key on the same line
  // without a comma.
  bool after_key = false;

  // Runs before anything is written and decides the separator. In {"a": 1, "b": 2} the key "a"
  // gets a line break and indent, the 1 gets nothing because it follows a key, and "b" gets a
  // comma first.
  void item() {
    if (after_key) {
      after_key = false;
      return;
    }
    // The outermost value has no level around it and so no separator.
    if (first.empty()) return;
    if (!first.back()) out += ',';
    first.back() = false;
    out += '\n';
    out.append(2 * first.size(), ' ');
  }
  void open(char c) {
    item();
    out += c;
    first.push_back(true);
  }
  // Needs a matching open(), since it reads and pops the innermost level. An empty level closes at
  // once as {} or [].
  void close(char c) {
    const bool empty = first.back();
    first.pop_back();
    if (!empty) {
      out += '\n';
      // The level is already popped, so the bracket lines up with the line that opened it.
      out.append(2 * first.size(), ' ');
    }
    out += c;
  }
  // The name is written without escaping, so it must be a plain literal. Returning the writer lets
  // the value be chained on.
  Json& key(const char* k) {
    item();
    out += '"';
    out += k;
    out += "\": ";
    after_key = true;
    return *this;
  }
  // `v` must already be valid JSON; text goes through text() or host(), which quote and escape it.
  void raw(const std::string& v) {
    item();
    out += v;
  }
  void text(const std::string& cp437) { raw(json_text(cp437)); }
  void host(const std::string& bytes) { raw(json_host_text(bytes)); }
  void number(int64_t v) { raw(std::to_string(v)); }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }
  // A count that -1 (or less) says is not known.
  void known(int64_t v) {
    if (v < 0)
      null();
    else
      number(v);
  }
  // A time in seconds since 1970; 0 is "never".
  void time(int64_t v) {
    if (v <= 0)
      null();
    else
      number(v);
  }
  // A text that is absent when empty.
  void text_or_null(const std::string& cp437) {
    if (cp437.empty())
      null();
    else
      text(cp437);
  }
};

void escape_into(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
    char hex[8];
    // The result is six characters and a NUL, which fits the eight bytes.
    snprintf(hex, sizeof hex, "\\u%04x", c);
    out += hex;
  } else {
    out += static_cast<char>(c);
  }
}

void transfer_json(Json& j, const char* name, const TransferStatus& t) {
  j.key(name);
  // An empty file name means there is no transfer in this direction, and the whole object becomes
  // null.
  if (t.file.empty()) {
    j.null();
    return;
  }
  j.open('{');
  j.key("file").text(t.file);
  j.key("size").known(t.size);
  j.key("bytes").known(t.bytes);
  // An unknown or zero size gives -1, which known() writes as null, and this also avoids dividing
  // by zero. Division rounds down, so 999 of 1000 bytes is 99, and 100 appears only once bytes
  // reaches size; more than size stays at 100.
  j.key("percent").known(t.size > 0 && t.bytes >= 0 ? (t.bytes >= t.size ? 100 : t.bytes * 100 / t.size) : -1);
  j.key("rate").known(t.rate);
  j.key("left").known(t.left);
  j.key("since").time(t.since);
  j.key("progress").text(progress_source_word(t.progress));
  j.close('}');
}

void call_json(Json& j, const StatusFile& f) {
  j.open('{');
  j.key("file").text(f.name);
  j.key("ext").text(f.ext);
  j.key("state").text(f.state == StatusFile::READ ? "read" : f.state == StatusFile::LINK ? "link" : "damaged");
  j.key("live").boolean(f.live);
  // A link or damaged file has no decoded status, so its object ends after "live".
  if (f.state == StatusFile::READ) {
    const CallStatus& s = f.status;
    j.key("pid").number(s.pid);
    j.key("instance").number(s.instance);
    j.key("side").text(s.calling ? "calling" : "answer");
    j.key("node");
    // Node 0 stands for a partner not known and is written as null.
    if (s.node)
      j.number(s.node);
    else
      j.null();
    j.key("network").text_or_null(s.network);
    j.key("phone").text_or_null(s.phone);
    // The line and the peer are written as host text, so UTF-8 in them is kept and not converted
    // from code page 437.
    j.key("line").host(s.line);
    j.key("peer");
    if (s.peer.empty())
      j.null();
    else
      j.host(s.peer);
    j.key("connection").text_or_null(s.connection);
    j.key("started").time(s.started);
    j.key("stage").text(call_stage_word(s.stage));
    j.key("stage_since").time(s.stage_since);
    j.key("updated").time(s.updated);
    j.key("method").text_or_null(s.method);
    j.key("program").text_or_null(s.program);
    transfer_json(j, "send", s.send);
    transfer_json(j, "receive", s.receive);
  }
  j.close('}');
}

const char* journal_state_word(JournalFile::State s) {
  switch (s) {
    case JournalFile::READ:
      return "read";
    case JournalFile::DAMAGED:
      return "damaged";
    case JournalFile::LINK:
      return "link";
    case JournalFile::SET_ASIDE:
      return "set-aside";
  }
  // Reached only by a value without a case above; a state added to the enum needs its word here or
  // the JSON shows an empty string.
  return "";
}

void journal_json(Json& j, const JournalFile& f) {
  j.open('{');
  j.key("file").text(f.name);
  j.key("ext").text(f.ext);
  j.key("state").text(journal_state_word(f.state));
  if (f.state == JournalFile::READ) {
    const RecoveryJournal& r = f.journal;
    j.key("send_temp").text_or_null(r.send_temp);
    j.key("send_path").text_or_null(r.send_path);
    j.key("receive_path").text_or_null(r.receive_path);
    // Without a receive path the two fields describe nothing; null keeps a reader from taking the
    // defaults for a real size and an unfinished receive.
    if (r.receive_path.empty()) {
      j.key("receive_size").null();
      j.key("receive_done").null();
    } else {
      j.key("receive_size").number(r.receive_size);
      j.key("receive_done").boolean(r.receive_done);
    }
    j.key("staging").text_or_null(r.staging);
  }
  j.close('}');
}

void messages_json(Json& j, const LocalMessages& m) {
  j.open('{');
  j.key("present").boolean(m.exists);
  j.key("size").number(m.size);
  j.key("count").number(static_cast<int64_t>(m.messages.size()));
  j.key("damaged_at").known(m.damaged_at);
  j.key("cut").boolean(m.cut);
  j.key("last").open('[');
  // With 25 messages this starts at index 5 and writes 5 to 24. The comparison comes first because
  // the unsigned subtraction would wrap for a shorter list.
  const size_t first = m.messages.size() > kJsonMessages ? m.messages.size() - kJsonMessages : 0;
  for (size_t i = first; i < m.messages.size(); ++i) {
    const LocalMessage& msg = m.messages[i];
    j.open('{');
    j.key("time").time(msg.header.time_sent);
    j.key("from").number(msg.header.src_node);
    j.key("to").open('[');
    // "to" is an array in both cases: the nodes of the list, or the single destination node when
    // the list is empty.
    if (msg.list.empty())
      j.number(msg.header.dest_node);
    else
      for (uint16_t node : msg.list) j.number(node);
    j.close(']');
    j.key("type").number(msg.header.msg_type);
    j.key("subtype").number(msg.header.msg_subtype);
    j.key("title").text(msg.title.substr(0, kJsonMessageText));
    // The text is cut while still in code page 437, where a character is one byte, so no UTF-8
    // sequence is split. text_size carries the full length: a text of 5000 bytes shows 4096 of
    // them and the number 5000.
    j.key("text").text(msg.text.substr(0, kJsonMessageText));
    j.key("text_size").number(static_cast<int64_t>(msg.text.size()));
    j.close('}');
  }
  j.close(']');
  j.close('}');
}

void partner_json(Json& j, const PartnerStatus& p) {
  j.open('{');
  j.key("node").number(p.node);
  j.key("listed").boolean(p.listed);
  j.key("flags");
  // null means the node is not in CALLOUT.NET, whereas an empty string means it is listed without
  // a marker.
  if (p.listed)
    j.text(callout_flag_text(p.flags));
  else
    j.null();
  j.key("packets").open('[');
  for (const WaitingPacket& w : p.packets) {
    j.open('{');
    j.key("name").text(w.name);
    j.key("size").number(w.size);
    j.key("age").number(w.age);
    j.key("next").boolean(w.next);
    j.close('}');
  }
  j.close(']');
  j.key("contact");
  if (!p.has_contact) {
    j.null();
  } else {
    const ContactEntry& c = p.contact;
    j.open('{');
    j.key("connected").number(c.connect_count);
    j.key("failed").number(c.fail_count);
    j.key("sent").number(c.total_sent);
    j.key("received").number(c.total_received);
    j.key("pending").number(c.pending);
    j.key("first_contact").time(c.first_contact_time);
    j.key("last_contact").time(c.last_contact_time);
    j.key("last_delivery").time(c.last_delivery_time);
    j.key("last_attempt").time(c.last_attempt_time);
    j.close('}');
  }
  j.close('}');
}

}  // namespace

std::string json_text(const std::string& cp437) {
  std::string out = "\"";
  for (unsigned char c : cp437) {
    // cp437_utf8 is asked for the upper half only; a byte it has no text for goes through the
    // escapes like plain ASCII.
    const char* u = c >= 0x80 ? cp437_utf8(c) : nullptr;
    if (u)
      out += u;
    else
      escape_into(out, c);
  }
  return out + "\"";
}

std::string json_host_text(const std::string& bytes) {
  std::string out = "\"";
  append_host_text(out, bytes, escape_into);
  return out + "\"";
}

SystemStatus collect_system_status(const std::string& dir) {
  SystemStatus s;
  s.time = static_cast<int64_t>(os_time());
  s.folder = absolute(dir);
  if (s.folder.empty()) {
    // errno is read before the string work below, which could change it.
    const int why = errno;
    s.folder = dir;
    s.error = "cannot read the folder " + dir + ": " + strerror(why);
    return s;
  }
  // Built after the path is resolved and before the folder changes. `s` is declared earlier and
  // holds its own copies, so it outlives the restoring.
  Saved saved;
  if (chdir(s.folder.c_str()) != 0) {
    s.error = "cannot enter " + s.folder + ": " + strerror(errno);
    return s;
  }
  set_instance_from_environment();
  s.instance = call.instance_number;
  s.ext = call.instance_ext;
  // A trial open, because load_config may end the process when the file is not there; here a
  // missing file becomes an error text instead.
  const int h = plain_open(call.config_path);
  if (h < 0) {
    s.error = "no " + s.folder + call.config_path + " to read";
    return s;
  }
  dos_close(h);
  load_config(call.config_path);
  load_instance_override(call.instance_number);
  if (!load_networks()) use_default_network();
  choose_network_index(-1);
  // read_network moves the selection, so the chosen index is kept for the select_network after the
  // loop.
  const int16_t current = networks.current;
  for (int i = 0; i < network_count(); ++i) s.networks.push_back(read_network(i));
  select_network(current);
  // Both scans look in the current folder, so they must run before `saved` goes out of scope and
  // leaves it.
  s.calls = find_status_files();
  s.journals = find_journals();
  return s;
}

std::string status_json(const SystemStatus& s) {
  Json j;
  j.open('{');
  j.key("relayer_status").number(1);
  j.key("folder").host(s.folder);
  j.key("time").number(s.time);
  j.key("error");
  if (s.error.empty())
    j.null();
  else
    j.host(s.error);
  // After an error the networks, calls and journals were not read; leaving them out keeps empty
  // arrays from looking like an idle system.
  if (s.error.empty()) {
    j.key("instance").number(s.instance);
    j.key("ext").text(s.ext);
    j.key("networks").open('[');
    for (const NetworkStatus& n : s.networks) {
      j.open('{');
      j.key("index").number(n.index);
      j.key("name").text(n.name);
      j.key("node").number(n.node);
      j.key("folder").text(n.folder);
      j.key("current").boolean(n.current);
      j.key("callout_list").boolean(n.has_callouts);
      j.key("contact_list").boolean(n.has_contacts);
      j.key("partners").open('[');
      for (const PartnerStatus& p : n.partners) partner_json(j, p);
      j.close(']');
      j.key("messages");
      // Writes exactly one value, as the other helpers for objects do, so it can follow a key or
      // stand in an array.
      messages_json(j, n.messages);
      j.close('}');
    }
    j.close(']');
    j.key("calls").open('[');
    for (const StatusFile& f : s.calls) call_json(j, f);
    j.close(']');
    j.key("interrupted").open('[');
    for (const JournalFile& f : s.journals) journal_json(j, f);
    j.close(']');
  }
  j.close('}');
  return j.out + "\n";
}
