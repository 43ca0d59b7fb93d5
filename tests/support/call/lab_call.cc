#include "support/call/lab_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "netfiles/config_records.h"
#include "os/launcher.h"

namespace {

// The line that joins two parts of the lab: both ends close on exec, so no
// child inherits one by accident.
bool lab_socket_pair(int* a, int* b) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  *a = sv[0];
  *b = sv[1];
  return true;
}

ChildLaunch caller_launch(const LabCallSettings& s, const std::string& relayer) {
  ChildLaunch launch;
  launch.argv = s.caller_prefix;
  launch.argv.push_back(relayer);
  launch.argv.insert(launch.argv.end(), s.caller_args.begin(), s.caller_args.end());
  launch.cwd = s.caller_dir;
  launch.env = s.caller_env;
  return launch;
}

// The caller's line through the modem: a pty whose slave relayer opens as
// its COM1 device. Returns the pid, or -1.
int start_modem_caller(ChildLaunch launch, const std::string& slave_path, int* capture) {
  launch.env.emplace_back("QUOR_COM1", slave_path);
  for (const std::string& name : relayer_unset_env())
    if (name != "QUOR_COM1") launch.unset_env.push_back(name);
  return start_child(launch, capture);
}

const char* end_text(PumpEnd end) {
  switch (end) {
    case PUMP_HANGUP_A:
      return "the caller's side hung up";
    case PUMP_HANGUP_B:
      return "the answering side hung up";
    case PUMP_CUT:
      return "carrier cut";
    case PUMP_STOPPED:
      return "stopped";
    default:
      return "running";
  }
}

std::string console_block(const std::string& text) {
  std::string out = "----\n" + text;
  if (!text.empty() && text.back() != '\n') out += "\n";
  return out + "----\n";
}

}  // namespace

LabCallResult lab_call(const LabCallSettings& s) {
  LabCallResult r;
  const std::string relayer = s.relayer.empty() ? own_program_dir() + "relayer" : s.relayer;
  int caller_end = -1, line_a = -1, line_b = -1, door_end = -1, stop[2] = {-1, -1};
  if (!lab_socket_pair(&caller_end, &line_a) || !lab_socket_pair(&line_b, &door_end) || pipe2(stop, O_CLOEXEC) != 0) {
    r.error = "no sockets for the line";
    for (int fd : {caller_end, line_a, line_b, door_end}) lab_close_end(fd);
    return r;
  }

  // With the modem the caller's end of the line is the modem's far side, and
  // relayer talks to the modem through a pty.
  HayesModem modem;
  int pty_master = -1, pty_hold = -1;
  std::string slave_path;
  if (s.use_modem) {
    pty_master = lab_open_pty(&slave_path);
    pty_hold = pty_master < 0 ? -1 : lab_hold_pty_slave(pty_master);
    if (pty_hold < 0 || !modem_start(modem, pty_master, caller_end, s.modem)) {
      r.error = "no pty for the modem";
      for (int fd : {pty_master, pty_hold, caller_end, line_a, line_b, door_end, stop[0], stop[1]}) lab_close_end(fd);
      return r;
    }
    caller_end = -1;  // the modem's now
  }

  LinePump pump;
  if (!pump_start(pump, line_a, line_b, s.line)) {
    r.error = "the line did not start";
    for (int fd : {pty_hold, caller_end, line_a, line_b, door_end, stop[0], stop[1]}) lab_close_end(fd);
    modem_stop(modem);
    return r;
  }

  FrontDoorSettings door = s.door;
  if (door.relayer.empty()) door.relayer = relayer;
  if (!s.answer_prefix.empty()) {
    door.args.insert(door.args.begin(), door.relayer);
    door.args.insert(door.args.begin(), s.answer_prefix.begin() + 1, s.answer_prefix.end());
    door.relayer = s.answer_prefix.front();
  }
  if (door.system_dir.empty()) door.system_dir = s.answer_dir;
  if (door.relayer_timeout > s.timeout) door.relayer_timeout = s.timeout;
  std::thread door_thread;
  r.nobody_answered = s.no_answer;
  if (s.no_answer)
    lab_close_end(door_end);
  else
    door_thread = std::thread([&r, door, door_end, &stop] { r.door = front_door_run(door_end, door, stop[0]); });

  int capture = -1;
  int pid = s.use_modem ? start_modem_caller(caller_launch(s, relayer), slave_path, &capture)
                        : start_on_line(caller_launch(s, relayer), caller_end, &capture);
  // Only relayer holds its end now, so the line ends when it hangs up (a
  // shutdown here would end it for relayer too).
  if (caller_end >= 0) close(caller_end);
  if (pid < 0)
    r.error = "relayer did not start";
  else
    r.caller = wait_child(pid, capture, s.timeout);
  lab_close_end(pty_hold);
  // With the caller gone its modem has nothing more to do; stopping it
  // drops its side of the line at once, also when it never joined a call.
  if (s.use_modem) r.modem = modem_stop(modem);

  // The answering side notices the line going; a front door still waiting
  // for an identification is told to stop.
  pump_wait(pump, 10.0);
  r.line = pump_stop(pump);
  char byte = 1;
  ssize_t put = write(stop[1], &byte, 1);
  (void)put;
  if (door_thread.joinable()) door_thread.join();
  close(stop[0]);
  close(stop[1]);
  return r;
}

LabPair lab_sample_pair(const std::string& root, uint16_t caller_node, uint16_t answer_node) {
  LabPair p{lab_system(root + "caller/", caller_node), lab_system(root + "answer/", answer_node)};
  write_system(p.caller);
  write_system(p.answer);
  write_file(callout_path(p.caller), "@" + std::to_string(answer_node) + "\r\n");
  write_file(callout_path(p.answer), "@" + std::to_string(caller_node) + "\r\n");
  return p;
}

std::string callout_path(const LabSystem& s, size_t index) { return s.networks.at(index).dir + "CALLOUT.NET"; }

void write_contacts(const LabSystem& s, const std::vector<ContactEntry>& records, size_t index) {
  std::vector<uint8_t> bytes(records.size() * kContactRecordSize);
  for (size_t i = 0; i < records.size(); ++i) encode_contact(records[i], bytes.data() + i * kContactRecordSize);
  write_file(s.networks.at(index).dir + "CONTACT.NET", bytes);
}

std::vector<ContactEntry> read_contacts(const LabSystem& s, size_t index) {
  std::vector<uint8_t> bytes = read_file(s.networks.at(index).dir + "CONTACT.NET");
  std::vector<ContactEntry> out(bytes.size() / kContactRecordSize);
  for (size_t i = 0; i < out.size(); ++i) decode_contact(bytes.data() + i * kContactRecordSize, out[i]);
  return out;
}

int status_call_minutes(const LabSystem& s) {
  std::vector<uint8_t> b = read_file(s.data_dir + "STATUS.DAT");
  if (b.size() < ST_NET_CALL_MINUTES + 2) return -1;
  return b[ST_NET_CALL_MINUTES] | b[ST_NET_CALL_MINUTES + 1] << 8;
}

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FiledPacket> filed_packets(const std::string& net_dir) {
  std::vector<FiledPacket> out;
  const std::vector<std::string> names = folder_names(net_dir);
  // A companion is looked up in any letter case, as the program's own files are.
  auto find = [&](const std::string& name, std::string* text) {
    for (const std::string& n : names)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        std::vector<uint8_t> b = read_file(net_dir + n);
        text->assign(b.begin(), b.end());
        return true;
      }
    return false;
  };
  for (const std::string& name : names) {
    if (name.size() <= 9 || strncmp(name.c_str(), "P1-0-", 5) != 0 ||
        strcasecmp(name.c_str() + name.size() - 4, ".NET") != 0)
      continue;
    const std::string digits = name.substr(5, name.size() - 9);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    FiledPacket p;
    p.number = static_cast<unsigned>(strtoul(digits.c_str(), nullptr, 10));
    p.name = name;
    find(name, &p.packet);
    const std::string base = name.substr(0, name.size() - 4);
    p.has_log = find(base + ".LOG", &p.log);
    p.has_partner = find(base + ".LSY", &p.partner);
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const FiledPacket& a, const FiledPacket& b) { return a.number < b.number; });
  return out;
}

std::string lab_call_report(const LabCallResult& r) {
  std::string out;
  if (!r.error.empty()) return "call: " + r.error + "\n";
  char line[200];
  snprintf(line, sizeof line, "call: the calling relayer ended with exit code %d%s; its console:\n", r.caller.exit_code,
           r.caller.timed_out ? " (stopped: it took too long)" : "");
  out += line + console_block(r.caller.output);
  if (r.nobody_answered) {
    out += "call: nobody answered at the far end\n";
  } else if (!r.door.identified) {
    snprintf(line, sizeof line, "call: the front door showed %d prompts and got no identification\n", r.door.prompts);
    out += line;
  } else if (!r.door.started) {
    out += "call: the front door could not start the answering relayer\n";
  } else {
    snprintf(line, sizeof line, "call: the answering relayer ended with exit code %d%s; its console:\n",
             r.door.answer.exit_code, r.door.answer.timed_out ? " (stopped: it took too long)" : "");
    out += line + console_block(r.door.answer.output);
  }
  snprintf(line, sizeof line,
           "call: line: %s; caller to answer %llu bytes, answer to caller %llu bytes, %llu corrupted\n",
           end_text(r.line.end), static_cast<unsigned long long>(r.line.a_to_b),
           static_cast<unsigned long long>(r.line.b_to_a), static_cast<unsigned long long>(r.line.corrupted));
  out += line;
  if (r.modem.connects > 0 || !r.modem.commands.empty()) {
    snprintf(line, sizeof line, "call: modem: %zu commands, %d calls, %d hang-ups\n", r.modem.commands.size(),
             r.modem.connects, r.modem.hangups);
    out += line;
  }
  return out;
}
