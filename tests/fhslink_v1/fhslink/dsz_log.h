// The DSZ-style transfer log that fhslink appends to (the file DSZLOG names):
// one line per file sent, received or failed, which the caller cuts at blanks
// to find the code letter (first) and the file's path (eleventh field).
// Used by the transfer session.
#pragma once

#include <cstdint>
#include <string>

/// Code letters: a file received, a file sent, a file that failed either way.
enum : char { LOG_RECEIVED = 'R', LOG_SENT = 'S', LOG_FAILED = 'E' };

struct LogEntry {
  char code = LOG_FAILED;
  uint32_t bytes = 0;
  uint32_t bps = 0;
  uint32_t cps = 0;
  uint32_t errors = 0;
  uint32_t block_size = 0;
  std::string path;
};

/// "<code> <bytes> <bps> bps <cps> cps <errors> errors <flows> <blocksize>
/// <path> <serial>" with single blanks and CR LF.
std::string log_line(const LogEntry& e);
/// Appends the line to the file at `log_path` in one write; false when the
/// log cannot be opened or written. Nothing happens for an empty path. Only
/// a regular file is written to: a link or anything else found at the path
/// is removed (the name only, never what it leads to) and a new file made in
/// its place, exclusively, so that a planted link never receives the log.
bool log_append(const std::string& log_path, const LogEntry& e);
