#include "fhslink/session.h"

#include <unistd.h>

#include <algorithm>

#include "fhslink/dsz_log.h"
#include "fhslink/names.h"

namespace {

void say(const std::string& text) {
  std::string line = "fhslink: " + text + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

bool settled(uint8_t rx_state) { return rx_state == RX_DONE || rx_state == RX_FAILED; }
bool tx_settled(const Session& s) { return s.tx.state == TX_DONE || s.tx.state == TX_FAILED; }

uint32_t rate(uint32_t bytes, double started, double now) {
  double seconds = now - started;
  return seconds > 0.001 ? uint32_t(bytes / seconds) : bytes;
}

void log_file(const Session& s, char code, uint32_t bytes, uint32_t errors, uint32_t block, double started, double now,
              const std::string& path) {
  LogEntry e;
  e.code = code;
  e.bytes = bytes;
  e.cps = rate(bytes, started, now);
  e.bps = s.cfg.line_bps ? s.cfg.line_bps : e.cps * 10;
  e.errors = errors;
  e.block_size = block;
  e.path = path;
  if (!log_append(s.cfg.log_path, e)) say("cannot write the log " + s.cfg.log_path);
}

void tx_finish(Session& s, bool ok, double now, const std::string& why) {
  Outgoing& tx = s.tx;
  if (tx_settled(s)) return;
  tx.state = ok ? TX_DONE : TX_FAILED;
  outgoing_close(tx);
  if (tx.offer.kind == OFFER_FILE) {
    uint32_t bytes = ok ? tx.offer.size : tx.acked;
    log_file(s, ok ? LOG_SENT : LOG_FAILED, bytes, tx.resent, tx.max_frame, s.tx_started, now, s.cfg.send_path);
    if (ok)
      say("sent " + s.cfg.send_path + ": " + std::to_string(bytes) + " bytes, " +
          std::to_string(rate(bytes, s.tx_started, now)) + " cps");
    else
      say(s.cfg.send_path + " not sent: " + why);
  }
}

// Logs the received file's outcome once it has one.
void rx_settle(Session& s, double now) {
  Incoming& rx = s.rx;
  if (s.rx_reported || !settled(rx.state) || rx.offer.kind != OFFER_FILE) return;
  s.rx_reported = true;
  uint32_t errors = uint32_t(s.reader.bad_frames);
  if (rx.state == RX_DONE) {
    log_file(s, LOG_RECEIVED, rx.offer.size, errors, s.largest_received, s.rx_started, now, rx.final_shown);
    say("received " + rx.final_shown + ": " + std::to_string(rx.offer.size) + " bytes, " +
        std::to_string(rate(rx.offer.size, s.rx_started, now)) + " cps");
  } else {
    std::string shown =
        rx.final_shown.empty() ? path_in(rx.dir_shown, received_base_name(rx.offer.name)) : rx.final_shown;
    log_file(s, LOG_FAILED, rx.cum, errors, s.largest_received, s.rx_started, now, shown);
    say('"' + printable(rx.offer.name) + "\" not received: " + rx.failure);
  }
}

// What the partner's STATUS says of its receive of our file.
void partner_rx_state(Session& s, uint8_t state, double now) {
  Outgoing& tx = s.tx;
  if (tx.state == TX_OFFERING && state != RX_WAITING) {
    if (s.offer_sends == 1) outgoing_rtt_sample(tx, now - s.offer_sent_at);
    tx.state = TX_SENDING;
  }
  if (tx.state != TX_SENDING) return;
  if (state == RX_DONE) tx_finish(s, true, now, "");
  if (state == RX_FAILED) tx_finish(s, false, now, "the partner could not take it");
}

// A frame leaves the line a while after it was made (a large one at a low
// speed takes seconds), and all that time the partner hears from us.
double keepalive_after(const Session& s) { return kKeepaliveSeconds + double(s.tx.max_frame) / s.tx.line_rate; }

bool sending_new(const Session& s) { return outgoing_may_send(s.tx) && s.tx.next_new < s.tx.offer.size; }

// A loss in the partner's frames is reported at once while this side has
// nothing of its own to send. While it has, and the partner keeps enough in
// flight to wait (STATUS_WIDE), the report waits a little, so that one
// STATUS covers the losses of that time: every report lists all the holes,
// and on a noisy line one per loss would take a good share of this
// direction from our own data. An older partner is answered at once, as it
// always was.
void want_report(Session& s, double now) {
  // Lost reports of a partner that sends us nothing need no answer: the
  // next one says it all again.
  if (s.rx.state != RX_WAITING && s.rx.state != RX_RECEIVING) return;
  if (!sending_new(s) || !s.partner_wide) {
    s.status_due = true;
  } else if (!s.report_due) {
    s.report_due = true;
    s.report_due_at = now + kReportDelay;
  }
}

void note_tsn(Session& s, uint16_t tsn, double now) {
  if (!s.heard) {
    s.heard = true;
    s.peer_tsn = tsn;
    return;
  }
  // The line keeps order, so a skip means the frames between were lost.
  if (tsn_before(s.peer_tsn, tsn)) {
    if (uint16_t(tsn - s.peer_tsn) > 1) want_report(s, now);
    s.peer_tsn = tsn;
  }
}

// A damaged frame with a sound header: its tsn counts as seen, so the loss
// is known now. A tsn far ahead is more likely noise than a frame.
void note_damaged(Session& s, uint16_t tsn, double now) {
  uint16_t ahead = uint16_t(tsn - s.peer_tsn);
  if (!s.heard || ahead == 0 || ahead > 4096) return;
  s.peer_tsn = tsn;
  want_report(s, now);
}

void on_offer(Session& s, const Frame& f, double now) {
  Offer offer;
  if (!decode_offer(f.payload, f.length, offer)) return;
  s.status_due = true;
  if (s.rx.state != RX_WAITING) return;  // a repeat: the STATUS answers it
  s.rx_started = now;
  if (offer.kind == OFFER_FILE)
    say("receiving \"" + printable(offer.name) + "\" (" + std::to_string(offer.size) + " bytes)");
  else
    say("the partner has nothing to send");
  incoming_offer(s.rx, offer);
  rx_settle(s, now);
}

// While this side has data of its own to send, an acknowledgement waits
// for a data frame to ride in (every frame carries one), up to the line time
// of one and a half of our largest frames (a slow line makes a frame only
// every few seconds), so that two busy directions do not spend the line on
// separate acknowledgements.
void want_ack(Session& s, double now) {
  if (s.ack_due) return;
  const Outgoing& tx = s.tx;
  s.ack_due = true;
  double wait = 1.5 * tx.max_frame / tx.line_rate;
  if (!s.partner_wide) wait = std::min(wait, 1.5);  // an older partner keeps only a few seconds in flight
  s.ack_due_at = sending_new(s) ? now + wait : now;
}

void on_data(Session& s, const Frame& f, double now) {
  if (s.rx.state != RX_RECEIVING) {
    s.status_due = true;
    return;
  }
  if (incoming_data(s.rx, f.offset, f.payload, f.length) == DATA_NEW)
    s.largest_received = std::max(s.largest_received, uint32_t(f.length));
  want_ack(s, now);
  if (s.rx.state != RX_RECEIVING) {
    rx_settle(s, now);
    s.status_due = true;
  }
}

void on_status(Session& s, const Frame& f, double now) {
  Status st;
  if (!decode_status(f.payload, f.length, st)) return;
  if (st.flags & STATUS_WIDE) s.partner_wide = true;
  // An older partner sending to us waits for our acknowledgements after a
  // few seconds of line: our frames then stay short enough (about a second
  // of line) that one waiting behind them does not stop it.
  if (!s.partner_wide && s.rx.state == RX_RECEIVING) outgoing_frame_cap(s.tx, s.tx.line_rate);
  // Still waiting after frames that came behind our latest offer: that offer
  // was lost (and the data that followed it with it), so it goes again now.
  if (s.tx.state == TX_OFFERING && st.rx_state == RX_WAITING && s.offer_sends > 0 &&
      !tsn_before(st.highest_tsn, s.offer_tsn))
    s.offer_due = true;
  bool was_offering = s.tx.state == TX_OFFERING;
  partner_rx_state(s, st.rx_state, now);
  if (s.tx.state == TX_SENDING) {
    if (was_offering) outgoing_ack(s.tx, f.ack, now);
    outgoing_holes(s.tx, st);
  }
  if ((st.flags & STATUS_ABORT) && s.rx.state == RX_RECEIVING) {
    incoming_abort(s.rx, "the partner gave up sending it");
    rx_settle(s, now);
    s.status_due = true;
  }
  if (st.flags & STATUS_POLL) s.status_due = true;
  if (st.flags & STATUS_FIN) {
    s.peer_finished = true;
    s.status_due = true;
  }
}

void on_frame(Session& s, const Frame& f, double now) {
  s.last_heard = now;
  note_tsn(s, f.tsn, now);
  if (s.tx.state == TX_SENDING) outgoing_ack(s.tx, f.ack, now);
  if (f.type == FRAME_OFFER) on_offer(s, f, now);
  if (f.type == FRAME_DATA) on_data(s, f, now);
  if (f.type == FRAME_STATUS) on_status(s, f, now);
}

void emit_offer(Session& s, std::vector<uint8_t>& out, double now) {
  std::vector<uint8_t> p = encode_offer(s.tx.offer);
  s.offer_tsn = s.next_tsn;
  frame_append(out, FRAME_OFFER, s.next_tsn++, 0, s.rx.cum, p.data(), p.size());
  if (s.offer_sends++ == 0) s.offer_sent_at = s.tx_started = now;
  s.offer_due = false;
  s.tx.early = true;
}

void emit_status(Session& s, std::vector<uint8_t>& out) {
  Status st;
  incoming_report(s.rx, st);
  st.highest_tsn = s.peer_tsn;
  bool finished = session_finished(s);
  st.flags = uint8_t(STATUS_WIDE | (finished ? STATUS_FIN : 0) | (s.poll_due ? STATUS_POLL : 0) |
                     (s.send_abandoned ? STATUS_ABORT : 0));
  std::vector<uint8_t> p = encode_status(st);
  frame_append(out, FRAME_STATUS, s.next_tsn++, 0, s.rx.cum, p.data(), p.size());
  if (s.poll_due) s.tail_poll_due = false;
  s.status_due = s.poll_due = s.ack_due = s.report_due = false;
  if (finished && s.peer_finished) s.over = true;
}

bool emit_data(Session& s, std::vector<uint8_t>& out, double now) {
  uint32_t offset = 0, length = 0;
  if (!outgoing_pick(s.tx, s.next_tsn, now, offset, length)) return false;
  uint8_t buf[kMaxPayload];
  if (!outgoing_read(s.tx, offset, length, buf)) {
    s.send_abandoned = true;
    s.status_due = true;
    tx_finish(s, false, now, "the file could not be read");
    return false;
  }
  frame_append(out, FRAME_DATA, s.next_tsn++, offset, s.rx.cum, buf, length);
  s.tail_poll_due = s.tx.next_new == s.tx.offer.size;
  return true;
}

}  // namespace

bool session_finished(const Session& s) { return tx_settled(s) && settled(s.rx.state); }

void session_begin(Session& s, const SessionConfig& cfg, double now) {
  s.cfg = cfg;
  s.started = s.last_heard = s.last_sent = s.tx_started = s.rx_started = now;
  uint32_t line_rate = cfg.line_bps ? cfg.line_bps / 10 : 3840;
  outgoing_size_for(s.tx, line_rate);
  s.rx.dir_host = host_form(cfg.receive_dir);
  s.rx.limit = cfg.receive_limit;
  s.rx.dir_shown = cfg.receive_dir;
  if (!cfg.send_path.empty()) {
    std::string name = cfg.send_name.empty() ? received_base_name(cfg.send_path) : cfg.send_name;
    if (outgoing_open(s.tx, host_form(cfg.send_path), name)) {
      say("sending " + cfg.send_path + " (" + std::to_string(s.tx.offer.size) + " bytes)");
    } else {
      s.send_unreadable = true;
      say("cannot read " + cfg.send_path + "; sending nothing");
      log_file(s, LOG_FAILED, 0, 0, 0, now, now, cfg.send_path);
    }
  }
  s.offer_due = true;
  s.next_offer_at = now + s.offer_interval;
}

void session_stream_line(Session& s) { outgoing_stream(s.tx); }

void session_input(Session& s, const uint8_t* data, size_t n, double now) {
  while (n > 0 && !s.over) {
    size_t chunk = std::min(n, kMaxPush);
    reader_push(s.reader, data, chunk);
    data += chunk;
    n -= chunk;
    Frame f;
    uint64_t damaged = s.reader.damaged;
    for (;;) {
      bool got = !s.over && reader_next(s.reader, f);
      if (s.reader.damaged != damaged) note_damaged(s, s.reader.damaged_tsn, now);
      damaged = s.reader.damaged;
      if (!got) break;
      on_frame(s, f, now);
    }
  }
}

void session_produce(Session& s, std::vector<uint8_t>& out, size_t budget, double now) {
  if (s.over || s.line_lost) return;
  size_t before = out.size();
  if (s.offer_due && s.tx.state == TX_OFFERING) emit_offer(s, out, now);
  if (s.status_due || s.poll_due) emit_status(s, out);
  while (!s.over && budget > 0 && out.size() - before < budget && emit_data(s, out, now)) {
  }
  // The last new data, or pieces sent again after it, have gone: a POLL
  // right behind them has the partner report at once if the last of them
  // was lost, which no later frame would show.
  if (s.tail_poll_due && !outgoing_has_data(s.tx) && s.tx.state == TX_SENDING && s.tx.acked < s.tx.offer.size) {
    s.poll_due = true;
    emit_status(s, out);
  }
  if (s.ack_due && out.size() == before && now >= s.ack_due_at) emit_status(s, out);
  // A STATUS that became due while data was chosen goes out now, not later.
  if (s.status_due && !s.over) emit_status(s, out);
  if (out.size() > before) {
    s.ack_due = false;
    s.last_sent = now;
  }
}

void session_tick(Session& s, double now) {
  if (s.over || s.line_lost) return;
  // However busy the partner keeps the line, the run ends at its time.
  if (s.cfg.time_limit > 0 && now - s.started >= s.cfg.time_limit) {
    session_lose_line(s, "the time limit ran out");
    return;
  }
  bool finished = session_finished(s);
  if (now - s.last_heard >= (finished ? kLingerSeconds : kSilenceSeconds)) {
    session_lose_line(s, finished ? "the partner did not confirm the end" : "the line is silent");
    return;
  }
  if (s.tx.state == TX_OFFERING && now >= s.next_offer_at) {
    s.offer_due = true;
    s.next_offer_at = now + s.offer_interval;
    s.offer_interval = std::min(s.offer_interval * 2, 8.0);
  }
  outgoing_timer(s.tx, now);
  if (s.tx.state == TX_SENDING && s.tx.acked == s.tx.offer.size) {
    // All acknowledged: ask now and then whether the file was stored.
    if (s.next_poll_at == 0) {
      s.next_poll_at = now + outgoing_timeout(s.tx);
    } else if (now >= s.next_poll_at) {
      s.poll_due = true;
      s.next_poll_at = now + outgoing_timeout(s.tx);
    }
  }
  if (finished && !s.peer_finished && now >= s.next_fin_at) {
    s.status_due = true;
    s.next_fin_at = now + 1.0;
  }
  if (s.ack_due && now >= s.ack_due_at) {
    s.status_due = true;  // no data frame came to carry it
    s.ack_due = false;
  }
  if (s.report_due && (now >= s.report_due_at || !sending_new(s))) s.status_due = true;
  if (now >= s.last_sent + keepalive_after(s)) {  // the same sum as the deadline, so the wait never spins
    s.status_due = true;
    s.last_sent = now;
  }
}

double session_deadline(const Session& s) {
  bool finished = session_finished(s);
  double d = s.last_heard + (finished ? kLingerSeconds : kSilenceSeconds);
  d = std::min(d, s.last_sent + keepalive_after(s));
  if (s.tx.state == TX_OFFERING) d = std::min(d, s.next_offer_at);
  d = std::min(d, outgoing_deadline(s.tx));
  if (s.ack_due) d = std::min(d, s.ack_due_at);
  if (s.report_due) d = std::min(d, s.report_due_at);
  if (s.tx.state == TX_SENDING && s.next_poll_at > 0) d = std::min(d, s.next_poll_at);
  if (finished && !s.peer_finished) d = std::min(d, s.next_fin_at);
  if (s.cfg.time_limit > 0) d = std::min(d, s.started + s.cfg.time_limit);
  return d;
}

void session_lose_line(Session& s, const std::string& reason) {
  if (s.line_lost) return;
  s.line_lost = true;
  s.lost_reason = reason;
}

int session_end(Session& s, double now) {
  std::string why = s.line_lost ? s.lost_reason : "the run ended";
  bool finished = session_finished(s);
  if (s.rx.state == RX_RECEIVING) incoming_abort(s.rx, why);
  rx_settle(s, now);
  if (!tx_settled(s)) tx_finish(s, false, now, why);
  bool ok = s.tx.state == TX_DONE && !s.send_unreadable && s.rx.state == RX_DONE;
  if (s.line_lost && !finished) say("line lost: " + why);
  say(std::string(ok ? "finished" : "finished with failures") + " (" + std::to_string(s.next_tsn) + " frames sent, " +
      std::to_string(s.tx.resent) + " sent again; " + std::to_string(s.reader.damaged) + " damaged frames received)");
  return ok ? 0 : 1;
}
