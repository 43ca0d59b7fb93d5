#include "config/config_partners.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "config/config_system.h"
#include "netfiles/book_file.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "os/dos_file.h"
#include "state/call_state.h"

namespace {

constexpr char kCallout[] = "CALLOUT.NET";

// How often an edit starts again when another process wrote CALLOUT.NET
// between the edit's read and its rewrite.
constexpr int kEditRounds = 5;

// Enters the system and makes the request's network current; an empty
// text, or why not.
std::string open_network(const PartnerRequest& r) {
  const std::string why = open_system(absolute_folder(r.dir));
  if (!why.empty()) return why;
  int index = r.network.empty() ? 0 : -1;
  for (int i = 0; i < network_count() && index < 0; ++i)
    if (strcasecmp(networks.entries[static_cast<size_t>(i)].name.c_str(), r.network.c_str()) == 0) index = i;
  if (index < 0) return "no network '" + r.network + "' in " + config_data_dir() + "NETWORKS.DAT";
  select_network(index);
  return "";
}

std::vector<CalloutEntry> parse(const std::vector<uint8_t>& text) {
  return parse_callouts(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string list_text(const std::vector<CalloutEntry>& entries) {
  std::string out;
  for (const CalloutEntry& e : entries) out += format_callout_line(e);
  return out;
}

// What an entry reads as once it is written: the rewrite and the parser
// agree on every field (a '!' without its number reads as 1, for one).
CalloutEntry as_written(const CalloutEntry& e) {
  const std::string line = format_callout_line(e);
  const std::vector<CalloutEntry> back = parse_callouts(line.data(), line.size());
  return back.size() == 1 ? back[0] : e;
}

bool lists(const std::vector<CalloutEntry>& entries, uint16_t node) {
  for (const CalloutEntry& e : entries)
    if (e.node == node) return true;
  return false;
}

enum EditResult { EDIT_DONE, EDIT_UNCHANGED, EDIT_NOT_LISTED, EDIT_FAILED };

struct Edit {
  std::vector<CalloutEntry> before, after;
  bool reformatted = false;  // the file was not in the relayer's form
  std::string why;           // EDIT_FAILED
};

// Applies `change` to the current network's list and has the relayer's own
// rewrite (save_callouts, under the file's exclusive lock) write the result.
// The list is read again just before the rewrite: when another line wrote
// the file meanwhile (a password agreed in a call), the edit starts again
// from what it wrote, so that nothing of it is lost. The file is read back
// afterwards: the rewrite tells no failure itself.
EditResult edit_callouts(uint16_t node, const std::function<void(std::vector<CalloutEntry>&)>& change, Edit& edit) {
  const std::string path = current_net_file(kCallout);
  for (int round = 0; round < kEditRounds; ++round) {
    std::vector<uint8_t> text, again;
    if (!read_current_net_list(kCallout, text)) {
      edit.why = "cannot read " + path + ": " + strerror(errno);
      return EDIT_FAILED;
    }
    edit.before = parse(text);
    if (!lists(edit.before, node)) return EDIT_NOT_LISTED;
    edit.after = edit.before;
    change(edit.after);
    for (CalloutEntry& e : edit.after) e = as_written(e);
    edit.reformatted = list_text(edit.before) != std::string(text.begin(), text.end());
    if (edit.after == edit.before) return EDIT_UNCHANGED;
    if (!read_current_net_list(kCallout, again) || again != text) continue;
    NetworkEntry& net = current_network_entry();
    net.callouts = edit.after;
    net.callouts_loaded = true;
    save_callouts();
    std::vector<uint8_t> written;
    if (read_current_net_list(kCallout, written) && parse(written) == edit.after) {
      // An edit by the operator: the host's tools see it by the file's date,
      // which the relayer's rewrite keeps.
      dos_set_file_time(path, time(nullptr));
      return EDIT_DONE;
    }
    edit.why = "cannot rewrite " + path + " (busy, or no room on the disk): it keeps its entries as they were";
    return EDIT_FAILED;
  }
  edit.why = path + " kept changing while it was edited: nothing written; try again";
  return EDIT_FAILED;
}

// The flags of `e` as markers, "none" without any.
std::string flags_of(const CalloutEntry& e) { return e.flags ? callout_flag_text(e.flags) : "none"; }

const CalloutEntry* first_entry(const std::vector<CalloutEntry>& entries, uint16_t node) {
  for (const CalloutEntry& e : entries)
    if (e.node == node) return &e;
  return nullptr;
}

// The packets that wait for `node` in the current network, "Z40.net (8192
// bytes)", for the message that says they stay.
std::string packets_for(uint16_t node) {
  std::string out;
  for (const char prefix : {'Z', 'S'}) {
    const std::string name = std::string(1, prefix) + std::to_string(node) + ".net";
    const long long size = dos_file_size(host_path(current_net_file(name.c_str())));
    if (size >= 0) out += (out.empty() ? "" : ", ") + name + " (" + bytes_text(size) + ")";
  }
  return out;
}

void say_reformatted(const Edit& edit, const std::string& path) {
  if (edit.reformatted)
    printf(
        "relayer-config: %s is rewritten in the relayer's form (every entry on a line of its own); text that was "
        "no part of an entry is not kept\n",
        path.c_str());
}

}  // namespace

int add_partner(const PartnerRequest& r) {
  const std::string why = open_network(r);
  if (!why.empty()) return config_failure(why);
  const NetworkEntry& net = current_network_entry();
  if (r.node == net.node)
    return config_failure("@" + std::to_string(r.node) + " is this system's own node in " + net.name +
                          ": nothing written");

  // The entry as the relayer would rewrite it.
  std::string entry_text = "@" + std::to_string(r.node) + " " + r.flags;
  if (!r.password.empty()) entry_text += " \"" + r.password + "\"";
  const std::vector<CalloutEntry> parsed = parse_callouts(entry_text.data(), entry_text.size());
  if (parsed.size() != 1) return config_failure("the entry '" + entry_text + "' does not read as one entry");
  const std::string line = format_callout_line(parsed[0]);

  // An entry added at the end under the file's lock: what is there stays as
  // it is (a rewrite a stopped relayer left beside it is finished first).
  const std::string path = current_net_file(kCallout);
  int h = book_open(path, DOS_CREAT);
  if (h < 0) return config_failure("cannot open " + path + ": " + strerror(errno));
  std::vector<uint8_t> text;
  read_to_end(h, text);
  if (lists(parse(text), r.node)) {
    close_guard(h);
    return config_failure(path + " already lists @" + std::to_string(r.node) +
                          ": nothing written; relayer-config set-partner changes its flags or password, "
                          "remove-partner takes it off the list");
  }
  // The whole file is rewritten as a book is: appended in place, a power cut
  // before the sync could leave its new length with zeros for the entry.
  const std::string add = (!text.empty() && text.back() != '\n' ? "\r\n" : "") + line;
  text.insert(text.end(), add.begin(), add.end());
  const int wrote = book_rewrite(h, path, text.data(), text.size());
  const int e = errno;
  close_guard(h);
  if (wrote != 0) return config_failure("cannot write " + path + ": " + strerror(e));
  printf("relayer-config: listed @%u in %s (network %s): flags %s, password %s\n", r.node, path.c_str(),
         shown_text(net.name).c_str(), flags_of(parsed[0]).c_str(), masked_password(r.password).c_str());

  const std::string contacts = current_net_file("CONTACT.NET");
  if (!load_contacts_locked()) return config_failure("cannot open " + contacts + ": " + strerror(errno));
  if (find_contact(r.node) >= 0) {
    save_contacts_locked();
    printf("relayer-config: %s already has a record for @%u\n", contacts.c_str(), r.node);
    return 0;
  }
  ContactEntry record;
  record.node = r.node;
  current_network_entry().contacts.push_back(record);
  save_contacts_locked();
  load_contacts();  // what the file holds now
  if (find_contact(r.node) < 0) return config_failure("cannot write " + contacts);
  printf("relayer-config: added a record for @%u to %s\n", r.node, contacts.c_str());
  return 0;
}

int set_partner(const PartnerRequest& r) {
  const std::string why = open_network(r);
  if (!why.empty()) return config_failure(why);
  const std::string path = current_net_file(kCallout);
  uint16_t flags = 0;
  if (r.has_flags) {
    const std::string probe = "@1 " + r.flags;
    flags = parse_callouts(probe.data(), probe.size()).at(0).flags;
  }
  Edit edit;
  const EditResult result = edit_callouts(
      r.node,
      [&](std::vector<CalloutEntry>& entries) {
        for (CalloutEntry& e : entries) {
          if (e.node != r.node) continue;
          if (r.has_flags) e.flags = flags;
          if (r.has_password) e.password = r.password;
        }
      },
      edit);
  const std::string node = "@" + std::to_string(r.node);
  switch (result) {
    case EDIT_NOT_LISTED:
      return config_failure(path + " does not list " + node + ": nothing written; relayer-config add-partner lists it");
    case EDIT_FAILED:
      return config_failure(edit.why);
    case EDIT_UNCHANGED:
      printf("relayer-config: %s in %s has these flags and this password already: nothing written\n", node.c_str(),
             path.c_str());
      return 0;
    case EDIT_DONE:
      break;
  }
  const CalloutEntry& was = *first_entry(edit.before, r.node);
  const CalloutEntry& now = *first_entry(edit.after, r.node);
  std::string what;
  if (r.has_flags) what = "flags " + flags_of(now) + " (were " + flags_of(was) + ")";
  if (r.has_password)
    what += std::string(what.empty() ? "" : ", ") + "password " + masked_password(now.password) +
            (now.password == was.password ? " (unchanged)" : " (was " + masked_password(was.password) + ")");
  printf("relayer-config: changed %s in %s (network %s): %s\n", node.c_str(), path.c_str(),
         shown_text(current_network_entry().name).c_str(), what.c_str());
  if (r.has_password && now.password != was.password)
    printf(
        "relayer-config: the partner's entry for this system needs the same password, or the link refuses the "
        "calls\n");
  say_reformatted(edit, path);
  return 0;
}

int remove_partner(const PartnerRequest& r) {
  const std::string why = open_network(r);
  if (!why.empty()) return config_failure(why);
  const std::string path = current_net_file(kCallout);
  Edit edit;
  const EditResult result = edit_callouts(
      r.node,
      [&](std::vector<CalloutEntry>& entries) {
        std::erase_if(entries, [&](const CalloutEntry& e) { return e.node == r.node; });
      },
      edit);
  const std::string node = "@" + std::to_string(r.node);
  if (result == EDIT_NOT_LISTED) return config_failure(path + " does not list " + node + ": nothing written");
  if (result != EDIT_DONE) return config_failure(edit.why);
  const size_t removed = edit.before.size() - edit.after.size();
  const std::string count = removed == 1 ? "" : ": " + std::to_string(removed) + " entries";
  printf("relayer-config: removed %s from %s (network %s)%s\n", node.c_str(), path.c_str(),
         shown_text(current_network_entry().name).c_str(), count.c_str());
  load_contacts();
  if (find_contact(r.node) >= 0)
    printf("relayer-config: its record in %s stays (the statistics of past calls)\n",
           current_net_file("CONTACT.NET").c_str());
  const std::string waiting = packets_for(r.node);
  if (!waiting.empty())
    printf("relayer-config: waiting for it in %s, and left there: %s\n", networks.current_net_dir.c_str(),
           waiting.c_str());
  say_reformatted(edit, path);
  return 0;
}
