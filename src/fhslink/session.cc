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
    s.tx_started = now;
  }
  if (tx.state != TX_SENDING) return;
  if (state == RX_DONE) tx_finish(s, true, now, "");
  if (state == RX_FAILED) tx_finish(s, false, now, "the partner could not take it");
}

void note_tsn(Session& s, uint16_t tsn) {
  if (!s.heard) {
    s.heard = true;
    s.peer_tsn = tsn;
    return;
  }
  // The line keeps order, so a skip means the frames between were lost:
  // tell the partner at once.
  if (tsn_before(s.peer_tsn, tsn)) {
    if (uint16_t(tsn - s.peer_tsn) > 1) s.status_due = true;
    s.peer_tsn = tsn;
  }
}

// A damaged frame with a sound header: its tsn counts as seen, so the loss
// is reported now. A tsn far ahead is more likely noise than a frame.
void note_damaged(Session& s, uint16_t tsn) {
  uint16_t ahead = uint16_t(tsn - s.peer_tsn);
  if (!s.heard || ahead == 0 || ahead > 4096) return;
  s.peer_tsn = tsn;
  s.status_due = true;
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

// While this side has data of its own to send, an acknowledgement waits a
// little for a data frame to ride in (every frame carries one), so that two
// busy directions do not spend the line on separate acknowledgements.
void want_ack(Session& s, double now) {
  if (s.ack_due) return;
  const Outgoing& tx = s.tx;
  bool busy = tx.state == TX_SENDING && tx.next_new < tx.offer.size;
  s.ack_due = true;
  s.ack_due_at = busy ? now + std::min(1.5, 1.5 * tx.max_frame / tx.line_rate) : now;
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
  if (s.tx.state == TX_SENDING) outgoing_holes(s.tx, st);
  partner_rx_state(s, st.rx_state, now);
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
  note_tsn(s, f.tsn);
  if (s.tx.state == TX_SENDING) outgoing_ack(s.tx, f.ack, now);
  if (f.type == FRAME_OFFER) on_offer(s, f, now);
  if (f.type == FRAME_DATA) on_data(s, f, now);
  if (f.type == FRAME_STATUS) on_status(s, f, now);
}

void emit_offer(Session& s, std::vector<uint8_t>& out, double now) {
  std::vector<uint8_t> p = encode_offer(s.tx.offer);
  frame_append(out, FRAME_OFFER, s.next_tsn++, 0, s.rx.cum, p.data(), p.size());
  if (s.offer_sends++ == 0) s.offer_sent_at = now;
  s.offer_due = false;
}

void emit_status(Session& s, std::vector<uint8_t>& out) {
  Status st;
  incoming_report(s.rx, st);
  st.highest_tsn = s.peer_tsn;
  bool finished = session_finished(s);
  st.flags =
      uint8_t((finished ? STATUS_FIN : 0) | (s.poll_due ? STATUS_POLL : 0) | (s.send_abandoned ? STATUS_ABORT : 0));
  std::vector<uint8_t> p = encode_status(st);
  frame_append(out, FRAME_STATUS, s.next_tsn++, 0, s.rx.cum, p.data(), p.size());
  s.status_due = s.poll_due = s.ack_due = false;
  if (finished && s.peer_finished) s.over = true;
}

bool emit_data(Session& s, std::vector<uint8_t>& out, double now) {
  uint32_t offset = 0, length = 0;
  if (!outgoing_pick(s.tx, s.next_tsn, now, offset, length)) return false;
  uint8_t buf[kMaxPayload];
  ssize_t n = pread(s.tx.fd, buf, length, offset);
  if (n != ssize_t(length)) {
    s.send_abandoned = true;
    s.status_due = true;
    tx_finish(s, false, now, "the file could not be read");
    return false;
  }
  frame_append(out, FRAME_DATA, s.next_tsn++, offset, s.rx.cum, buf, length);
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
      if (s.reader.damaged != damaged) note_damaged(s, s.reader.damaged_tsn);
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
  if (now - s.last_sent >= kKeepaliveSeconds) {
    s.status_due = true;
    s.last_sent = now;
  }
}

double session_deadline(const Session& s) {
  bool finished = session_finished(s);
  double d = s.last_heard + (finished ? kLingerSeconds : kSilenceSeconds);
  d = std::min(d, s.last_sent + kKeepaliveSeconds);
  if (s.tx.state == TX_OFFERING) d = std::min(d, s.next_offer_at);
  d = std::min(d, outgoing_deadline(s.tx));
  if (s.ack_due) d = std::min(d, s.ack_due_at);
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
