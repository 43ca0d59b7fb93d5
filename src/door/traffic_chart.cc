#include "door/traffic_chart.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "door/html_text.h"

namespace {

// Days since 1970 of a date of the proleptic Gregorian calendar.
long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

long local_day(time_t t, struct tm* out = nullptr) {
  struct tm tm = {};
  localtime_r(&t, &tm);
  if (out) *out = tm;
  return days_from_civil(tm.tm_year + 1900L, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

const char* const kColours[kTrafficColours] = {"#3b6fb6", "#e08a2c", "#3c9a5f", "#c4473d",
                                               "#8562b0", "#8c6d46", "#d36fae", "#6f7d8c"};
const char kOthersColour[] = "#b9b9b9";

// A round top for the scale, in kilobytes: 1, 2 or 5 times a power of ten
// kilobytes up to a megabyte, of megabytes above.
long scale_top(long most) {
  const long unit = most > 1024 ? 1024 : 1;
  const long in_units = (most + unit - 1) / unit;
  long step = 1;
  for (;;) {
    for (long f : {1L, 2L, 5L})
      if (f * step >= in_units) return f * step * unit;
    step *= 10;
  }
}

std::string label_of(const PartnerTraffic& p) {
  std::string label = "@" + std::to_string(p.node);
  if (!p.network.empty()) label += " " + p.network;
  return label;
}

}  // namespace

long PartnerTraffic::total_k() const {
  long t = 0;
  for (int i = 0; i < kTrafficDays; ++i) t += sent_k[i] + received_k[i];
  return t;
}

Traffic traffic_of(const std::vector<NetLogCall>& calls, time_t now) {
  Traffic t;
  const long today = local_day(now);
  t.first_day = today - (kTrafficDays - 1);
  for (int i = 0; i < kTrafficDays; ++i) {
    // The date of each day from noon of it, so that no change of the clock
    // for the summer moves it.
    struct tm tm = {};
    localtime_r(&now, &tm);
    tm.tm_mday -= kTrafficDays - 1 - i;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const time_t noon = mktime(&tm);
    struct tm day = {};
    localtime_r(&noon, &day);
    char b[8];
    snprintf(b, sizeof b, "%02d-%02d", (day.tm_mon + 1) % 100, day.tm_mday % 100);
    t.day_text[i] = b;
  }
  std::map<std::pair<unsigned, std::string>, PartnerTraffic> by_partner;
  long oldest = today + 1;
  for (const NetLogCall& c : calls) {
    t.any_call = true;
    const long day = std::min(local_day(c.time), today);
    oldest = std::min(oldest, day);
    if (day < t.first_day) continue;
    PartnerTraffic& p = by_partner[{c.node, c.network}];
    p.node = c.node;
    p.network = c.network;
    p.sent_k[day - t.first_day] += c.sent_k;
    p.received_k[day - t.first_day] += c.received_k;
    ++p.calls;
  }
  // NET.LOG keeps its newest lines only: its oldest one may lie inside the
  // window, and the days before it are not known.
  if (t.any_call && oldest > t.first_day) t.log_begins = static_cast<int>(oldest - t.first_day);
  for (auto& [key, p] : by_partner) t.partners.push_back(p);
  std::stable_sort(t.partners.begin(), t.partners.end(),
                   [](const PartnerTraffic& a, const PartnerTraffic& b) { return a.total_k() > b.total_k(); });
  return t;
}

namespace {

// The plot's frame, in the SVG's own units, and what the partners make of
// it: how many moved anything in the window, how many have a colour of
// their own (the rest are "other partners"), the legend's items, the
// picture's height and the scale's top in kilobytes.
struct Chart {
  static constexpr int width = 760, left = 64, right = 744, top = 16, bottom = 196;
  static constexpr double slot = static_cast<double>(right - left) / kTrafficDays;
  size_t moved = 0;
  size_t shown = 0;
  bool others = false;
  size_t legend_items = 0;
  int height = 0;
  long top_k = 1;
};

Chart chart_of(const Traffic& t) {
  Chart c;
  // Partners that moved nothing in the window have no part to show.
  while (c.moved < t.partners.size() && t.partners[c.moved].total_k() > 0) ++c.moved;
  c.shown = std::min(c.moved, kTrafficColours - 1);
  c.others = c.moved > c.shown;
  c.legend_items = c.shown + (c.others ? 1 : 0);
  const int legend_rows = static_cast<int>((c.legend_items + 2) / 3);
  c.height = Chart::bottom + 34 + 20 * std::max(legend_rows, 1);
  long most = 0;
  for (int i = 0; i < kTrafficDays; ++i) {
    long day = 0;
    for (const PartnerTraffic& p : t.partners) day += p.sent_k[i] + p.received_k[i];
    most = std::max(most, day);
  }
  c.top_k = scale_top(std::max(most, 1L));
  return c;
}

// The svg element with its title, and the scale: four lines with their
// figures.
void add_head_and_scale(std::string& svg, const Chart& c) {
  char b[512];
  snprintf(b, sizeof b,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"traffic-chart\" class=\"chart\" viewBox=\"0 0 %d %d\" "
           "width=\"%d\" height=\"%d\" role=\"img\" aria-labelledby=\"traffic-title\">\n"
           "<title id=\"traffic-title\">Kilobytes moved per day and partner, the last %d days</title>\n",
           Chart::width, c.height, Chart::width, c.height, kTrafficDays);
  svg += b;
  for (int k = 0; k <= 4; ++k) {
    const double y = Chart::bottom - (Chart::bottom - Chart::top) * k / 4.0;
    snprintf(b, sizeof b,
             "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" class=\"grid\"/>"
             "<text x=\"%d\" y=\"%.1f\" class=\"scale\" text-anchor=\"end\">%s</text>\n",
             Chart::left, y, Chart::right, y, Chart::left - 6, y + 4,
             size_text(static_cast<int64_t>(c.top_k) * 1024 * k / 4).c_str());
    svg += b;
  }
}

// One partner's part of day `i`'s bar, stacked on the parts below `y` (which
// it moves up); a title, so that a pointer on it shows the figures without a
// script. Nothing when nothing moved.
void add_bar_part(std::string& svg, const Chart& c, const Traffic& t, int i, double& y, long sent, long received,
                  const char* colour, const std::string& who) {
  const long k = sent + received;
  if (k <= 0) return;
  const double h = std::max(1.0, (Chart::bottom - Chart::top) * static_cast<double>(k) / static_cast<double>(c.top_k));
  y -= h;
  char b[512];
  snprintf(b, sizeof b,
           "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" class=\"bar\">"
           "<title>",
           Chart::left + Chart::slot * i + Chart::slot * 0.15, y, Chart::slot * 0.7, h, colour);
  svg += b;
  svg += who + " " + t.day_text[i] + ": " + k_text(sent) + " sent, " + k_text(received) + " received</title></rect>\n";
}

// Day `i`'s bar: a part per partner, the others on top; every fifth day
// (and the last) named under it.
void add_day(std::string& svg, const Chart& c, const Traffic& t, int i) {
  double y = Chart::bottom;
  long other_sent = 0, other_received = 0;
  for (size_t p = 0; p < c.moved; ++p) {
    const PartnerTraffic& partner = t.partners[p];
    if (p < c.shown) {
      add_bar_part(svg, c, t, i, y, partner.sent_k[i], partner.received_k[i], kColours[p],
                   html_text(label_of(partner)));
    } else {
      other_sent += partner.sent_k[i];
      other_received += partner.received_k[i];
    }
  }
  if (c.others) add_bar_part(svg, c, t, i, y, other_sent, other_received, kOthersColour, "other partners");
  if (i % 5 == 4 || i == kTrafficDays - 1) {
    char b[512];
    snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%d\" class=\"day\" text-anchor=\"middle\">%s</text>\n",
             Chart::left + Chart::slot * (i + 0.5), Chart::bottom + 16, html_text(t.day_text[i]).c_str());
    svg += b;
  }
}

// The axis, and a note when there is no call at all or NET.LOG begins
// inside the window.
void add_axis_and_note(std::string& svg, const Traffic& t) {
  char b[512];
  snprintf(b, sizeof b, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" class=\"axis\"/>\n", Chart::left, Chart::bottom,
           Chart::right, Chart::bottom);
  svg += b;
  if (!t.any_call) {
    snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\" class=\"note\" text-anchor=\"middle\">no call in NET.LOG</text>\n",
             (Chart::left + Chart::right) / 2, (Chart::top + Chart::bottom) / 2);
    svg += b;
  } else if (t.log_begins > 0) {
    const double x = Chart::left + Chart::slot * t.log_begins;
    const bool late = t.log_begins > kTrafficDays / 2;
    snprintf(b, sizeof b,
             "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" class=\"log-begins\"/>"
             "<text x=\"%.1f\" y=\"%d\" class=\"note\" text-anchor=\"%s\">NET.LOG begins here</text>\n",
             x, Chart::top, x, Chart::bottom, x + (late ? -4 : 4), Chart::top + 12, late ? "end" : "start");
    svg += b;
  }
}

// The legend: three to a row, each partner with its total, the others
// together.
void add_legend(std::string& svg, const Chart& c, const Traffic& t) {
  for (size_t k = 0; k < c.legend_items; ++k) {
    const int x = Chart::left + static_cast<int>(k % 3) * 230, y = Chart::bottom + 34 + 20 * static_cast<int>(k / 3);
    const bool other = k == c.shown;
    long total = 0;
    std::string label;
    if (!other) {
      total = t.partners[k].total_k();
      label = html_text(label_of(t.partners[k]));
    } else {
      for (size_t p = c.shown; p < c.moved; ++p) total += t.partners[p].total_k();
      label = std::to_string(c.moved - c.shown) + " other partners";
    }
    char b[512];
    snprintf(b, sizeof b,
             "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/>"
             "<text x=\"%d\" y=\"%d\" class=\"legend\">",
             x, y - 10, other ? kOthersColour : kColours[k], x + 18, y);
    svg += b;
    svg += label + ": " + k_text(total) + "</text>\n";
  }
}

}  // namespace

std::string traffic_svg(const Traffic& t) {
  const Chart c = chart_of(t);
  std::string svg;
  add_head_and_scale(svg, c);
  for (int i = 0; i < kTrafficDays; ++i) add_day(svg, c, t, i);
  add_axis_and_note(svg, t);
  add_legend(svg, c, t);
  svg += "</svg>\n";
  return svg;
}
