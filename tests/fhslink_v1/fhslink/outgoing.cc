#include "fhslink/outgoing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "fhslink/crc32.h"

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

void resize(Outgoing& tx) {
  // Growth that outruns what has been seen: at most twice the largest frame
  // that arrived whole lately.
  uint32_t grown = std::max(kFirstFrame, 2 * tx.largest_clean);
  uint32_t size = std::min(grown, best_frame_size(outgoing_assumed_rate(tx), tx.max_frame));
  tx.frame_size = std::clamp(size, std::min(kMinFrame, tx.max_frame), tx.max_frame);
}

// The fate of one sending of `length` payload bytes.
void note_fate(Outgoing& tx, uint32_t length, bool lost) {
  double bytes = double(length) + kFrameOverhead;
  tx.known_bytes += bytes;
  if (lost) {
    tx.loss_at.push_back(tx.known_bytes);
    // Kept: the last kMemoryLosses + 1, and every one within kErrorMemory.
    while (tx.loss_at.size() > kMemoryLosses + 1 && tx.loss_at[1] <= tx.known_bytes - kErrorMemory)
      tx.loss_at.pop_front();
    tx.clean_run = 0;
    tx.gap_at_loss = 1 / outgoing_error_rate(tx);
  } else {
    tx.clean_run += bytes;
    tx.clean_total += bytes;
    tx.largest_clean = std::max(tx.largest_clean, length);
    if (!tx.loss_at.empty() && tx.clean_run >= kClearRuns * tx.gap_at_loss) {
      // So long a clean stretch is very unlikely at the measured rate: the
      // line has cleared. What was seen before no longer counts, and this is
      // a line seen for long, not a new one: the size doubles from here with
      // every frame that arrives whole.
      tx.loss_at.clear();
      tx.window_start = tx.known_bytes - tx.clean_run;
      tx.clean_total = 1e12;
      tx.largest_clean = length;
    }
  }
  resize(tx);
}

void mark_lost(Outgoing& tx, Segment& seg) {
  if (seg.lost) return;
  seg.lost = true;
  ++tx.lost_count;
  note_fate(tx, seg.length, true);
}

bool overlaps_hole(const Status& st, uint32_t start, uint32_t end) {
  for (const Hole& h : st.holes)
    if (h.start < end && start < h.end) return true;
  return false;
}

// The index of the piece that has waited longest for an answer, or -1.
long oldest_in_flight(const Outgoing& tx) {
  long oldest = -1;
  for (size_t i = 0; i < tx.segments.size(); ++i) {
    const Segment& s = tx.segments[i];
    if (!s.sacked && !s.lost && (oldest < 0 || s.sent_at < tx.segments[size_t(oldest)].sent_at)) oldest = long(i);
  }
  return oldest;
}

}  // namespace

uint32_t best_frame_size(double p, uint32_t largest) {
  largest = std::clamp(largest, kMinFrame, uint32_t(kMaxPayload));
  if (!(p > 0)) return largest;
  // The root of L^2 + hL = h / q, where (1-p)^n = e^(-qn).
  double h = kFrameOverhead, q = -std::log1p(-std::min(p, 0.5));
  double best = (std::sqrt(h * h + 4 * h / q) - h) / 2;
  return best >= largest ? largest : std::max(kMinFrame, uint32_t(best + 0.5));
}

uint32_t frame_limit_for(uint32_t line_rate) {
  double bytes = double(line_rate) * kFrameSeconds;
  if (bytes >= kMaxPayload) return uint32_t(kMaxPayload);
  return std::max(kMinFrame, uint32_t(bytes) / 64 * 64);
}

double outgoing_error_rate(const Outgoing& tx) {
  // The losses over the bytes since the start, or since the loss before the
  // last kMemoryLosses when that leaves more than kErrorMemory bytes; the
  // clean bytes after the last loss count too.
  size_t n = tx.loss_at.size();
  if (n == 0) return 0;
  double from = tx.window_start;
  if (n > kMemoryLosses) {
    from = std::min(tx.loss_at[n - kMemoryLosses - 1], std::max(from, tx.known_bytes - kErrorMemory));
    n = size_t(tx.loss_at.end() - std::upper_bound(tx.loss_at.begin(), tx.loss_at.end(), from));
  }
  return tx.known_bytes > from ? double(n) / (tx.known_bytes - from) : 0;
}

double outgoing_assumed_rate(const Outgoing& tx) {
  // Before anything is seen this gives the first frame its size.
  double start = tx.prior * double(kFirstFrame) * (kFirstFrame + kFrameOverhead) / kFrameOverhead;
  return outgoing_error_rate(tx) + tx.prior / (tx.clean_total + start);
}

bool outgoing_read(Outgoing& tx, uint32_t offset, uint32_t length, uint8_t* out) {
  if (length == 0) return true;
  if (offset < tx.cache_at || uint64_t(offset) + length > uint64_t(tx.cache_at) + tx.cache.size()) {
    if (offset < tx.cache_at && !tx.cache.empty()) {
      // A piece sent again: read just it, and keep what was read ahead.
      return pread(tx.fd, out, length, offset) == ssize_t(length);
    }
    size_t want = std::max<size_t>(length, std::min<size_t>(kReadAhead, tx.offer.size - offset));
    tx.cache.resize(want);
    ssize_t n = pread(tx.fd, tx.cache.data(), want, offset);
    if (n < ssize_t(length)) {
      tx.cache.clear();
      return false;
    }
    tx.cache.resize(size_t(n));
    tx.cache_at = offset;
  }
  std::memcpy(out, tx.cache.data() + (offset - tx.cache_at), length);
  return true;
}

bool outgoing_open(Outgoing& tx, const std::string& host_path, const std::string& name) {
  int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
    close(fd);
    return false;
  }
  uint32_t crc = 0;
  off_t total = 0;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, total);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    crc = crc32_update(crc, buf, size_t(n));
    total += n;
  }
  if (total != st.st_size) {  // changed while it was read
    close(fd);
    return false;
  }
  tx.fd = fd;
  tx.offer.kind = OFFER_FILE;
  tx.offer.size = uint32_t(total);
  tx.offer.crc = crc;
  tx.offer.name = name.substr(0, kMaxName);
  return true;
}

void outgoing_close(Outgoing& tx) {
  if (tx.fd >= 0) close(tx.fd);
  tx.fd = -1;
}

void outgoing_size_for(Outgoing& tx, uint32_t line_rate) {
  tx.line_rate = std::max<uint32_t>(line_rate, 30);
  tx.max_frame = frame_limit_for(tx.line_rate);
  tx.prior = kPriorErrors * std::clamp(tx.line_rate / 11520.0, 1.0 / 64, 1.0);
  // Start small: a noisy line then costs little before it is known, and a
  // clean one doubles to the largest frames within a few frames.
  resize(tx);
  // About ten seconds of line (at least four frames) in flight: enough for
  // the delay of a slow or distant line and for a piece lost more than once
  // (its hole holds the acknowledgement back meanwhile), while the queue on
  // our side of the line is kept short by the line loop.
  tx.window = std::clamp<uint32_t>(tx.line_rate * kWindowSeconds, 4 * tx.max_frame, kReceiveWindow / 4);
}

void outgoing_line_rate(Outgoing& tx, uint32_t line_rate) {
  uint32_t window = tx.window;
  outgoing_size_for(tx, line_rate);
  tx.window = std::max(window, tx.window);
}

void outgoing_frame_cap(Outgoing& tx, uint32_t line_rate) {
  uint32_t cap = std::clamp<uint32_t>(line_rate / 64 * 64, 2 * kMinFrame, kMaxPayload);
  if (tx.max_frame <= cap) return;
  tx.max_frame = cap;
  resize(tx);
}

void outgoing_rtt_sample(Outgoing& tx, double seconds) {
  if (seconds < 0) return;
  if (!tx.have_rtt) {
    tx.srtt = seconds;
    tx.rttvar = seconds / 2;
    tx.have_rtt = true;
  } else {
    tx.rttvar = 0.75 * tx.rttvar + 0.25 * std::fabs(tx.srtt - seconds);
    tx.srtt = 0.875 * tx.srtt + 0.125 * seconds;
  }
}

double outgoing_timeout(const Outgoing& tx) {
  // Never shorter than the time the bytes in flight take on the line, so
  // that a queue alone does not look like a loss.
  double in_flight = double(tx.next_new - tx.acked) + tx.frame_size;
  double floor = in_flight / tx.line_rate + 1.0;
  double estimate = tx.have_rtt ? tx.srtt + 4 * tx.rttvar : 3.0;
  return std::min(std::max(floor, estimate) * tx.backoff, 60.0);
}

void outgoing_ack(Outgoing& tx, uint32_t ack, double now) {
  if (ack <= tx.acked || ack > tx.next_new) return;
  double sample = -1;
  while (!tx.segments.empty()) {
    Segment& s = tx.segments.front();
    if (s.offset + s.length > ack) {
      if (s.offset < ack) {  // the partner's in-order point lies inside it
        s.length -= ack - s.offset;
        s.offset = ack;
      }
      break;
    }
    if (s.sends == 1 && !s.sacked) sample = now - s.sent_at;
    if (!s.sacked && !s.lost) note_fate(tx, s.length, false);
    if (s.lost) --tx.lost_count;
    tx.segments.pop_front();
  }
  tx.acked = ack;
  tx.backoff = 1;
  if (sample >= 0) outgoing_rtt_sample(tx, sample);
}

void outgoing_holes(Outgoing& tx, const Status& st) {
  // A full list of holes may have been cut short: then nothing is known past
  // its span end. A shorter one is complete, and nothing past it arrived.
  bool complete = st.holes.size() < kMaxHoles;
  for (Segment& s : tx.segments) {
    if (s.offset >= st.span_end && !complete) break;
    if (s.sacked) continue;
    uint32_t end = s.offset + s.length;
    bool in_hole = overlaps_hole(st, s.offset, end) || (complete && end > st.span_end);
    if (!in_hole && end <= st.span_end) {
      if (s.lost)
        --tx.lost_count;
      else
        note_fate(tx, s.length, false);
      s.sacked = true;
      s.lost = false;
    } else if (in_hole && !tsn_before(st.highest_tsn, s.tsn)) {
      mark_lost(tx, s);
    }
  }
}

bool outgoing_may_send(const Outgoing& tx) { return tx.state == TX_SENDING || (tx.state == TX_OFFERING && tx.early); }

bool outgoing_has_data(const Outgoing& tx) {
  return outgoing_may_send(tx) &&
         (tx.lost_count > 0 || (tx.next_new < tx.offer.size && tx.next_new - tx.acked < tx.window));
}

bool outgoing_pick(Outgoing& tx, uint16_t tsn, double now, uint32_t& offset, uint32_t& length) {
  if (!outgoing_has_data(tx)) return false;
  Segment* pick = nullptr;
  if (tx.lost_count > 0) {
    for (size_t i = 0; i < tx.segments.size(); ++i) {
      Segment& s = tx.segments[i];
      if (!s.lost) continue;
      if (s.length > tx.frame_size) {  // resend it in smaller pieces
        Segment rest = s;
        rest.offset += tx.frame_size;
        rest.length -= tx.frame_size;
        s.length = tx.frame_size;
        tx.segments.insert(tx.segments.begin() + long(i) + 1, rest);
        ++tx.lost_count;
      }
      pick = &tx.segments[i];
      pick->lost = false;
      --tx.lost_count;
      ++tx.resent;
      break;
    }
  }
  if (!pick) {
    Segment s;
    s.offset = tx.next_new;
    s.length = std::min(tx.frame_size, tx.offer.size - tx.next_new);
    tx.next_new += s.length;
    tx.segments.push_back(s);
    pick = &tx.segments.back();
  }
  pick->tsn = tsn;
  pick->sent_at = now;
  ++pick->sends;
  tx.last_tsn = tsn;
  offset = pick->offset;
  length = pick->length;
  return true;
}

void outgoing_timer(Outgoing& tx, double now) {
  if (tx.state != TX_SENDING) return;
  long oldest = oldest_in_flight(tx);
  if (oldest < 0) return;
  Segment& s = tx.segments[size_t(oldest)];
  if (now < s.sent_at + outgoing_timeout(tx)) return;
  mark_lost(tx, s);
  tx.backoff = std::min(tx.backoff * 2, 8.0);
}

double outgoing_deadline(const Outgoing& tx) {
  if (tx.state != TX_SENDING) return kNever;
  long oldest = oldest_in_flight(tx);
  return oldest < 0 ? kNever : tx.segments[size_t(oldest)].sent_at + outgoing_timeout(tx);
}
