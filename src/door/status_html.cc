/*
 * Renders a StatusSnapshot as the door's status page, once as HTML and once as JSON. The section
 * functions append to one output string in page order and take the snapshot as const. Both forms
 * get an instance's state from door_call_of and live_status, the call list from last_calls and its
 * wording from result_words, so they tell the same story. last_calls joins the log's lines with
 * the door's own records and returns pointers into the snapshot, which has to outlive them. The
 * JSON form puts the door's object inside the text that status_json makes.
 */
#include "door/status_html.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "door/html_text.h"

namespace {

// Sent inside the page, so the browser needs no second request for it. The class names are the
// ones the functions below write, such as "free" on a row or the words from result_class; change
// both together.
const char kStyle[] =
    "body{font:14px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;margin:1.2em 1.6em;color:#1f2328;"
    "background:#f6f8fa}\n"
    "header h1{font-size:1.35em;margin:0 0 .2em}\n"
    ".meta{color:#57606a;margin:.1em 0}\n"
    "h2{font-size:1.08em;margin:1.5em 0 .4em;padding-bottom:.2em;border-bottom:1px solid #d0d7de}\n"
    "table{border-collapse:collapse;width:100%;background:#fff;border:1px solid #d0d7de}\n"
    "th,td{padding:.28em .6em;text-align:left;border-bottom:1px solid #eaeef2;vertical-align:top}\n"
    "th{background:#f0f3f6;font-weight:600;white-space:nowrap}\n"
    "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}\n"
    "tr.free td{color:#6e7781}\n"
    ".ok{color:#1a7f37}.bad{color:#cf222e}.warn{color:#9a6700}\n"
    ".stage{font-weight:600}\n"
    "h3{font-size:1em;margin:1em 0 .3em}h3 .meta{font-weight:400}\n"
    "progress{width:12em;height:.95em;vertical-align:middle;margin:0 .5em}\n"
    ".dir{display:block;margin-bottom:.2em}.figures{display:block;color:#57606a}\n"
    "svg.chart{background:#fff;border:1px solid #d0d7de;max-width:100%;height:auto}\n"
    "svg text{font:11px system-ui,sans-serif;fill:#3d444d}\n"
    "svg .grid{stroke:#eaeef2}svg .axis{stroke:#8c959f}svg .log-begins{stroke:#8c959f;stroke-dasharray:4 3}\n"
    "svg .note{fill:#6e7781;font-style:italic}\n"
    "footer{margin-top:1.6em;color:#57606a;font-size:.92em}\n";

// Returns HTML, with the network's name already escaped, so callers insert it as it is. A negative
// node means that the caller has not been identified.
std::string node_text(int node, const std::string& network = "") {
  if (node < 0) return "not known yet";
  std::string t = "@" + std::to_string(node);
  if (!network.empty()) t += " " + html_text(network);
  return t;
}

// The returned words are class names in kStyle. A caller told that all lines are busy is a
// warning, not a failure; a call without a result that ended in another way counts as bad.
const char* result_class(const std::string& result, const std::string& end) {
  if (result == "ok") return "ok";
  if (result == "-" && end == "busy") return "warn";
  return "bad";
}

// The pointer leads into the view and holds only as long as the snapshot does; null means that the
// door has no call on this instance.
const DoorCallNow* door_call_of(const DoorView& v, int instance) {
  for (const DoorCallNow& c : v.calls)
    if (c.instance == instance) return &c;
  return nullptr;
}

// The status file a running relayer keeps for instance `ext`: read whole and
// written by a process that still runs.
const StatusFile* live_status(const SystemStatus& sys, const std::string& ext) {
  for (const StatusFile& f : sys.calls)
    if (f.ext == ext && f.state == StatusFile::READ && f.live) return &f;
  return nullptr;
}

// One direction of a transfer: its file, a progress bar with the bytes, the
// rate and the time left, as far as they are known.
std::string direction_html(const char* verb, const TransferStatus& t, int64_t now) {
  std::string out = "<span class=\"dir\">" + std::string(verb) + " " + html_text(t.file);
  // Without a byte count there is nothing to draw a bar from, so only the size, if known, and the
  // time spent are shown. An unknown start passes -1 on purpose, which span_text turns into "-".
  if (t.progress == PROGRESS_ELAPSED || t.bytes < 0) {
    if (t.size >= 0) out += " (" + size_text(t.size) + ")";
    out += ": " + span_text(t.since > 0 ? now - t.since : -1) + " so far</span>";
    return out;
  }
  // The first letter of the verb picks the class: "Sending" gives "send", another verb "receive".
  // A new verb that starts with S would be styled as sending.
  out += ": <progress class=\"" + std::string(verb[0] == 'S' ? "send" : "receive") + "\" value=\"" +
         std::to_string(t.bytes) + "\"";
  if (t.size > 0) out += " max=\"" + std::to_string(t.size) + "\"";
  out += "></progress><span class=\"figures\">" + size_text(t.bytes);
  // The test for a positive size also keeps the division from a zero divisor. The percentage is
  // cut to a whole number and held at 100 when more bytes than the size have passed: 300 of 1200
  // gives 25, 1300 of 1200 gives 100.
  if (t.size > 0) {
    out += " of " + size_text(t.size) + " (" + std::to_string(t.bytes >= t.size ? 100 : t.bytes * 100 / t.size) + " %)";
  }
  if (t.rate >= 0) out += ", " + size_text(t.rate) + "/s";
  if (t.left >= 0) out += ", " + span_text(t.left) + " left";
  out += "</span></span>";
  return out;
}

// The row of a call: the door's record of it and the relayer's status file,
// either of which may be missing.
std::string call_row(const std::string& id, const std::string& name, const std::string& state, const DoorCallNow* call,
                     const StatusFile* file, int64_t now) {
  // Null when there is no status file, so each use of st below has to test it first.
  const CallStatus* st = file ? &file->status : nullptr;
  int node = call ? call->node : -1;
  // The door's record comes first; the status file fills in the node while the door does not know
  // it. A node of 0 in that file counts as not yet known, so -1 stays and the row says so.
  if (node < 0 && st && st->node) node = st->node;
  const std::string peer = call ? call->peer : st ? st->peer : "";
  const int64_t since = call ? call->started : st ? st->started : 0;
  std::string stage = "-", progress;
  // Stage and transfers come from the status file alone. A call that only the door knows keeps "-"
  // as its stage and an empty progress cell.
  if (st && st->stage != STAGE_NONE) {
    stage = call_stage_word(st->stage);
    if (!st->method.empty()) stage += " (" + html_text(st->method) + ")";
    if (!st->send.file.empty()) progress += direction_html("Sending", st->send, now);
    if (!st->receive.file.empty()) progress += direction_html("Receiving", st->receive, now);
  }
  // id, name and state go in unescaped, so callers must pass finished HTML; the peer is escaped
  // here.
  return "<tr id=\"" + id + "\" class=\"call\"><td class=\"n\">" + name + "</td><td>" + state +
         "</td><td class=\"partner\">" + node_text(node, st ? st->network : "") + "</td><td>" + html_host_text(peer) +
         "</td><td class=\"stage\">" + stage + "</td><td class=\"progress\">" + progress + "</td><td class=\"n\">" +
         (since > 0 ? span_text(now - since) : std::string("-")) + "</td></tr>\n";
}

void instances_html(const StatusSnapshot& s, std::string& out) {
  out +=
      "<section id=\"instances\">\n<h2>Instances</h2>\n<table>\n<thead><tr><th class=\"n\">Instance</th>"
      "<th>State</th><th>Partner</th><th>Peer</th><th>Stage</th><th>Progress</th><th class=\"n\">Since</th>"
      "</tr></thead>\n<tbody>\n";
  // Both ends of the range belong to the door. Each instance gets exactly one row here, busy or
  // free, so the table keeps its length while calls come and go.
  for (int k = s.view.first_instance; k <= s.view.last_instance; ++k) {
    const DoorCallNow* call = door_call_of(s.view, k);
    const StatusFile* file = live_status(s.system, ext_of(k));
    const std::string id = std::to_string(k);
    // Either source is enough for a busy row. With the door's record the call is the door's own; a
    // live status file alone means that another program runs a relayer on that instance.
    if (call || file) {
      out +=
          call_row("instance-" + id, id,
                   call ? std::string("in a call") + (call->telnet ? " (telnet)" : "") : "in a call of another program",
                   call, file, s.time);
      continue;
    }
    // Looked up only for a free instance, because a call under way may have a journal that is no
    // sign of an interruption.
    const bool journal = s.view.journals.count(k) > 0;
    out += "<tr id=\"instance-" + id + "\" class=\"free\"><td class=\"n\">" + id + "</td><td>free" +
           (journal ? " (the next call recovers an interrupted one)" : "") +
           "</td><td></td><td></td><td></td><td></td><td></td></tr>\n";
  }
  // Calls of the system on instances the door does not use (a BBS's own
  // relayers).
  for (const StatusFile& f : s.system.calls) {
    if (f.state != StatusFile::READ || !f.live) continue;
    // "net" stands for instance 0 and "003" becomes 3. Numbers inside the door's range are
    // skipped, since the loop above has dealt with them and they would show twice.
    const int k = f.ext == "net" ? 0 : atoi(f.ext.c_str());
    if (k >= s.view.first_instance && k <= s.view.last_instance) continue;
    out += call_row("call-" + html_text(f.ext), html_text(f.ext), "in a call of another program", nullptr, &f, s.time);
  }
  out += "</tbody>\n</table>\n</section>\n";
}

// Returns text of digits and fixed words, so callers put it into the page without escaping.
std::string ago(int64_t then, int64_t now) {
  if (then <= 0) return "never";
  return local_time_text(then) + " (" + span_text(now - then) + " ago)";
}

void partners_html(const StatusSnapshot& s, std::string& out) {
  out += "<section id=\"partners\">\n<h2>Partners</h2>\n";
  // When the system could not be read, its error takes the place of the whole section. The closing
  // tag is written before the early return so that the sections after it do not end up nested in
  // this one.
  if (!s.system.error.empty()) {
    out += "<p class=\"bad\">" + html_host_text(s.system.error) + "</p>\n</section>\n";
    return;
  }
  for (const NetworkStatus& n : s.system.networks) {
    out += "<h3>" + html_text(n.name) + ", node @" + std::to_string(n.node) + " <span class=\"meta\">(" +
           html_text(n.folder) + (n.has_callouts ? "" : "; no CALLOUT.NET") +
           (n.has_contacts ? "" : "; no CONTACT.NET") + ")</span></h3>\n";
    if (n.partners.empty()) {
      out += "<p class=\"meta\">No partner.</p>\n";
    } else {
      out +=
          "<table class=\"partners\">\n<thead><tr><th>Partner</th><th>Flags</th><th>Waiting</th>"
          "<th>Last contact</th><th class=\"n\">Calls</th><th class=\"n\">Failures</th>"
          "<th class=\"n\">Sent</th><th class=\"n\">Received</th></tr></thead>\n<tbody>\n";
      for (const PartnerStatus& p : n.partners) {
        // The id holds the network's index as well as the node, because the same node number can
        // occur in two networks. A partner that is not listed has no flags to show, so that cell
        // stays empty.
        out += "<tr id=\"partner-" + std::to_string(n.index) + "-" + std::to_string(p.node) + "\"><td>@" +
               std::to_string(p.node) + (p.listed ? "" : " <span class=\"warn\">(not in CALLOUT.NET)</span>") +
               "</td><td>" + (p.listed ? html_text(callout_flag_text(p.flags)) : std::string()) +
               "</td><td class=\"queue\">";
        if (p.packets.empty()) out += "-";
        for (size_t i = 0; i < p.packets.size(); ++i) {
          const WaitingPacket& w = p.packets[i];
          out += (i ? "<br>" : "") + html_text(w.name) + ", " + size_text(w.size) + ", " + span_text(w.age) + " old";
        }
        out += "</td>";
        // The first three cells are written by now; the five that follow come from the contact
        // record. Without one, a single cell spans all five, so the row still fills the eight
        // columns of the header.
        if (p.has_contact) {
          const ContactEntry& c = p.contact;
          out += "<td>" + ago(c.last_contact_time, s.time) + "</td><td class=\"n\">" + std::to_string(c.connect_count) +
                 "</td><td class=\"n\">" + std::to_string(c.fail_count) + "</td><td class=\"n\">" +
                 size_text(c.total_sent) + "</td><td class=\"n\">" + size_text(c.total_received) + "</td>";
        } else {
          out += "<td colspan=\"5\" class=\"meta\">no record in CONTACT.NET</td>";
        }
        out += "</tr>\n";
      }
      out += "</tbody>\n</table>\n";
    }
    const LocalMessages& m = n.messages;
    if (!m.messages.empty()) {
      const LocalMessage& last = m.messages.back();
      std::string text = last.title.empty() ? last.text : last.title + ": " + last.text;
      // Cut before escaping, since a cut through escaped text could leave half of an entity such
      // as "&amp;". The text is code page 437, one byte to a character, so the cut cannot split a
      // character either.
      if (text.size() > 200) text = text.substr(0, 200) + "...";
      out += "<p class=\"messages\">" + std::to_string(m.messages.size()) +
             " messages for the sysop in LOCAL.NET; the last, " + local_time_text(last.header.time_sent) + ": " +
             html_text(text) + "</p>\n";
    }
  }
  for (const JournalFile& j : s.system.journals) {
    if (live_status(s.system, j.ext)) continue;  // the journal of a call under way
    out += "<p class=\"warn\">" + html_text(j.name) + ": an interrupted call of instance " + html_text(j.ext) +
           " waits for its recovery (the next call of the instance runs it).</p>\n";
  }
  out += "</section>\n";
}

void last_calls_html(const StatusSnapshot& s, std::string& out) {
  out += "<section id=\"calls\">\n<h2>Last calls</h2>\n";
  const std::vector<LastCall> calls = last_calls(s);
  // An empty list ends the section here, closing tag included, so no table with a bare header
  // appears.
  if (calls.empty()) {
    out +=
        "<p class=\"meta\">No call yet: NET.LOG holds none, and the door has answered none since it started.</p>\n"
        "</section>\n";
    return;
  }
  out +=
      "<table>\n<thead><tr><th>Time</th><th>Partner</th><th>Direction</th><th class=\"n\">Sent</th>"
      "<th class=\"n\">Received</th><th>Result</th><th>Peer</th><th class=\"n\">Instance</th>"
      "<th class=\"n\">Length</th></tr></thead>\n<tbody>\n";
  for (const LastCall& c : calls) {
    const DoorCallRecord* d = c.door;
    // A call known only from the log has no end word; the empty string makes result_class and
    // result_words go by the result alone.
    const std::string end = d ? d->end : "";
    // Figures that were not booked show as "-", which keeps them apart from a call that really
    // moved 0 kilobytes.
    out += "<tr class=\"last-call\"><td>" + local_time_text(c.time) + "</td><td>" +
           (c.node >= 0 ? node_text(c.node, c.network) : std::string("-")) + "</td><td>" +
           (c.calling ? "called out" : "answered") + "</td><td class=\"n\">" +
           (c.books ? k_text(c.sent_k) : std::string("-")) + "</td><td class=\"n\">" +
           (c.books ? k_text(c.received_k) : std::string("-")) + "</td><td class=\"result " +
           result_class(c.result, end) + "\">" + html_text(result_words(c.result, end, d && d->ended_by_door)) +
           "</td><td>" + (d ? html_host_text(d->peer) : std::string("")) + "</td><td class=\"n\">" +
           (d && d->instance ? std::to_string(d->instance) : std::string("")) + "</td><td class=\"n\">";
    // The door's own times are exact to the second, so they are preferred. The log gives minutes
    // with a decimal, and adding 0.5 rounds instead of cutting: 0.1 min is 6 s. If neither is
    // known the cell stays empty.
    if (d)
      out += span_text(d->ended - d->started);
    else if (c.minutes >= 0)
      out += span_text(static_cast<int64_t>(c.minutes * 60 + 0.5));
    out += "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n</section>\n";
}

void traffic_html(const StatusSnapshot& s, std::string& out) {
  out += "<section id=\"traffic\">\n<h2>Traffic of the last " + std::to_string(kTrafficDays) +
         " days</h2>\n<p class=\"meta\">Kilobytes sent and received per day, from NET.LOG";
  if (!s.net_log_read) out += " (not there: " + html_host_text(s.net_log_path) + ")";
  out += ".</p>\n";
  // The chart goes in as it comes, so traffic_svg has to return finished markup with its names
  // already escaped.
  out += traffic_svg(traffic_of(s.net_log, static_cast<time_t>(s.time)));
  out += "</section>\n";
}

void footer_html(const StatusSnapshot& s, std::string& out) {
  out += "<footer>Connections since the start: " + std::to_string(s.connections);
  // The order here is the order in the footer. An end word missing from this table is not shown on
  // the page, while door_summary_json writes every entry of s.ends.
  static const std::pair<const char*, const char*> kEnds[] = {
      {"exit", "calls"},
      {"signal", "calls ended by a signal"},
      {"busy", "told all lines are busy"},
      {"timeout", "timed out at the login"},
      {"gone", "left at the login"},
      {"crowded", "from a crowded address"},
      {"paused", "from a paused address"},
      {"stopped", "closed at the stop"},
      {"error", "the relayer could not start"},
  };
  for (auto [end, words] : kEnds) {
    auto it = s.ends.find(end);
    // The snapshot is const, so the count is looked up with find, not with an operator that would
    // insert; kinds that never happened are left out.
    if (it != s.ends.end() && it->second) out += "; " + std::to_string(it->second) + " " + words;
  }
  out += ". The page reloads itself every " + std::to_string(kPageRefresh) +
         " seconds; <a href=\"/status.json\">status.json</a> has the same data.</footer>\n";
}

}  // namespace

// Returns plain text, which the callers escape for HTML or JSON. A result other than "-" decides
// the words; only without one does the way the call ended speak for it.
std::string result_words(const std::string& result, const std::string& end, bool ended_by_door) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"ok", "completed"},
      {"bad-password", "wrong password"},
      {"unknown-node", "unknown node"},
      {"new-link-refused", "new link refused"},
      {"noise", "line noise"},
      {"no-connection", "no connection"},
      {"send-failed", "sending failed"},
      {"receive-failed", "receiving failed"},
      {"disk-full", "no room on the disk here"},
      {"partner-full", "no room at the partner"},
  };
  std::string words;
  if (result != "-") {
    // Joined results are translated one by one: "send-failed+disk-full" becomes "sending failed,
    // no room on the disk here". After the last token `at` is one past the size, which ends the
    // loop. A token without an entry in the table is shown unchanged.
    for (size_t at = 0; at <= result.size();) {
      size_t plus = result.find('+', at);
      if (plus == std::string::npos) plus = result.size();
      const std::string token = result.substr(at, plus - at);
      std::string w = token;
      for (auto [t, meaning] : kWords)
        if (token == t) w = meaning;
      words += (words.empty() ? "" : ", ") + w;
      at = plus + 1;
    }
  } else if (end == "busy") {
    words = "all lines busy";
  } else if (end == "error") {
    words = "the relayer could not start";
  } else if (end == "stopped") {
    words = "closed as the door stopped";
  } else if (end.rfind("exit:", 0) == 0) {
    // rfind with position 0 can match only at the start, so it is a prefix test. The five
    // characters of "exit:" are dropped: "exit:3" gives "exit 3".
    words = "ended without books (exit " + end.substr(5) + ")";
  } else if (end.rfind("signal:", 0) == 0) {
    // Seven characters make up "signal:", so "signal:9" gives "ended by signal 9". If the door
    // ended the call, that is said instead of the number.
    words = ended_by_door ? "ended by the door" : "ended by signal " + end.substr(7);
  } else {
    words = end.empty() ? "-" : end;
  }
  // A signal end gets no such note, as the branch above already names the door when there is no
  // result.
  if (ended_by_door && end.rfind("signal:", 0) != 0) words += " (ended by the door)";
  return words;
}

// Works in three steps: each log line becomes an entry, the door's records are attached to entries
// they match, and records left over become entries of their own. Each record is used once. The
// door pointers lead into s.records, so that vector must not change or go away while the result is
// in use.
std::vector<LastCall> last_calls(const StatusSnapshot& s, size_t most) {
  std::vector<LastCall> out;
  for (const NetLogCall& n : s.net_log) {
    LastCall c;
    c.time = static_cast<int64_t>(n.time);
    c.calling = n.calling;
    c.node = static_cast<int>(n.node);
    c.network = n.network;
    c.books = true;
    c.sent_k = n.sent_k;
    c.received_k = n.received_k;
    c.cps = n.cps;
    c.minutes = n.minutes;
    c.result = n.result;
    out.push_back(std::move(c));
  }
  // The door's record of a line: a call it answered, the line written
  // between the call's start and its end (a second either side for the
  // clocks' grain), from the node the relayer named; then a caller the
  // relayer refused before it named the node (a wrong password) takes a
  // line of its time that is left.
  std::vector<bool> taken(s.records.size(), false);
  // The pass over named records finishes for all lines before the other begins. In a single pass a
  // record without a node could take a line that a later record matches by its node.
  for (bool named : {true, false})
    for (LastCall& c : out) {
      // Lines of calls this system made are never paired, as the door only answers; lines paired
      // in the first pass keep their record.
      if (c.calling || c.door) continue;
      for (size_t i = 0; i < s.records.size() && !c.door; ++i) {
        const DoorCallRecord& r = s.records[i];
        // Both bounds are inclusive: a record that ran from 1000 to 1060 accepts line times from
        // 999 to 1062. A record without an instance number is never paired.
        if (taken[i] || r.instance == 0 || c.time < r.started - 1 || c.time > r.ended + 2) continue;
        if (named ? r.node != c.node : r.node >= 0) continue;
        // Marked at once, so neither a later line nor the last loop uses the record again. Setting
        // c.door then ends the search for this line.
        taken[i] = true;
        c.door = &r;
      }
    }
  // A record without a log line gets an entry dated by its end, with whatever books the record
  // itself holds. Rate, minutes and network are not filled in, since only the log supplies them.
  for (size_t i = 0; i < s.records.size(); ++i) {
    if (taken[i]) continue;
    const DoorCallRecord& r = s.records[i];
    LastCall c;
    c.time = r.ended;
    c.node = r.node;
    c.books = r.books;
    c.sent_k = r.sent_k;
    c.received_k = r.received_k;
    c.result = r.result;
    c.door = &r;
    out.push_back(std::move(c));
  }
  // Sorted before the cut, so the cut drops the oldest entries. The sort is stable: at equal times
  // log lines keep the file's order and stand before the records added after them.
  std::stable_sort(out.begin(), out.end(), [](const LastCall& a, const LastCall& b) { return a.time > b.time; });
  if (out.size() > most) out.resize(most);
  return out;
}

std::string status_page_html(const StatusSnapshot& s) {
  std::string out;
  // A first allocation to save regrowing; the page may become longer.
  out.reserve(32768);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The browser reloads the page because of this tag, so no script is needed. The footer names the
  // same constant.
  out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kPageRefresh) + "\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<link rel=\"icon\" href=\"data:,\">\n";  // no request for an icon
  out += "<title>relayer-door status</title>\n<style>\n";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<header>\n<h1>relayer-door";
  // The title takes the node of the first network, which exists only when the list is not empty;
  // the line below it names them all.
  if (!s.system.networks.empty()) out += " of @" + std::to_string(s.system.networks[0].node);
  out += "</h1>\n<p class=\"meta\">System " + html_host_text(s.system.folder);
  for (const NetworkStatus& n : s.system.networks)
    out += "; node @" + std::to_string(n.node) + " in " + html_text(n.name);
  out += ".</p>\n";
  out += "<p class=\"meta\">Up since " + local_time_text(s.started) + " (" + span_text(s.time - s.started) +
         "); shown at " + local_time_text(s.time) + ".";
  if (s.view.stopping) out += " <strong class=\"warn\">Stopping: the running calls get their grace time.</strong>";
  out += "</p>\n<p class=\"meta\">Answering on ";
  for (size_t i = 0; i < s.view.listening.size(); ++i) out += (i ? ", " : "") + html_host_text(s.view.listening[i]);
  if (s.view.listening.empty()) out += "the sockets systemd passed";
  out += "; " + std::to_string(s.view.connections) + " connections open, " + std::to_string(s.view.calls.size()) +
         " in calls.</p>\n</header>\n";
  instances_html(s, out);
  last_calls_html(s, out);
  partners_html(s, out);
  traffic_html(s, out);
  footer_html(s, out);
  out += "</body>\n</html>\n";
  return out;
}

namespace {

std::string jnum(int64_t v) { return std::to_string(v); }
// An unset time becomes null, so a reader of the JSON does not take 0 for a date in 1970.
std::string jtime(int64_t t) { return t > 0 ? std::to_string(t) : "null"; }
std::string jbool(bool b) { return b ? "true" : "false"; }

// The indents of the door's object, its members' and theirs.
const char kIn1[] = "\n    ", kIn2[] = "\n      ", kIn3[] = "\n        ";

// The door itself: since when, where, and its connections so far.
void door_summary_json(const StatusSnapshot& s, std::string& out) {
  const std::string in1 = kIn1;
  out += in1 + "\"started\": " + jnum(s.started) + ",";
  out += in1 + "\"page\": " + json_host_text(s.address) + ",";
  out += in1 + "\"listening\": [";
  for (size_t i = 0; i < s.view.listening.size(); ++i) out += (i ? ", " : "") + json_host_text(s.view.listening[i]);
  out += "],";
  out += in1 + "\"stopping\": " + jbool(s.view.stopping) + ",";
  out += in1 + "\"connections_open\": " + jnum(s.view.connections) + ",";
  out += in1 + "\"connections\": " + jnum(s.connections) + ",";
  out += in1 + "\"ended\": {";
  // The ends are walked without an index, so a flag tells whether a comma has to come first.
  bool first = true;
  for (const auto& [end, n] : s.ends) {
    out += (first ? "" : ", ") + json_host_text(end) + ": " + jnum(n);
    first = false;
  }
  // The comma counts on another member following. door_json calls the parts in a fixed order, and
  // only the last of them, traffic_json, ends without one.
  out += "},";
}

// Each of the door's instances: in a call of the door's, in one of another
// program's (its status file), or free.
void instances_json(const StatusSnapshot& s, std::string& out) {
  out += std::string(kIn1) + "\"instances\": [";
  // Only the door's own range is listed; the page also has rows for live calls outside it.
  for (int k = s.view.first_instance; k <= s.view.last_instance; ++k) {
    const DoorCallNow* call = door_call_of(s.view, k);
    const StatusFile* file = live_status(s.system, ext_of(k));
    // recovery_waiting is written for every state, while the page mentions it only on a free row.
    out += std::string(k == s.view.first_instance ? "" : ",") + kIn2 + "{\"instance\": " + jnum(k) + ", \"state\": \"" +
           (call   ? "call"
            : file ? "other"
                   : "free") +
           "\"" + ", \"recovery_waiting\": " + jbool(s.view.journals.count(k) > 0);
    // These members appear only for a call of the door's; for one of another program the status
    // file's name is all that is given here. The node is null until it is known.
    if (call)
      out += ", \"peer\": " + json_host_text(call->peer) + ", \"since\": " + jtime(call->started) +
             ", \"node\": " + (call->node >= 0 ? jnum(call->node) : "null") + ", \"telnet\": " + jbool(call->telnet) +
             ", \"pid\": " + jnum(call->pid);
    out += ", \"status_file\": " + (file ? json_host_text(file->name) : std::string("null")) + "}";
  }
  out += std::string(kIn1) + "],";
}

// The last calls, each with the door's record of it when it has one.
void last_calls_json(const StatusSnapshot& s, std::string& out) {
  out += std::string(kIn1) + "\"last_calls\": [";
  const std::vector<LastCall> calls = last_calls(s);
  for (size_t i = 0; i < calls.size(); ++i) {
    const LastCall& c = calls[i];
    const DoorCallRecord* d = c.door;
    // null marks a figure that is not known, so 0 keeps its meaning as a real count. The result is
    // given both as its raw word and in the words the page shows.
    out += std::string(i ? "," : "") + kIn2 + "{\"time\": " + jtime(c.time) + ", \"direction\": \"" +
           (c.calling ? "out" : "in") + "\", \"node\": " + (c.node >= 0 ? jnum(c.node) : "null") +
           ", \"network\": " + (c.network.empty() ? "null" : json_text(c.network)) +
           ", \"sent_k\": " + (c.books ? jnum(c.sent_k) : "null") +
           ", \"received_k\": " + (c.books ? jnum(c.received_k) : "null") +
           ", \"cps\": " + (c.cps >= 0 ? jnum(c.cps) : "null") + ", \"result\": " + json_host_text(c.result) +
           ", \"words\": " + json_host_text(result_words(c.result, d ? d->end : "", d && d->ended_by_door));
    // A call known only from the log has no "door" member at all, rather than a null one.
    if (d)
      out += "," + std::string(kIn3) + "\"door\": {\"peer\": " + json_host_text(d->peer) +
             ", \"instance\": " + (d->instance ? jnum(d->instance) : "null") + ", \"started\": " + jtime(d->started) +
             ", \"ended\": " + jtime(d->ended) + ", \"end\": " + json_host_text(d->end) +
             ", \"in\": " + jnum(static_cast<int64_t>(d->in)) + ", \"out\": " + jnum(static_cast<int64_t>(d->out)) +
             "}";
    out += "}";
  }
  out += std::string(kIn1) + "],";
}

// The traffic chart's figures: the days, and per partner the kilobytes of
// each day.
void traffic_json(const StatusSnapshot& s, std::string& out) {
  const std::string in2 = kIn2;
  // Computed from the same log and time as the chart in traffic_html, so both show the same days
  // and sums.
  const Traffic t = traffic_of(s.net_log, static_cast<time_t>(s.time));
  out += std::string(kIn1) + "\"traffic\": {" + in2 + "\"days\": [";
  for (int i = 0; i < kTrafficDays; ++i) out += (i ? ", " : "") + json_host_text(t.day_text[i]);
  out += "]," + in2 + "\"log_begins\": " + (t.log_begins >= 0 ? jnum(t.log_begins) : "null") + "," + in2 +
         "\"partners\": [";
  for (size_t p = 0; p < t.partners.size(); ++p) {
    const PartnerTraffic& pt = t.partners[p];
    out += std::string(p ? "," : "") + kIn3 + "{\"node\": " + jnum(pt.node) +
           ", \"network\": " + (pt.network.empty() ? "null" : json_text(pt.network)) +
           ", \"calls\": " + jnum(pt.calls) + ", \"sent_k\": [";
    // The figure at place i belongs to the day at place i of "days", so these loops must run over
    // the same range as the one that writes the days.
    for (int i = 0; i < kTrafficDays; ++i) out += (i ? ", " : "") + jnum(pt.sent_k[i]);
    out += "], \"received_k\": [";
    for (int i = 0; i < kTrafficDays; ++i) out += (i ? ", " : "") + jnum(pt.received_k[i]);
    out += "]}";
  }
  out += in2 + "]" + kIn1 + "}";
}

// The order of these calls matters for the commas: the first three parts end with one, and the
// traffic has to stay last to keep the JSON valid.
void door_json(const StatusSnapshot& s, std::string& out) {
  out += "  \"door\": {";
  door_summary_json(s, out);
  instances_json(s, out);
  last_calls_json(s, out);
  traffic_json(s, out);
  out += "\n  }";
}

}  // namespace

// The system's JSON as relayer-config show --json prints it, an object
// whose last line is its closing brace: the door's object goes in before it.
std::string status_page_json(const StatusSnapshot& s) {
  std::string out = status_json(s.system);
  // The last brace closes the outer object; the ones before it end nested objects. If there is
  // none, the text goes back without the door's part.
  const size_t close = out.rfind('}');
  if (close == std::string::npos) return out;
  out.erase(close);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // The blanks before the brace are gone, so the comma stands right behind the last member. This
  // needs status_json to have written at least one member, as a comma after an opening brace would
  // not be valid JSON.
  out += ",\n";
  door_json(s, out);
  // Puts back the closing brace that was cut off above.
  out += "\n}\n";
  return out;
}
