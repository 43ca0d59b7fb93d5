// The door's status page in pieces: NET.LOG's call lines, the traffic and
// its chart, the last calls merged from NET.LOG and the door's records, the
// results in words, the escaping of every text from a file, the loopback
// rule and the page's options.
#include "door/status_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "door/door_options.h"
#include "door/html_text.h"
#include "door/net_log_calls.h"
#include "door/status_html.h"
#include "door/traffic_chart.h"

namespace {

// Builds a time_t from a date in the machine's own zone, with the month counted from 1. The chart
// splits days by localtime_r, so expectations built here hold in any zone the tests run in.
time_t local(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1 mktime itself decides whether summer time applies on that date; 0 would shift summer
  // dates by an hour in zones that have it.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Moves on one character after each hit, so overlapping matches count too.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each row gives a line and the fields it must yield. Rows with `call` false are lines to refuse:
// cut off after the node, month 13, a direction other than Fr or To, an empty line, or a character
// before the date.
TEST(NetLogCalls, TableOfLines) {
  struct Case {
    const char* line;
    bool call;
    bool calling;
    unsigned node;
    long sent, received;
    // Two failures in one line are joined with a plus sign, as in the row with both >FULL< marks.
    const char* result;
    // -1 stands for a line without a cps figure, which keeps it apart from a measured 0; `minutes`
    // uses -1 the same way.
    long cps;
    double minutes;
    const char* network;
  } cases[] = {
      {"12/31/26 01:12:42 Fr     1, S:   2k, R:   3k, 1200 cps      0.1 min\r", true, false, 1, 2, 3, "ok", 1200, 0.1,
       ""},
      {"12/31/26 01:12:42 To   123, S:  40k, R:   3k, 1200 cps      2.5 min  QUORnet", true, true, 123, 40, 3, "ok",
       1200, 2.5, "QUORnet"},
      {"01/02/27 23:59:59 To     7, NO NET ,                        0.2 min  other net", true, true, 7, 0, 0,
       "no-connection", -1, 0.2, "other net"},
      {"12/31/26 01:12:42 Fr 65535, BAD PW ,                    1.5 min  <script>", true, false, 65535, 0, 0,
       "bad-password", -1, 1.5, "<script>"},
      {"12/31/26 01:12:42 Fr     1, >FULL< , >FULL<             1.5 min", true, false, 1, 0, 0,
       "partner-full+disk-full", -1, 1.5, ""},
      {"12/31/26 01:12:42 Fr     1, Tried S, R:   9k,   30 cps", true, false, 1, 0, 9, "send-failed", 30, -1, ""},
      {"12/31/26 01:12:42 Fr     1", false, false, 0, 0, 0, "", 0, 0, ""},
      {"13/31/26 01:12:42 Fr     1, S:   2k, R:   3k", false, false, 0, 0, 0, "", 0, 0, ""},
      {"12/31/26 01:12:42 Up     1, S:   2k, R:   3k", false, false, 0, 0, 0, "", 0, 0, ""},
      {"", false, false, 0, 0, 0, "", 0, 0, ""},
      {"=12/31/26 01:12:42 Fr     1, S:   2k, R:   3k", false, false, 0, 0, 0, "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    NetLogCall got;
    ASSERT_EQ(net_log_call(c.line, got), c.call) << c.line;
    // The fields of a refused line are not checked, so its zeros in the table are only fillers.
    if (!c.call) continue;
    EXPECT_EQ(got.calling, c.calling) << c.line;
    EXPECT_EQ(got.node, c.node) << c.line;
    EXPECT_EQ(got.sent_k, c.sent) << c.line;
    EXPECT_EQ(got.received_k, c.received) << c.line;
    EXPECT_EQ(got.result, c.result) << c.line;
    EXPECT_EQ(got.cps, c.cps) << c.line;
    EXPECT_DOUBLE_EQ(got.minutes, c.minutes) << c.line;
    EXPECT_EQ(got.network, c.network) << c.line;
  }
  NetLogCall first;
  ASSERT_TRUE(net_log_call(cases[0].line, first));
  // The table has no column for the time, so it is checked here once: 12/31/26 reads as month, day
  // and a two-digit year in 2026.
  EXPECT_EQ(first.time, local(2026, 12, 31, 1, 12, 42));
  // Mixes the line ends on purpose: CR LF after the first call and the noise, the CR inside
  // cases[0] plus a bare LF, and no end at all after the last line. The calls must come back in
  // the order of the text, with the noise skipped.
  const std::string log = std::string(cases[1].line) + "\r\nnoise\r\n" + cases[0].line + "\n" + cases[2].line;
  const std::vector<NetLogCall> calls = net_log_calls(log);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].node, 123u);
  EXPECT_EQ(calls[1].node, 1u);
  EXPECT_EQ(calls[2].node, 7u);
  // The second argument caps how many calls are returned.
  EXPECT_EQ(net_log_calls(log, 2).size(), 2u);
}

// Makes a call with the result "ok". Fields not set here, such as `calling`, keep NetLogCall's
// defaults; a test that needs another value sets it afterwards.
NetLogCall call_at(time_t t, unsigned node, long sent, long received, const std::string& network = "") {
  NetLogCall c;
  c.time = t;
  c.node = node;
  c.sent_k = sent;
  c.received_k = received;
  c.result = "ok";
  c.network = network;
  return c;
}

TEST(TrafficChart, DaysPartnersAndWhereTheLogBegins) {
  const time_t now = local(2027, 1, 3, 10, 0, 0);
  // The second and third calls lie about a minute's breadth or less around midnight and must still
  // land in different days, because days go by the local date and not by spans of 24 hours.
  const std::vector<NetLogCall> calls = {
      call_at(local(2027, 1, 3, 9, 0, 0), 1, 10, 20),
      call_at(local(2027, 1, 3, 0, 0, 1), 1, 5, 0),
      call_at(local(2027, 1, 2, 23, 59, 59), 2, 100, 100, "<b>net"),
      call_at(local(2026, 12, 5, 12, 0, 0), 1, 1, 1),      // the window's first day
      call_at(local(2026, 12, 4, 12, 0, 0), 3, 999, 999),  // the day before it
  };
  Traffic t = traffic_of(calls, now);
  EXPECT_EQ(t.day_text[kTrafficDays - 1], "01-03");
  // The window ends with today, 3 January: 27 days from 5 to 31 December and 3 in January make its
  // 30 days.
  EXPECT_EQ(t.day_text[0], "12-05");
  ASSERT_EQ(t.partners.size(), 2u);   // the call before the window counts for nobody
  // @2 moved 100 + 100 = 200 KB in one call, @1 only 15 + 20 + 2 = 37 KB in three, so the order
  // follows kilobytes and not the number of calls.
  EXPECT_EQ(t.partners[0].node, 2u);  // the most traffic first
  EXPECT_EQ(t.partners[0].sent_k[kTrafficDays - 2], 100);
  EXPECT_EQ(t.partners[1].node, 1u);
  // Two calls on the same day add up: 10 + 5.
  EXPECT_EQ(t.partners[1].sent_k[kTrafficDays - 1], 15);
  EXPECT_EQ(t.partners[1].received_k[kTrafficDays - 1], 20);
  EXPECT_EQ(t.partners[1].sent_k[0], 1);
  EXPECT_EQ(t.partners[1].calls, 3);
  // The call of @3 makes no partner, yet traffic_of takes its day into `oldest` before skipping
  // it; without that the log would seem to begin on 5 December or later.
  EXPECT_EQ(t.log_begins, -1);  // the log reaches back beyond the window
  std::string svg = traffic_svg(t);
  // rfind from position 0 can match only at the very start, so this tests what the text begins
  // with.
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_EQ(count_of(svg, "class=\"bar\""), 3u);  // two days of @1, one of @2
  EXPECT_NE(svg.find("@2 &lt;b&gt;net 01-02: 100 KB sent, 100 KB received"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_EQ(svg.find("NET.LOG begins"), std::string::npos);

  // A log that begins inside the window is marked; none at all is said.
  t = traffic_of({calls[0], calls[2]}, now);
  // The older of the two calls is from 2 January, one day before the window's last slot.
  EXPECT_EQ(t.log_begins, kTrafficDays - 2);
  EXPECT_NE(traffic_svg(t).find("NET.LOG begins here"), std::string::npos);
  t = traffic_of({}, now);
  EXPECT_TRUE(t.partners.empty());
  EXPECT_NE(traffic_svg(t).find("no call in NET.LOG"), std::string::npos);

  // More partners than colours: the rest share one part and one legend line.
  std::vector<NetLogCall> many;
  // Every partner gets a different total above zero, since one that moved nothing would have no
  // bar. All calls are a minute before `now`, so they share one day and one stacked bar.
  for (unsigned n = 1; n <= kTrafficColours + 3; ++n) many.push_back(call_at(now - 60, n, n, 0));
  svg = traffic_svg(traffic_of(many, now));
  // One colour fewer than kTrafficColours goes to single partners and one part to the rest. Of
  // kTrafficColours + 3 partners that leaves (kTrafficColours + 3) - (kTrafficColours - 1) = 4
  // others.
  EXPECT_EQ(count_of(svg, "class=\"bar\""), kTrafficColours);
  EXPECT_NE(svg.find("4 other partners"), std::string::npos) << svg;
}

TEST(HtmlText, EscapesWhatMarkupMeansAndTurnsTheCodePage) {
  EXPECT_EQ(html_text("<script>alert('x')</script> & \"y\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;y&quot;");
  EXPECT_EQ(html_text("caf\x82 \x01"), "caf\xC3\xA9 \xEF\xBF\xBD");  // code page 437's e acute; a control byte
  // Text from the host is taken as UTF-8: a valid sequence stays as it is, and a byte that cannot
  // belong to one becomes the replacement character.
  EXPECT_EQ(html_host_text("/srv/b\xC3\xA9<\xFF"), "/srv/b\xC3\xA9&lt;\xEF\xBF\xBD");
  EXPECT_EQ(size_text(96), "96 B");
  // Units step by 1024, and a decimal shows only where there is a fraction: 1536 / 1024 = 1.5, but
  // 812 * 1024 gives a plain 812.
  EXPECT_EQ(size_text(1536), "1.5 KB");
  EXPECT_EQ(size_text(812 * 1024), "812 KB");
  EXPECT_EQ(size_text(3 * 1024 * 1024 / 2), "1.5 MB");
  EXPECT_EQ(span_text(12), "12 s");
  // 245 = 4 * 60 + 5, with the seconds padded to two digits.
  EXPECT_EQ(span_text(245), "4 min 05 s");
  EXPECT_EQ(span_text(3 * 3600 + 12 * 60), "3 h 12 min");
}

// The result from the books speaks first, and the way the process ended is put into words only
// when the result is "-". A completed call that the door ended names both.
TEST(ResultWords, TableOfResultsAndEnds) {
  struct Case {
    const char* result;
    const char* end;
    bool by_door;
    const char* words;
  } cases[] = {
      {"ok", "exit:0", false, "completed"},
      {"bad-password", "exit:0", false, "wrong password"},
      {"unknown-node", "exit:0", false, "unknown node"},
      {"new-link-refused", "exit:0", false, "new link refused"},
      {"send-failed+receive-failed", "exit:0", false, "sending failed, receiving failed"},
      {"partner-full+disk-full", "", false, "no room at the partner, no room on the disk here"},
      {"noise", "", false, "line noise"},
      {"no-connection", "", false, "no connection"},
      {"-", "busy", false, "all lines busy"},
      {"-", "error", false, "the relayer could not start"},
      {"-", "exit:3", false, "ended without books (exit 3)"},
      {"-", "signal:15", true, "ended by the door"},
      {"-", "signal:9", false, "ended by signal 9"},
      {"receive-failed", "signal:15", true, "receiving failed"},
      {"ok", "exit:0", true, "completed (ended by the door)"},
  };
  for (const Case& c : cases) EXPECT_EQ(result_words(c.result, c.end, c.by_door), c.words) << c.result << c.end;
}

// Without books the result is "-", as nothing reported one. A `node` of -1 is used below for
// callers that the record cannot name.
DoorCallRecord record(int64_t started, int64_t ended, int node, const std::string& end, bool books) {
  DoorCallRecord r;
  r.started = started;
  r.ended = ended;
  r.peer = "127.0.0.1:4000";
  r.instance = 2;
  r.node = node;
  r.end = end;
  r.books = books;
  r.result = books ? "ok" : "-";
  r.identified = true;
  return r;
}

// NET.LOG's lines take the door's record of the same call (answered from
// that node, written within it; a caller refused before the relayer named
// it takes a line of its time that is left); a record without a line
// stands on its own.
TEST(LastCalls, NetLogLinesMatchedWithTheDoorsRecords) {
  const time_t t = local(2027, 1, 3, 10, 0, 0);
  StatusSnapshot s;
  // Newest first. The times are chosen against the spans below: t - 200, for example, lies within
  // t - 215 to t - 199, the span of the last record, which has the same node 5.
  s.net_log = {call_at(t, 5, 1, 2), call_at(t - 58, 6, 0, 0), call_at(t - 100, 4, 3, 4), call_at(t - 200, 5, 7, 8)};
  s.net_log[1].result = "bad-password";
  s.net_log[2].calling = true;  // our own call out: no record of the door's
  s.records = {record(t - 30, t + 1, 5, "exit:0", true), record(t - 50, t - 40, -1, "busy", false),
               record(t - 61, t - 57, -1, "exit:0", false), record(t - 110, t - 95, 4, "exit:0", true),
               record(t - 215, t - 199, 5, "exit:0", true)};
  s.records[1].instance = 0;
  s.records[2].result = "bad-password";
  const std::vector<LastCall> calls = last_calls(s);
  // Four lines and five records, of which three pairs are the same call: 4 + 5 - 3 = 6.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].node, 5);
  // `door` points into the snapshot's own vector, so the snapshot must outlive the list and its
  // records must not be moved meanwhile.
  EXPECT_EQ(calls[0].door, &s.records[0]);
  EXPECT_EQ(calls[1].door, &s.records[1]);  // the busy line, at its end
  EXPECT_FALSE(calls[1].books);
  EXPECT_EQ(calls[2].node, 6);  // the refused caller, named by NET.LOG
  EXPECT_EQ(calls[2].door, &s.records[2]);
  // The record itself was made without books; the matched NET.LOG line is what makes this true.
  EXPECT_TRUE(calls[2].books);
  // The door's answer from @4 is not NET.LOG's call out to @4: each stands
  // on its own, in the order of their times.
  EXPECT_EQ(calls[3].door, &s.records[3]);
  EXPECT_EQ(calls[3].time, t - 95);
  EXPECT_EQ(calls[4].node, 4);
  EXPECT_TRUE(calls[4].calling);
  EXPECT_EQ(calls[4].door, nullptr);
  EXPECT_EQ(calls[5].node, 5);
  EXPECT_EQ(calls[5].door, &s.records[4]);
  EXPECT_EQ(last_calls(s, 2).size(), 2u);
}

TEST(StatusPageHtml, EveryTextFromAFileIsEscapedAndNoScriptIsThere) {
  StatusSnapshot s;
  s.time = static_cast<int64_t>(time(nullptr));
  s.started = s.time - 100;
  s.view.first_instance = 1;
  s.view.last_instance = 3;
  // Of the instances 1 to 3, number 2 has a call, 3 has only a journal and 1 has neither, so the
  // rows checked below differ in state.
  s.view.calls = {{2, "127.0.0.1:5555", s.time - 20, 7, false, 1234}};
  s.view.journals = {3};
  s.view.listening = {"127.0.0.1:2323"};
  s.net_log = {call_at(s.time - 5, 7, 10, 20, "<script>x")};
  s.net_log_read = true;
  const std::string page = status_page_html(s);
  // Searched without the closing bracket, so that a script tag with attributes would be found as
  // well.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("@7 &lt;script&gt;x"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"instance-2\" class=\"call\">"), std::string::npos);
  EXPECT_NE(page.find("<tr id=\"instance-1\" class=\"free\">"), std::string::npos);
  EXPECT_NE(page.find("recovers an interrupted one"), std::string::npos);
  EXPECT_NE(page.find("<svg "), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);  // nothing loaded from anywhere
}

TEST(StatusPageAddress, LoopbackOrNot) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.3.4.5", true},        {"::1", true}, {"::ffff:127.0.0.1", true},
      {"localhost", true}, {"0.0.0.0", false},         {"::", false}, {"*", false},
      {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"", false},   {"no.such.host.invalid", false},
  };
  for (auto [host, loopback] : cases) EXPECT_EQ(loopback_host(host), loopback) << host;
}

TEST(StatusPageOptions, TableOfCommandLines) {
  struct Case {
    std::vector<const char*> args;
    // An empty text means that the command line must be accepted.
    const char* error;
  } cases[] = {
      {{"--status", "127.0.0.1:8023"}, ""},
      {{"--status", "[::1]:0", "--status-public"}, ""},
      {{"--status", "8023"}, "--status 8023: not HOST:PORT"},
      {{"--status"}, "--status: needs a value"},
      {{"--status-public"}, "--status-public: needs --status HOST:PORT"},
  };
  for (const Case& c : cases) {
    // The vector has no null pointer at its end, unlike the argv of main, so the parser must go by
    // the count alone.
    std::vector<char*> argv = {const_cast<char*>("relayer-door"), const_cast<char*>("--listen"),
                               const_cast<char*>("127.0.0.1:0"), const_cast<char*>("--system"),
                               const_cast<char*>("/s")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    DoorOptions o;
    std::string error;
    EXPECT_EQ(parse_door_options(static_cast<int>(argv.size()), argv.data(), o, error), !*c.error) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
  // The address is well formed here, so the refusal can come only from the pairing with --inetd.
  std::vector<char*> inetd = {const_cast<char*>("relayer-door"), const_cast<char*>("--inetd"),
                              const_cast<char*>("--system"),     const_cast<char*>("/s"),
                              const_cast<char*>("--status"),     const_cast<char*>("127.0.0.1:1")};
  DoorOptions o;
  std::string error;
  EXPECT_FALSE(parse_door_options(static_cast<int>(inetd.size()), inetd.data(), o, error));
  EXPECT_EQ(error, "--status: not with --inetd, whose door ends after its one call");
}

}  // namespace
