#include "door/status_html.h"

#include <algorithm>
#include <cstdio>

#include "door/html_text.h"

namespace {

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
    "progress{width:13em;height:.95em;vertical-align:middle;margin-right:.5em}\n"
    ".dir{display:block;white-space:nowrap}\n"
    "svg.chart{background:#fff;border:1px solid #d0d7de;max-width:100%;height:auto}\n"
    "svg text{font:11px system-ui,sans-serif;fill:#3d444d}\n"
    "svg .grid{stroke:#eaeef2}svg .axis{stroke:#8c959f}svg .log-begins{stroke:#8c959f;stroke-dasharray:4 3}\n"
    "svg .note{fill:#6e7781;font-style:italic}\n"
    "footer{margin-top:1.6em;color:#57606a;font-size:.92em}\n";

std::string node_text(int node, const std::string& network = "") {
  if (node < 0) return "not known yet";
  std::string t = "@" + std::to_string(node);
  if (!network.empty()) t += " " + html_text(network);
  return t;
}

std::string k_text(long k) { return size_text(static_cast<int64_t>(k) * 1024); }

const char* result_class(const std::string& result, const std::string& end) {
  if (result == "ok") return "ok";
  if (result == "-" && end == "busy") return "warn";
  return "bad";
}

const DoorCallNow* door_call_of(const DoorView& v, int instance) {
  for (const DoorCallNow& c : v.calls)
    if (c.instance == instance) return &c;
  return nullptr;
}

void instances_html(const StatusSnapshot& s, std::string& out) {
  out +=
      "<section id=\"instances\">\n<h2>Instances</h2>\n<table>\n<thead><tr><th class=\"n\">Instance</th>"
      "<th>State</th><th>Partner</th><th>Peer</th><th>Stage</th><th>Progress</th><th class=\"n\">Since</th>"
      "</tr></thead>\n<tbody>\n";
  for (int k = s.view.first_instance; k <= s.view.last_instance; ++k) {
    const DoorCallNow* call = door_call_of(s.view, k);
    const std::string id = std::to_string(k);
    if (!call) {
      const bool journal = s.view.journals.count(k) > 0;
      out += "<tr id=\"instance-" + id + "\" class=\"free\"><td class=\"n\">" + id + "</td><td>free" +
             (journal ? " (the next call recovers an interrupted one)" : "") +
             "</td><td></td><td></td><td></td><td></td><td></td></tr>\n";
      continue;
    }
    out += "<tr id=\"instance-" + id + "\" class=\"call\"><td class=\"n\">" + id + "</td><td>in a call" +
           (call->telnet ? " (telnet)" : "") + "</td><td class=\"partner\">" + node_text(call->node) + "</td><td>" +
           html_host_text(call->peer) + "</td><td class=\"stage\">-</td><td></td><td class=\"n\">" +
           span_text(s.time - call->started) + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n</section>\n";
}

void last_calls_html(const StatusSnapshot& s, std::string& out) {
  out += "<section id=\"calls\">\n<h2>Last calls</h2>\n";
  const std::vector<LastCall> calls = last_calls(s);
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
    const std::string end = d ? d->end : "";
    out += "<tr class=\"last-call\"><td>" + local_time_text(c.time) + "</td><td>" +
           (c.node >= 0 ? node_text(c.node, c.network) : std::string("-")) + "</td><td>" +
           (c.calling ? "called out" : "answered") + "</td><td class=\"n\">" +
           (c.books ? k_text(c.sent_k) : std::string("-")) + "</td><td class=\"n\">" +
           (c.books ? k_text(c.received_k) : std::string("-")) + "</td><td class=\"result " +
           result_class(c.result, end) + "\">" + html_text(result_words(c.result, end, d && d->ended_by_door)) +
           "</td><td>" + (d ? html_host_text(d->peer) : std::string("")) + "</td><td class=\"n\">" +
           (d && d->instance ? std::to_string(d->instance) : std::string("")) + "</td><td class=\"n\">";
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
  out += traffic_svg(traffic_of(s.net_log, static_cast<time_t>(s.time)));
  out += "</section>\n";
}

void footer_html(const StatusSnapshot& s, std::string& out) {
  out += "<footer>Connections since the start: " + std::to_string(s.connections);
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
    if (it != s.ends.end() && it->second) out += "; " + std::to_string(it->second) + " " + words;
  }
  out += ". The page reloads itself every " + std::to_string(kPageRefresh) +
         " seconds; <a href=\"/status.json\">status.json</a> has the same data.</footer>\n";
}

}  // namespace

std::string result_words(const std::string& result, const std::string& end, bool ended_by_door) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"ok", "completed"},
      {"bad-password", "wrong password"},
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
    words = "ended without books (exit " + end.substr(5) + ")";
  } else if (end.rfind("signal:", 0) == 0) {
    words = ended_by_door ? "ended by the door" : "ended by signal " + end.substr(7);
  } else {
    words = end.empty() ? "-" : end;
  }
  if (ended_by_door && end.rfind("signal:", 0) != 0) words += " (ended by the door)";
  return words;
}

std::vector<LastCall> last_calls(const StatusSnapshot& s, size_t most) {
  std::vector<LastCall> out;
  std::vector<bool> taken(s.records.size(), false);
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
    // The door's record of the same call: answered from that node, the line
    // written between its start and its end (a second either side for the
    // clocks' grain).
    if (!n.calling)
      for (size_t i = 0; i < s.records.size(); ++i) {
        const DoorCallRecord& r = s.records[i];
        if (taken[i] || !r.books || r.node != c.node || c.time < r.started - 1 || c.time > r.ended + 2) continue;
        taken[i] = true;
        c.door = &r;
        break;
      }
    out.push_back(std::move(c));
  }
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
  std::stable_sort(out.begin(), out.end(), [](const LastCall& a, const LastCall& b) { return a.time > b.time; });
  if (out.size() > most) out.resize(most);
  return out;
}

std::string status_page_html(const StatusSnapshot& s) {
  std::string out;
  out.reserve(32768);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kPageRefresh) + "\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>relayer-door status</title>\n<style>\n";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<header>\n<h1>relayer-door</h1>\n";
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
  traffic_html(s, out);
  footer_html(s, out);
  out += "</body>\n</html>\n";
  return out;
}

std::string status_page_json(const StatusSnapshot& s) { return "{}\n"; }
