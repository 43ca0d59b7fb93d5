// Rewriting the books (CALLOUT.NET, CONTACT.NET, STATUS.DAT, NET.LOG) so that
// each holds either its old or its new contents, whole, whatever stops the
// program: a kill, or a power cut that keeps only what was synced. Used by
// the callout list, the contact statistics, the status record and the
// accounting; for LOCAL.NET, whose new message goes in as a rewrite of the
// whole file (appended in place, a power cut before the sync can leave the
// new length with zeros for the message); for the start's repair of a
// network log; and at start-up, which finishes a rewrite that a stopped run
// left.
//
// Why not a new file renamed over the old one: the other lines of the BBS
// hold these files by their locks (flock on the open file), and a rename
// would give the name to a file nobody has locked while a waiting line still
// locks the old one. The file must keep its identity, so it is rewritten in
// place through the handle that holds the lock, and an in-place rewrite is
// only whole when it is finished. So the new contents go first into a copy
// beside the file, "<name>.rewrite", made while the file's lock is held:
//
//   1. the copy is made afresh (O_EXCL, a link at its name is removed, never
//      followed): a header line with its length, the file's time to keep
//      and a check sum, then the contents; the copy is synced, then its
//      folder;
//   2. the file is rewritten in place (the room reserved first, then cut to
//      the new length) and, with the time it is to keep, synced;
//   3. the copy is removed, and its folder synced.
//
// Keeping only what was synced, a power cut anywhere in 1 leaves the old
// file untouched beside nothing or a copy that fails its check; anywhere in
// 2 or 3 it leaves a copy that passes, and the file old, torn or new. The
// next run that takes the file's lock (every start does so for the books it
// knows, and every rewrite before it reads the file) finds the copy and acts
// on it before anything else: one that passes is written into the file as
// in 2 and 3; one that does not is removed, the file being then as it was.
// Doing it twice does no harm, so a stop during the finishing itself is put
// right by the next. 3 is synced so that a finished copy cannot come back
// after other writers (the host BBS, the operator) have changed the file.
//
// A disk without room for the copy (or a folder that refuses it) still gets
// the rewrite, in place as in 2: whole after a kill and on a full disk (the
// room is reserved first), but not promised whole after a power cut. The
// network log says so once per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

/// The name of the copy beside the book at `path`.
std::string book_copy_name(const std::string& path);

/// excl_open of a book (read-write, the exclusive lock), and then, under
/// that lock, a rewrite that a stopped run left beside it is finished (or
/// its damaged copy removed), so that the caller reads the file as the last
/// whole rewrite left it. -1 when the file cannot be opened.
/// Reads: dos_open_calls, os_clock_offset, the line.
/// Sets: dos_open_calls, the line.
int book_open(const std::string& path, unsigned extra);

/// Replaces the whole book held by `handle` (from book_open, so its lock is
/// held) with `count` bytes, in the order above. `keep_time` >= 0 is the
/// modification time the file is to keep (the host's tools read an edit
/// from it). 0 when the file holds the new contents and is synced; -1 when
/// they could not be written, the old contents then being whole.
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
int book_rewrite(int handle, const std::string& path, const void* data, size_t count, time_t keep_time = -1);

/// What finishing the rewrite of one book found: no copy; a copy written
/// into the book; a damaged copy removed (the book as it was); the book
/// locked by another line all the while (that line finishes it); a copy
/// that could not be written into the book (no room, or the book would not
/// open), left for later.
enum BookFinish { BOOK_NOTHING_LEFT, BOOK_FINISHED, BOOK_COPY_DAMAGED, BOOK_BUSY, BOOK_NOT_WRITTEN };
/// Start-up: for a book whose copy lies beside it, takes the book's lock
/// (waiting as excl_open does) and finishes or removes the copy.
/// Reads: dos_open_calls, os_clock_offset, the line.
/// Sets: dos_open_calls, the line.
BookFinish finish_book_rewrite(const std::string& path);

/// The layout of a copy: the header line and the contents. Decoding is
/// false for anything but a whole copy (then `contents` is unchanged).
std::string encode_book_copy(const std::vector<uint8_t>& contents, time_t keep_time);
bool decode_book_copy(const std::vector<uint8_t>& copy, std::vector<uint8_t>& contents, time_t& keep_time);

/// The largest book a copy is made for (NET.LOG keeps about 12 KB; a
/// callout list of every node would be a few megabytes).
constexpr size_t kBookCopyMax = 16u << 20;
