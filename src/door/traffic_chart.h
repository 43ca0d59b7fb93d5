// The traffic per partner over the last days, from NET.LOG's call lines
// (net_log_calls.h), and its chart for the status page: an SVG drawn here,
// a stacked bar of kilobytes per day with a part per partner, and a
// legend. The page needs no script and no file from anywhere else for it.
// NET.LOG keeps only its last 12 KB or so; when its oldest line is younger
// than the window, the chart marks where the log begins.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "door/net_log_calls.h"

/// The days of the window.
constexpr int kTrafficDays = 30;
/// The partners drawn each in a colour of their own; the rest share one.
constexpr size_t kTrafficColours = 8;

struct PartnerTraffic {
  unsigned node = 0;
  std::string network;  // as NET.LOG names it (code page 437); empty for a system of one network
  long sent_k[kTrafficDays] = {};
  long received_k[kTrafficDays] = {};
  long calls = 0;
  long total_k() const;
};

struct Traffic {
  long first_day = 0;                    // days since 1970 (local calendar) of the window's first day
  std::string day_text[kTrafficDays];    // "01-03" for each day of the window
  std::vector<PartnerTraffic> partners;  // the most traffic first
  int log_begins = -1;    // the window's day of NET.LOG's oldest call; -1 when the log reaches further back
  bool any_call = false;  // NET.LOG holds a call at all
};

/// The traffic of the `kTrafficDays` days up to and including the day of
/// `now` (local time). Calls after `now` (a clock set back) count on the
/// last day.
Traffic traffic_of(const std::vector<NetLogCall>& calls, time_t now);

/// The chart: one <svg> element, every text from the log escaped.
std::string traffic_svg(const Traffic& t);
