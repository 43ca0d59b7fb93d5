#include "call/accounting.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "call/text_of.h"
#include "link/exchange_header.h"
#include "netfiles/book_file.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/exit.h"
#include "os/os_clock.h"
#include "os/timing.h"
#include "state/call_state.h"

namespace {

constexpr size_t kNetLogBuffer = 13312;
constexpr double kSecondsPerDay = 86400.0;
// The operator notice about a refused password: to user 1 of this system.
constexpr uint16_t kNoticeUser = 1;
constexpr uint16_t kNoticeType = 15;

// How far the login got (0..4) and how an exchange header went (5 + result).
const char* const kStatusWords[] = {
    "No connection",    "Connected to system", "Got NN:", "Got NET_IDENT", "Got on",
    "Didn't get there", "Got there",           "Worked",  "Errors/Abort",  "Hangup",
};
constexpr unsigned kHeaderWords = 5;

const char* status_word(unsigned entry) { return entry < std::size(kStatusWords) ? kStatusWords[entry] : "Unknown"; }

// What the steps work out once and later steps use. Durations are -1 until
// computed.
struct Books {
  int32_t t = 0;     // the call's time stamp
  int contact = -1;  // the partner's contact record, or -1
  double elapsed_seconds = -1.0;
  double transfer_seconds = -1.0;
  double cps = -1.0;
  double minutes = -1.0;
  bool line_built = false;
  std::string line;                  // the NET.LOG line
  bool password_not_stored = false;  // a new password that CALLOUT.NET could not take
};

ContactEntry* partner_record(const Books& b) {
  return b.contact < 0 ? nullptr : &current_network_entry().contacts[static_cast<size_t>(b.contact)];
}

// The free kilobytes of the current network's directory, whole; -1 unknown.
long net_free_k() {
  float k = free_kb(networks.current_net_dir);
  return k < 0 ? -1 : static_cast<long>(k);
}

void store_new_password(Books& b) {
  if (call.new_password_state != PASSWORD_AGREED || network_count() == 0) return;
  // The password is a secret: the operator learns that it changed, not what
  // it is. Only CALLOUT.NET, whose format needs it, holds it.
  if (store_callout_password(call.partner_node, call.link_password)) {
    con_printf("Now using password: '%s'\n", std::string(call.link_password.size(), '*').c_str());
  } else {
    b.password_not_stored = true;
    con_puts("New password NOT stored: CALLOUT.NET keeps the old one.\n");
  }
}

// Reloads CONTACT.NET and keeps it locked until save_contacts_locked(), so
// that lines finishing at the same moment each add their own call.
void count_contact(Books& b) {
  if (call.partner_node == 0) return;
  load_contacts_locked();
  b.contact = find_contact(call.partner_node);
  ContactEntry* c = partner_record(b);
  if (!c) return;
  if (call.calling_out == 1) c->last_attempt_time = b.t;
  if (call.call_failed == 1) {
    ++c->fail_count;
    c->last_attempt_time = b.t;
  }
  if (call.call_succeeded == 1) {
    ++c->connect_count;
    c->last_attempt_time = b.t;
    if (c->first_contact_time == 0) c->first_contact_time = b.t;
    c->last_contact_time = b.t;
    if (call.bytes_sent != 0 || call.send_size == 0) c->last_delivery_time = b.t;
  }
  if (call.bytes_sent != 0) c->pending = 0;
  c->total_received += static_cast<uint32_t>(call.bytes_received);
  c->total_sent += static_cast<uint32_t>(call.bytes_sent);
}

// Seconds from `start` to the end of the line, across midnight.
double seconds_to_end(double start) {
  double s = call.carrier_lost_time - start;
  return s < 0 ? s + kSecondsPerDay : s;
}

void add_minutes(Books& b) {
  if (!(call.connect_time > 0)) return;
  if (call.carrier_lost_time < 0) call.carrier_lost_time = time_now();
  b.elapsed_seconds = seconds_to_end(call.connect_time);
  if (call.transfer_start_time > 0) {
    b.transfer_seconds = seconds_to_end(call.transfer_start_time);
    // A transfer that took no measurable time has no rate to show.
    if (b.transfer_seconds > 0)
      b.cps = static_cast<double>(static_cast<int64_t>(call.bytes_received) + call.bytes_sent) / b.transfer_seconds;
  }
  b.minutes = b.elapsed_seconds / 60.0;
  status_add_minutes(static_cast<int16_t>(static_cast<int32_t>(b.minutes)));
}

bool partner_lacks_room() { return call.partner_capacity > 0 && call.send_size > call.partner_capacity; }

// A call that did not deliver for a reason on the partner's side still
// counts as a contact, so that the partner is not called again at once.
void mark_contact_times(const Books& b) {
  if (ContactEntry* c = partner_record(b)) c->last_delivery_time = c->last_contact_time = b.t;
}

void send_operator_notice() {
  std::string text = text_of("BAD PW calling %s @%u", networks.current_net_name.c_str(), call.connected_node);
  NetMessageHeader h;
  h.dest_node = h.src_node = networks.current_net_node;
  h.dest_user = h.src_user = kNoticeUser;
  h.msg_type = kNoticeType;
  h.time_sent = static_cast<uint32_t>(os_time());
  h.data_length = static_cast<uint32_t>(text.size());
  append_local_message(h, nullptr, text.c_str(), nullptr);
}

std::string send_field(const Books& b) {
  if (call.call_succeeded == 0 && call.bad_password == 0 && call.calling_out == 1) {
    mark_contact_times(b);
    return ", NO NET ";
  }
  if (call.bad_password == 1 && call.line_noise == 1) {
    mark_contact_times(b);
    return ", NOISE  ";
  }
  if (call.bad_password == 1) {
    if (call.calling_out == 1) send_operator_notice();
    mark_contact_times(b);
    return ", BAD PW ";
  }
  if (partner_lacks_room() && call.bytes_sent == 0) {
    network_log_printf("  ! Remote Disk FULL - %4ldk to send with only %4ldk free\r\n", kilobytes_up(call.send_size),
                       kilobytes_up(call.partner_capacity));
    return ", >FULL< ";
  }
  if (call.bytes_sent != 0) {
    if (call.calling_out == 1)
      if (ContactEntry* c = partner_record(b)) c->fail_count = 0;
    return text_of(", S:%4ldk", kilobytes_up(call.bytes_sent));
  }
  return call.send_failed == 1 ? ", Tried S" : ",        ";
}

std::string receive_field() {
  if (call.disk_full == 1) {
    long free_k = net_free_k();
    const int32_t announced = announced_bytes(call.receive_size);
    if (free_k >= 0)
      network_log_printf("  ! Local Disk FULL - %4ldk to receive with only %4ldk free\r\n", kilobytes_up(announced),
                         free_k);
    else
      network_log_printf("  ! Local Disk FULL - %4ldk to receive; free space unknown\r\n", kilobytes_up(announced));
    return ", >FULL< ";
  }
  if (call.bytes_received != 0) return text_of(", R:%4ldk", kilobytes_up(call.bytes_received));
  return call.receive_failed == 1 ? ", Tried R" : ",        ";
}

std::string summary_line(const Books& b) {
  std::string line =
      date_text() + " " + time_text() + (call.calling_out == 1 ? " To " : " Fr ") + text_of("%5u", call.connected_node);
  if (partner_lacks_room()) mark_contact_times(b);
  line += send_field(b);
  line += receive_field();
  if (b.cps > 0) line += text_of(", %4.0f cps", b.cps);
  if (b.minutes > 0) {
    std::string m = text_of("%4.1f min", b.minutes);
    while (line.size() + m.size() < kMinutesColumn) line += ' ';
    line += m;
  }
  if (network_count() > 1) line += "  " + (call.bad_password == 1 ? call.partner_net_name : networks.current_net_name);
  return line + "\r\n";
}

// Puts `line` at the top of NET.LOG and keeps behind it the old text up to
// its last line end within kNetLogKeep bytes, so the file never grows past
// that and never keeps half a line. On a disk without room for it the old
// NET.LOG stays as it was and the line is lost.
void roll_net_log(int h, const std::string& path, const std::string& line) {
  size_t size = line.size() + kNetLogKeep > kNetLogBuffer ? line.size() + kNetLogKeep : kNetLogBuffer;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) {
    con_puts("\nNot enough memory.\n");
    program_exit(255);
  }
  memcpy(buffer.get(), line.data(), line.size());
  dos_seek(h, 0, SEEK_SET);
  long got = dos_read(h, buffer.get() + line.size(), kNetLogKeep);
  long end = static_cast<long>(line.size()) + (got > 0 ? got : 0) - 1;
  while (end > 0 && buffer[static_cast<size_t>(end)] != '\n') --end;
  book_rewrite(h, path, buffer.get(), static_cast<size_t>(end + 1));
}

void write_summary(Books& b) {
  if (call.connected_node == 0) return;
  const std::string path = call.log_dir + "NET.LOG";
  int h = book_open(path, DOS_CREAT);
  b.line = summary_line(b);
  b.line_built = true;
  if (h < 0) return;  // the summary is lost; the rest of the books still get written
  roll_net_log(h, path, b.line);
  dos_close(h);
}

void log_transfer_method() {
  if (call.protocol_flags & PROTO_HSLINK) {
    network_log_write("  - Used HS/Link\r\n");
    if (call.hslink_file_state == HSLINK_FILE_COPIED)
      network_log_write("  ! Couldn't rename received file, copied it instead\r\n");
    else if (call.hslink_file_state == HSLINK_FILE_KEPT)
      // The file is never dropped: it was filed under another name, logged above.
      network_log_write("  ! Couldn't rename or copy received file; kept it under another name (see above)\r\n");
    if (call.files_received > 1) network_log_printf("  - Got %d files from HS/Link?!?\r\n", call.files_received);
    if (!call.hslink_received_name.empty())
      network_log_printf("  - HS/Link file received: %s\r\n", call.hslink_received_name.c_str());
  } else if (call.protocol_flags & PROTO_EXTERNAL) {
    network_log_printf("  - Used %s\r\n", call.external_program.c_str());
  }
}

void log_failures(const Books& b) {
  if (call.link_stage != LINK_ON) network_log_printf("  ! Connection failure: %s\r\n", status_word(call.link_stage));
  if (call.send_header_result != HEADER_WORKED)
    network_log_printf("  ! Send data failure (%d): %s\r\n", call.send_header_result,
                       status_word(kHeaderWords + call.send_header_result));
  if (call.receive_header_result != HEADER_WORKED)
    network_log_printf("  ! Receive data failure (%d): %s\r\n", call.receive_header_result,
                       status_word(kHeaderWords + call.receive_header_result));
  if (call.new_link_refused == 1)
    network_log_printf("  ! New link refused: @%u has no password in CALLOUT.NET, and no new links are taken\r\n",
                       call.connected_node);
  else if (call.bad_password == 1 && call.line_noise == 0 && call.calling_out == 0 && call.partner_unlisted == 1)
    network_log_printf("  ! Unknown node @%u: not in CALLOUT.NET\r\n", call.connected_node);
  else if (call.bad_password == 1 && call.line_noise == 0)
    network_log_write(call.calling_out == 1 ? "  ! Maybe wrong password\r\n" : "  ! WRONG PASSWORD\r\n");
  else if (b.password_not_stored)
    network_log_write("  ! New password not stored in CALLOUT.NET; the old one stays\r\n");
  else if (call.new_password_state == PASSWORD_AGREED)
    network_log_write("  - New password established\r\n");
  if (call.line_noise == 1) network_log_write("  ! LINE NOISE\r\n");
  if (call.send_failed == 1) network_log_printf("  ! Tried send (%ld bytes)\r\n", static_cast<long>(call.send_size));
  if (call.receive_failed == 1)
    network_log_printf("  ! Tried receive (%ld bytes)\r\n", static_cast<long>(announced_bytes(call.receive_size)));
}

void log_space() {
  long free_k = net_free_k();
  if (call.disk_full == 1) {
    long needed = static_cast<long>(3.0 * static_cast<double>(kilobytes_up(announced_bytes(call.receive_size))));
    if (free_k >= 0)
      network_log_printf("  ! DISK FULL (needed %ldk, had %ldk)\r\n", needed, free_k);
    else
      network_log_printf("  ! DISK FULL (needed %ldk, free space unknown)\r\n", needed);
  }
  if (call.partner_capacity > 0) {
    if (call.send_size > call.partner_capacity)
      network_log_printf("  ! @%5u could only receive %ld bytes, wanted to send %ld\r\n", call.connected_node,
                         static_cast<long>(call.partner_capacity), static_cast<long>(call.send_size));
    else
      network_log_printf("  - @%5u can take a %ld byte packet.\r\n", call.connected_node,
                         static_cast<long>(call.partner_capacity));
  }
  if (call.partner_version != 0) network_log_printf("  - Remote net version: %u\r\n", call.partner_version);
  if (free_k >= 0)
    network_log_printf("  - Free space here is: %ldk\r\n", free_k);
  else
    network_log_write("  ! Free space here is unknown\r\n");
}

// Files the received packet, or an empty one when nothing arrived, with the
// network log and the partner note beside it.
void file_received_packet() {
  // Without a reserved name there is nothing to file under, and filing an
  // empty name would write its companions beside another call's packet.
  if (call.receive_path.empty()) return;
  // A caller the answer side never accepted (no header, a refused password)
  // brought nothing: filing an empty packet for it would let a stranger use
  // up the filing names. Its network log stays for the next call's.
  if (call.calling_out == 0 && call.call_succeeded == 0) return;
  if (call.packet_received == 0) {
    // A link planted at the reserved name is neither followed nor filed as
    // the call's packet (the network log says so before it is closed).
    const int h = excl_open(call.receive_path, DOS_CREAT | DOS_NOFOLLOW);
    if (h < 0) return;
    close_guard(h);
  }
  // When every number is taken, the empty packet is not left behind to take
  // a reserved name from the calls after this one.
  const bool filed = file_inbound_packet(call.receive_path, 1) == 0;
  if (!filed && call.packet_received == 0 && dos_file_size(call.receive_path) == 0) dos_unlink(call.receive_path);
}

void write_network_log(const Books& b) {
  if (call.link_stage == LINK_NO_CONNECTION) return;
  if (b.line_built) network_log_printf("\r\n=%s", b.line.c_str());
  network_log_write("\n");
  network_log_printf("\xfe %s - net%u\x9f relayer.exe: (%s, %s) [%s]\r\n", time_text().c_str(), kProgramVersion,
                     __DATE__, __TIME__, networks.current_net_name.c_str());
  network_log_printf("  - %s @%5u.%s,   Sent: %4ldk,   Rec: %4ldk\r\n",
                     call.calling_out == 1 ? "To:  " : "From:", call.connected_node, networks.current_net_name.c_str(),
                     kilobytes_up(call.bytes_sent), kilobytes_up(call.bytes_received));
  if (!call.connect_description.empty()) {
    network_log_printf("  - Connected at '%s'", call.connect_description.c_str());
    if (b.cps > 0)
      network_log_printf(" CPS rate: %4.0f\r\n", b.cps);
    else
      network_log_write("\r\n");
  }
  if (b.minutes > 0) network_log_printf("  - Duration: %4.1f min\r\n", b.minutes);
  network_log_printf("  - Instance: %d\r\n", call.instance_number);
  log_transfer_method();
  log_failures(b);
  log_space();
  if (call.packet_received == 0 && dos_is_link(call.receive_path))
    network_log_printf("  ! %s is a symbolic link; not followed, nothing filed\r\n", call.receive_path.c_str());
  network_log_write(nullptr);
  file_received_packet();
}

}  // namespace

void account_call() {
  Books b;
  b.t = call.call_time;
  // The driver books the size of the file that arrived; no figure below 0
  // (a size a partner announced) is ever added to the statistics.
  if (call.bytes_received < 0) call.bytes_received = 0;
  store_new_password(b);
  count_contact(b);
  add_minutes(b);
  write_summary(b);
  if (call.partner_node != 0) save_contacts_locked();
  write_network_log(b);
  // A disk-full line of the summary may have opened the log on a call that
  // writes no network log; it is never left open.
  network_log_write(nullptr);
}

std::string date_text() {
  time_t now = os_time();
  struct tm lt;
  localtime_r(&now, &lt);
  char buf[48];
  snprintf(buf, sizeof buf, "%02d/%02d/%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100);
  return buf;
}

std::string time_text() {
  double t = time_now();
  int h = static_cast<int>(t / 3600);
  int m = static_cast<int>((t - 3600.0 * h) / 60);
  int s = static_cast<int>(t - 3600.0 * h - 60.0 * m);
  char buf[48];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
  return buf;
}
