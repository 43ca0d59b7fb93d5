#include "netfiles/book_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "netfiles/network_log.h"
#include "netfiles/shared_file.h"

namespace {

constexpr char kCopyTitle[] = "relayer book copy 1 ";
constexpr char kCopySuffix[] = ".rewrite";
// The header line is short: the title, two numbers and 16 hex digits.
constexpr size_t kHeaderMax = 96;

bool told_in_place = false;

uint64_t fnv1a64(const std::string& head, const uint8_t* data, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : head) h = (h ^ c) * 1099511628211ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// What the check sum covers besides the contents: the two numbers as the
// header gives them, so that a copy cut short or with another time fails.
std::string checked_numbers(size_t length, long long keep_time) {
  return std::to_string(length) + " " + std::to_string(keep_time);
}

// A decimal number as checked_numbers writes it (a leading '-' for the
// time only); false for anything else.
bool read_number(const std::string& text, bool may_be_negative, long long& value) {
  size_t at = 0;
  const bool negative = may_be_negative && !text.empty() && text[0] == '-';
  if (negative) at = 1;
  if (at >= text.size() || text.size() - at > 18 || (text.size() - at > 1 && text[at] == '0')) return false;
  value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + (text[at] - '0');
  }
  if (negative) value = -value;
  return !negative || value != 0;
}

// The time a book is to keep, on its open handle.
void keep_file_time(int handle, time_t keep_time) {
  if (keep_time < 0) return;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = keep_time;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  futimens(handle, ts);
}

// The in-place rewrite through the locked handle, with the time to keep,
// synced. 0 when the file holds the new contents; `synced` says whether they
// are on the disk (a failing sync leaves them written, and a copy beside the
// book must then stay for the next start to finish durably).
int rewrite_in_place(int handle, const void* data, size_t count, time_t keep_time, bool& synced) {
  synced = false;
  if (dos_rewrite(handle, data, count) != 0) return -1;
  keep_file_time(handle, keep_time);
  synced = dos_sync(handle) == 0;
  return 0;
}

// True when the rewrite failed before it changed anything: the room for it
// could not be had.
bool refused_for_room(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

// Removes the copy and makes its going durable.
void remove_copy(const std::string& copy) {
  unlink(copy.c_str());
  dos_sync_folder_of(copy);
}

// Under the book's lock: acts on a copy beside it.
BookFinish finish_under_lock(int handle, const std::string& path) {
  const std::string copy = book_copy_name(path);
  struct stat st;
  if (lstat(copy.c_str(), &st) != 0) return BOOK_NOTHING_LEFT;
  std::vector<uint8_t> bytes, contents;
  time_t keep_time = -1;
  const bool readable = S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kBookCopyMax + kHeaderMax &&
                        dos_read_own_file(copy, bytes);
  if (!readable || !decode_book_copy(bytes, contents, keep_time)) {
    // The rewrite never began: the book is as it was.
    remove_copy(copy);
    return BOOK_COPY_DAMAGED;
  }
  bool synced = false;
  if (rewrite_in_place(handle, contents.data(), contents.size(), keep_time, synced) != 0) return BOOK_NOT_WRITTEN;
  if (synced) remove_copy(copy);
  return BOOK_FINISHED;
}

}  // namespace

std::string book_copy_name(const std::string& path) { return host_path(path) + kCopySuffix; }

std::string encode_book_copy(const std::vector<uint8_t>& contents, time_t keep_time) {
  const std::string numbers = checked_numbers(contents.size(), static_cast<long long>(keep_time));
  char check[24];
  snprintf(check, sizeof check, "%016" PRIx64, fnv1a64(numbers, contents.data(), contents.size()));
  std::string out = std::string(kCopyTitle) + numbers + " " + check + "\n";
  out.append(contents.begin(), contents.end());
  return out;
}

bool decode_book_copy(const std::vector<uint8_t>& copy, std::vector<uint8_t>& contents, time_t& keep_time) {
  const size_t title = sizeof kCopyTitle - 1;
  size_t end = 0;
  while (end < copy.size() && end < kHeaderMax && copy[end] != '\n') ++end;
  if (end >= copy.size() || copy[end] != '\n' || end < title || memcmp(copy.data(), kCopyTitle, title) != 0)
    return false;
  const std::string head(copy.begin() + static_cast<long>(title), copy.begin() + static_cast<long>(end));
  const size_t first = head.find(' '), second = first == std::string::npos ? first : head.find(' ', first + 1);
  if (second == std::string::npos || head.size() - second - 1 != 16) return false;
  long long length = 0, time = 0;
  if (!read_number(head.substr(0, first), false, length) ||
      !read_number(head.substr(first + 1, second - first - 1), true, time) ||
      static_cast<unsigned long long>(length) != copy.size() - end - 1)
    return false;
  const uint8_t* data = copy.data() + end + 1;
  char check[24];
  snprintf(check, sizeof check, "%016" PRIx64,
           fnv1a64(checked_numbers(static_cast<size_t>(length), time), data, static_cast<size_t>(length)));
  if (head.compare(second + 1, 16, check) != 0) return false;
  contents.assign(data, data + length);
  keep_time = static_cast<time_t>(time);
  return true;
}

int book_open(const std::string& path, unsigned extra) {
  const int h = excl_open(path, extra);
  if (h >= 0) finish_under_lock(h, path);
  return h;
}

int book_rewrite(int handle, const std::string& path, const void* data, size_t count, time_t keep_time) {
  const std::string copy = book_copy_name(path);
  // The copy is this program's own file, made here: what lies at its name
  // (a link among them) is removed, not followed. It is no more readable
  // than the book, which may hold passwords.
  struct stat st;
  const mode_t mode = fstat(handle, &st) == 0 ? (st.st_mode & 0666) : 0600;
  unlink(copy.c_str());
  bool copied = count <= kBookCopyMax;
  int why = EFBIG;
  if (copied) {
    const std::vector<uint8_t> contents(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
    const std::string text = encode_book_copy(contents, keep_time);
    const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    copied = fd >= 0 && dos_write(fd, text.data(), text.size()) == static_cast<long>(text.size()) && dos_sync(fd) == 0;
    why = errno;
    if (fd >= 0 && close(fd) != 0 && copied) {
      copied = false;
      why = errno;
    }
    if (copied && dos_sync_folder_of(copy) != 0) {
      copied = false;
      why = errno;
    }
    if (!copied) unlink(copy.c_str());
  }
  if (!copied) {
    if (!told_in_place) {
      told_in_place = true;
      network_log_printf("  ! No copy of %s could be made beside it (%s); rewritten in place\r\n", path.c_str(),
                         strerror(why));
    }
    bool synced = false;
    return rewrite_in_place(handle, data, count, keep_time, synced);
  }
  bool synced = false;
  if (rewrite_in_place(handle, data, count, keep_time, synced) != 0) {
    // Refused for room before anything changed: the old contents stand, and
    // the copy must not hand the next start a rewrite the caller counts as
    // not made. Any other failure may have torn the file: the copy stays
    // for the next start to finish.
    if (refused_for_room(errno)) remove_copy(copy);
    return -1;
  }
  if (synced) remove_copy(copy);  // else written; the copy stays until a start finishes it durably
  return 0;
}

BookFinish finish_book_rewrite(const std::string& path) {
  struct stat st;
  if (lstat(book_copy_name(path).c_str(), &st) != 0) return BOOK_NOTHING_LEFT;
  const int h = excl_open(path, DOS_CREAT);
  // Another line's lock reads as EACCES; any other failure (a read-only
  // disk, ...) is no lock, and errno says what it is.
  if (h < 0) return errno == EACCES ? BOOK_BUSY : BOOK_NOT_WRITTEN;
  const BookFinish found = finish_under_lock(h, path);
  close_guard(h);
  return found;
}
