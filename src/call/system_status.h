// A whole system at a glance, for a sysop's page or a monitoring system: per
// network its partners (CALLOUT.NET, CONTACT.NET and the packets waiting in
// its folder), the messages for the sysop in LOCAL.NET, the calls under way
// (the instances' status files, transfer/call_status.h) and the journals of
// interrupted calls; and all of it as JSON. relayer-config show --json
// prints it; the door's status page serves the same.
//
// Never a password nor anything of CALLOUT.NET's password field: a partner
// is given by its node, its flags and its numbers. Every text from a file is
// a stranger's: the JSON escapes quotes, backslashes and control bytes,
// writes '<', '>' and '&' as \u escapes too (so that the text can stand in
// a page), and turns code page 437 into UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call/system_files.h"
#include "netfiles/contact_list.h"

/// One partner of a network: every node that CALLOUT.NET lists, that
/// CONTACT.NET has a record of, or that a packet waits for.
struct PartnerStatus {
  uint16_t node = 0;
  bool listed = false;  // in CALLOUT.NET
  uint16_t flags = 0;   // of its (first) CALLOUT.NET entry
  bool has_contact = false;
  ContactEntry contact;  // its CONTACT.NET record
  std::vector<WaitingPacket> packets;
};

struct NetworkStatus {
  int index = 0;
  std::string name;
  uint16_t node = 0;  // this system's node in the network
  std::string folder;
  bool current = false;                             // the one a relayer started here begins in
  bool has_callouts = false, has_contacts = false;  // the files are there
  std::vector<PartnerStatus> partners;              // by node
  LocalMessages messages;
};

struct SystemStatus {
  std::string folder;  // absolute, ending in '/'
  std::string error;   // why the system could not be read; then only `folder` and `time` are set
  int64_t time = 0;    // seconds since 1970, when it was read
  int instance = 0;    // the instance whose view it is (QUOR_INSTANCE)
  std::string ext;
  std::vector<NetworkStatus> networks;
  std::vector<StatusFile> calls;
  std::vector<JournalFile> journals;
};

/// Reads the system in `dir` as a relayer started there would (QUOR_INSTANCE
/// and QUOR_NET count). The current folder and the process-wide records are
/// as they were afterwards, so that a long-running program (the door) can
/// call it between its other work. It opens the lists as the relayer does,
/// waiting up to about a second for a busy one, and the loaders end the
/// process on a few fatal paths (a CONFIG.DAT that goes away while it is
/// read, no memory): a program that must neither stall nor end calls it in
/// a child process of its own.
/// Reads: call, config, dos_open_calls, instance_override, networks, os_clock_offset, status, the console,
/// the keyboard, the line.
/// Sets: instance_number, instance_ext, send_size, send_path, config, dos_open_calls, instance_override, networks,
/// the console, the line, the idle loop.
SystemStatus collect_system_status(const std::string& dir);

/// The JSON text of `s`, ending in a line feed (its fields: relayer-config(1)).
std::string status_json(const SystemStatus& s);

/// The most LOCAL.NET messages the JSON carries (the last ones), and the
/// most bytes of each text.
constexpr size_t kJsonMessages = 20;
constexpr size_t kJsonMessageText = 4096;

/// A JSON string of text from the system's files, in code page 437.
std::string json_text(const std::string& cp437);
/// A JSON string of a name the operating system gave (a folder, an address):
/// UTF-8 as it is, a byte that is not UTF-8 as U+FFFD.
std::string json_host_text(const std::string& bytes);
