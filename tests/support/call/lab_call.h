// Whole calls in the lab: a calling relayer and an answering one, each in
// its own system folder, joined by the lab line (bit rate, delay, errors,
// cut), optionally with the lab Hayes modem on the caller's side, and with
// the BBS front door handing the call to the answering relayer (or nobody at
// the far end). Also reads back the books a call leaves in a system: contact
// records, the call minutes, the filed packets. Used by `relayer-lab call`,
// the whole-call tests, the demo and soak runs.
//
//   LabPair pair = lab_sample_pair(root);           // two systems that list each other
//   LabCallSettings s;
//   s.caller_dir = pair.caller.root;  s.answer_dir = pair.answer.root;
//   s.caller_args = {"-N2", "-PCON"};
//   LabCallResult r = lab_call(s);                  // r.caller, r.door.answer: exit codes, consoles
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "netfiles/contact_list.h"
#include "support/line/hayes_modem.h"
#include "support/link/front_door.h"
#include "support/netfiles/system_tree.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"

struct LabCallSettings {
  std::string relayer;                                          // empty: the relayer built beside the running program
  std::string caller_dir;                                       // the calling system's folder (holds CONFIG.DAT)
  std::string answer_dir;                                       // the answering system's folder
  std::vector<std::string> caller_args;                         // e.g. -N2 -PCON
  std::vector<std::pair<std::string, std::string>> caller_env;  // added to its environment
  FrontDoorSettings door;  // its relayer and system_dir are filled in from the above
  bool no_answer = false;  // nobody at the far end: the line drops as soon as it is up
  PumpSettings line;
  bool use_modem = false;  // the caller reaches the line through the lab modem
  ModemSettings modem;     // its phone book: the number the caller dials, and a CONNECT
  double timeout = 120;    // for each relayer
  // Run before each relayer, e.g. {"/usr/bin/valgrind", "--leak-check=full"}:
  // the program path is then the first argument after these.
  std::vector<std::string> caller_prefix;
  std::vector<std::string> answer_prefix;
};

struct LabCallResult {
  std::string error;             // not empty when the lab could not set the call up
  ChildResult caller;            // the calling relayer's exit code and console
  FrontDoorReport door;          // with the answering relayer's in door.answer
  bool nobody_answered = false;  // the call had no far end (no_answer)
  PumpCounters line;
  ModemReport modem;
};

/// Runs one call and waits until both sides and the line have ended.
LabCallResult lab_call(const LabCallSettings& s);

/// Two sample systems under `root` ("caller/" and "answer/", nodes
/// `caller_node` and `answer_node` of the network "labnet"), each listing
/// the other in CALLOUT.NET without a password.
struct LabPair {
  LabSystem caller;
  LabSystem answer;
};
LabPair lab_sample_pair(const std::string& root, uint16_t caller_node = 1, uint16_t answer_node = 2);
/// The CALLOUT.NET of a system's network `index`.
std::string callout_path(const LabSystem& s, size_t index = 0);

/// CONTACT.NET of a system's network `index`, written from `records`, and
/// read back (a partial last record is left out).
void write_contacts(const LabSystem& s, const std::vector<ContactEntry>& records, size_t index = 0);
std::vector<ContactEntry> read_contacts(const LabSystem& s, size_t index = 0);
/// The call minutes in the system's STATUS.DAT; -1 when it is too short.
int status_call_minutes(const LabSystem& s);

/// An inbound packet filed in a network folder ("P1-0-<n>.NET", any letter
/// case), with the call's network log and the partner note beside it.
struct FiledPacket {
  unsigned number = 0;
  std::string name;
  std::string packet;
  bool has_log = false, has_partner = false;
  std::string log;      // <base>.LOG
  std::string partner;  // <base>.LSY
};
/// The filed packets of `net_dir`, by number.
std::vector<FiledPacket> filed_packets(const std::string& net_dir);
/// Every name in `dir` (files and folders), sorted.
std::vector<std::string> folder_names(const std::string& dir);

/// What happened, for people: both exit codes and consoles, line counters.
std::string lab_call_report(const LabCallResult& r);
