/*
 * Turns pieces of a file that may come twice, late or out of order into one checked file. Data is
 * dropped until incoming_offer has set RX_RECEIVING and opened the temporary file. After that
 * incoming_data writes each piece at its own offset; `cum` and `cum_crc` advance together over the
 * in-order part, while `ranges` remembers what lies beyond it. When `cum` reaches the offered
 * size, the checksum decides between the rename and fail.
 */
#include "fhslink/incoming.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fhslink/crc32.h"
#include "fhslink/names.h"

namespace {

// Works at any stage: an fd of -1 or an empty temp_host means there is nothing to close or delete.
// Clearing the ranges leaves later reports without holes.
void fail(Incoming& rx, const std::string& why) {
  if (rx.fd >= 0) close(rx.fd);
  rx.fd = -1;
  if (!rx.temp_host.empty()) unlink(rx.temp_host.c_str());
  rx.temp_host.clear();
  rx.ranges.clear();
  rx.failure = why;
  rx.state = RX_FAILED;
}

bool write_all(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

// Continues the CRC of the in-order part over ranges that were written
// earlier, out of order, as they are on disk now, so the check at the end is
// of what will be kept.
bool crc_file_range(int fd, uint32_t from, uint32_t to, uint32_t& crc) {
  uint8_t buf[65536];
  while (from < to) {
    size_t want = std::min<size_t>(sizeof buf, to - from);
    ssize_t n = pread(fd, buf, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    crc = crc32_update(crc, buf, size_t(n));
    from += uint32_t(n);
  }
  return true;
}

// The ranges never touch or overlap, so only the last one starting at or before `start` can hold
// the piece.
bool covered(const std::map<uint32_t, uint32_t>& ranges, uint32_t start, uint32_t end) {
  auto it = ranges.upper_bound(start);
  if (it == ranges.begin()) return false;
  --it;
  return it->second >= end;
}

// Merges touching ranges as well as overlapping ones: with 100..200 and 300..400 held, adding
// 200..300 leaves the single range 100..400.
void add_range(std::map<uint32_t, uint32_t>& ranges, uint32_t start, uint32_t end) {
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      ranges.erase(prev);
    }
  }
  while (it != ranges.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges[start] = end;
}

// The mask can only be read by setting it, so it is put back at once. mkostemps creates the file
// for its owner alone; a mask of 022 gives 0644 here.
mode_t creation_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Never over an existing file: one that is there already keeps its name and
// the new one gets a numbered name beside it.
bool rename_into_place(Incoming& rx) {
  std::string host = rx.final_host, shown = rx.final_shown;
  for (int n = 0; n < 100; ++n) {
    if (n > 0) {
      host = rx.final_host + "." + std::to_string(n);
      shown = rx.final_shown + "." + std::to_string(n);
    }
    // Test and rename are one step, so a file created in between is not overwritten.
    if (renameat2(AT_FDCWD, rx.temp_host.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE) == 0) {
      rx.final_host = host;
      rx.final_shown = shown;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void complete(Incoming& rx) {
  if (rx.cum_crc != rx.offer.crc) return fail(rx, "the file's check failed");
  fchmod(rx.fd, creation_mode());
  // A write error may show up only at close, so its result counts. The descriptor is cleared
  // before fail could close it again.
  bool closed = close(rx.fd) == 0;
  rx.fd = -1;
  if (!closed) return fail(rx, "the file could not be written");
  if (!rename_into_place(rx)) return fail(rx, "the file could not be renamed: " + std::string(strerror(errno)));
  rx.temp_host.clear();
  rx.state = RX_DONE;
}

}  // namespace

void incoming_offer(Incoming& rx, const Offer& offer) {
  rx.offer = offer;
  if (offer.kind == OFFER_NOTHING) {
    rx.state = RX_DONE;
    return;
  }
  std::string name = received_base_name(offer.name);
  if (name.empty()) return fail(rx, "the partner's file name cannot be used");
  if (offer.size > 0x7FFFFFFF) return fail(rx, "the partner's file is too large");
  if (rx.limit >= 0 && offer.size > rx.limit)
    return fail(rx, "the partner's file (" + std::to_string(offer.size) + " bytes) is larger than the " +
                        std::to_string(rx.limit) + " bytes allowed");
  rx.final_host = path_in(rx.dir_host, name);
  rx.final_shown = path_in(rx.dir_shown, name);
  std::string temp = path_in(rx.dir_host, "fhslink-XXXXXX.part");
  // The 5 is the length of ".part". Creating the file in the receive folder lets the later rename
  // stay within one file system.
  int fd = mkostemps(temp.data(), 5, O_CLOEXEC);
  if (fd < 0) return fail(rx, "cannot create a file in " + rx.dir_shown + ": " + strerror(errno));
  rx.fd = fd;
  rx.temp_host = temp;
  rx.state = RX_RECEIVING;
  // No data frame can finish an empty file, as incoming_data drops empty pieces.
  if (offer.size == 0) complete(rx);
}

DataResult incoming_data(Incoming& rx, uint32_t offset, const uint8_t* data, size_t length) {
  uint32_t size = rx.offer.size;
  if (rx.state != RX_RECEIVING || length == 0 || offset > size || length > size - offset) return DATA_DROPPED;
  uint32_t end = offset + uint32_t(length);
  if (end <= rx.cum) return DATA_OLD;
  // Bytes below the in-order point are already checked: never write them again.
  uint32_t start = std::max(offset, rx.cum);
  if (start - rx.cum >= kReceiveWindow) return DATA_DROPPED;
  if (covered(rx.ranges, start, end)) return DATA_OLD;
  // With the table full, a piece at the in-order point is still taken: it is used up at once and
  // adds no lasting range.
  if (rx.ranges.size() >= kMaxRanges && start != rx.cum) return DATA_DROPPED;
  if (!write_all(rx.fd, data + (start - offset), end - start, start)) {
    fail(rx, "the file could not be written: " + std::string(strerror(errno)));
    return DATA_DROPPED;
  }
  add_range(rx.ranges, start, end);
  uint32_t old_cum = rx.cum;
  while (!rx.ranges.empty() && rx.ranges.begin()->first <= rx.cum) {
    rx.cum = std::max(rx.cum, rx.ranges.begin()->second);
    rx.ranges.erase(rx.ranges.begin());
  }
  // Bytes that continue the in-order part are checked as they were just
  // written (the write took them whole), without reading them back; what
  // they join up with arrived earlier and is read from the file.
  uint32_t from_disk = old_cum;
  // The CRC must see bytes in file order. With `cum` 0 and 100..200 held, a piece 0..100 moves
  // `cum` to 200: 0..100 is summed from memory, 100..200 from disk.
  if (start == old_cum && rx.cum > old_cum) {
    rx.cum_crc = crc32_update(rx.cum_crc, data + (start - offset), end - start);
    from_disk = end;
  }
  if (!crc_file_range(rx.fd, from_disk, rx.cum, rx.cum_crc)) {
    fail(rx, "the file could not be read back");
    return DATA_DROPPED;
  }
  if (rx.cum == size) complete(rx);
  return DATA_NEW;
}

void incoming_abort(Incoming& rx, const std::string& why) {
  if (rx.state == RX_RECEIVING) fail(rx, why);
}

void incoming_report(const Incoming& rx, Status& st) {
  st.rx_state = rx.state;
  st.span_end = rx.cum;
  st.holes.clear();
  uint32_t pos = rx.cum;
  // Each hole runs from the end of one range to the start of the next: `cum` 100 with 200..300 and
  // 400..500 gives holes 100..200 and 300..400, span end 500. When the list fills up, span_end
  // stays at the last range described.
  for (const auto& [start, end] : rx.ranges) {
    if (st.holes.size() == kMaxHoles) break;
    st.holes.push_back(Hole{pos, start});
    pos = end;
    st.span_end = end;
  }
}
