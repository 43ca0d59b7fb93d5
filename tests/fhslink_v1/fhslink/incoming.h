// The receiving half of an fhslink transfer: the partner's offer, the file
// written under a temporary name in the receive folder, the ranges that have
// arrived out of order, the running CRC-32 of the in-order part, and the
// rename to the final name once the whole file is there and checks out.
// Used by the transfer session.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "fhslink/frame.h"

/// Separate ranges held past the in-order point, at most.
constexpr size_t kMaxRanges = 4096;

struct Incoming {
  uint8_t state = RX_WAITING;
  Offer offer;              // the partner's
  std::string dir_host;     // the receive folder, host form
  std::string dir_shown;    // the receive folder as the command line gave it
  std::string final_host;   // where the file goes when complete
  std::string final_shown;  // the same as the log shows it
  std::string temp_host;    // where it is written meanwhile
  int64_t limit = -1;       // most bytes the file may have; -1 no limit
  int fd = -1;
  uint32_t cum = 0;                     // bytes held in order from the start
  uint32_t cum_crc = 0;                 // CRC-32 of those bytes, as written
  std::map<uint32_t, uint32_t> ranges;  // start -> end, held past `cum`
  std::string failure;                  // why it failed, for the console
};

enum DataResult { DATA_NEW, DATA_OLD, DATA_DROPPED };

/// Takes the partner's offer: RX_DONE at once for nothing or an empty file,
/// RX_RECEIVING with a temporary file, or RX_FAILED (a name that cannot be
/// used, a size above `limit`, no room for a temporary file). Data past the
/// offered size is never written, so the file stays within the limit.
void incoming_offer(Incoming& rx, const Offer& offer);
/// Stores a data frame's bytes. The state becomes RX_DONE when the file is
/// complete, checked and renamed, RX_FAILED when it cannot be stored or
/// does not check out (the partial file is then gone).
DataResult incoming_data(Incoming& rx, uint32_t offset, const uint8_t* data, size_t length);
/// Gives up on a file being received: the partial file is deleted.
void incoming_abort(Incoming& rx, const std::string& why);
/// The receive half of a STATUS: state, span end and holes.
void incoming_report(const Incoming& rx, Status& st);
