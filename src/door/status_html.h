// What the door's status page shows, gathered once a second (status_page.h),
// and the page and the JSON made of it: the system's files as
// collect_system_status reads them (call/system_status.h), NET.LOG's calls
// and the door's own records. The page: the instances (free, or
// in a call with its partner, peer, stage and progress), the last calls
// with their results in words, the partners with what waits for them and
// their books, and the traffic of the last 30 days as a chart drawn here.
// No script, no file from elsewhere; it reloads itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "call/system_status.h"
#include "door/net_log_calls.h"
#include "door/status_page.h"
#include "door/traffic_chart.h"

struct StatusSnapshot {
  int64_t time = 0;     // seconds since 1970, when it was gathered
  int64_t started = 0;  // when the door started
  std::string address;  // the page's own HOST:PORT
  DoorView view;
  std::vector<DoorCallRecord> records;  // the newest first
  std::map<std::string, long> ends;     // the door's connections by their end
  long connections = 0;                 // since the start
  std::string net_log_path;
  bool net_log_read = false;
  std::vector<NetLogCall> net_log;  // the newest first
  SystemStatus system;              // the system's files, as relayer-config show --json reads them
};

/// A line of the page's "last calls": a NET.LOG line, with the door's record
/// of it when the door answered it; or a record of the door that NET.LOG has
/// no line of (a busy line, a caller refused before its books).
struct LastCall {
  int64_t time = 0;
  bool calling = false;
  int node = -1;
  std::string network;
  bool books = false;  // the kilobytes, rate and minutes are NET.LOG's
  long sent_k = 0, received_k = 0;
  long cps = -1;
  double minutes = -1;
  std::string result = "-";
  const DoorCallRecord* door = nullptr;
};

/// The page shows this many of the last calls.
constexpr size_t kPageLastCalls = 20;

/// NET.LOG's calls and the door's records, matched and merged, the newest
/// first, at most `most`.
std::vector<LastCall> last_calls(const StatusSnapshot& s, size_t most = kPageLastCalls);

/// The result of a call in words: "completed", "wrong password", ...; for a
/// record of the door without books, what its end says ("all lines busy").
std::string result_words(const std::string& result, const std::string& end = "", bool ended_by_door = false);

/// The page.
std::string status_page_html(const StatusSnapshot& s);
/// The JSON text: status_json of the system, with a "door" object added
/// (the instances, the last calls, the traffic and the door's counts).
std::string status_page_json(const StatusSnapshot& s);
