// The file layer that stands where DOS handles, sharing modes and rename stood.
// Paths may use '\' (read as '/') and DOS letter case (a name that is not there
// as written is matched case-insensitively in its directory); deny-write opens
// hold a shared flock(), deny-all opens an exclusive one; rename never replaces.
// Used by every module that touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// DOS open-mode bits as the run-time library knew them.
enum : unsigned {
  DOS_RDONLY = 0x1,
  DOS_WRONLY = 0x2,
  DOS_RDWR = 0x4,
  DOS_DENYALL = 0x10,
  DOS_DENYWRITE = 0x20,
  DOS_CREAT = 0x100,
  DOS_TRUNC = 0x200,
  DOS_EXCL = 0x400,
  // No DOS counterpart: a symbolic link at the name is not followed (the
  // open fails with ELOOP). For the files the program makes for itself.
  DOS_NOFOLLOW = 0x1000,
  DOS_BINARY = 0x8000,
};
// Creation permissions.
enum : unsigned { DOS_PERM_WRITE = 0x80, DOS_PERM_READ = 0x100 };

/// The host path for a DOS-style path: '\' becomes '/', and every component
/// that does not exist as written is looked up case-insensitively.
std::string host_path(const std::string& dos_path);

/// Opens with the DOS mode bits. Returns a handle >= 0, or -1 with errno set;
/// errno EACCES means another handle holds the file in a conflicting mode.
/// A truncating open truncates only after its lock is held.
/// Reads: dos_open_calls.
/// Sets: dos_open_calls.
int dos_open(const std::string& path, unsigned mode, unsigned perms = DOS_PERM_READ | DOS_PERM_WRITE);
/// Number of dos_open calls made so far (tests count retries with it).
extern long dos_open_calls;

int dos_close(int handle);
/// Read/write as many bytes as possible; -1 on error.
long dos_read(int handle, void* buffer, size_t count);
long dos_write(int handle, const void* buffer, size_t count);
/// Read/write at `offset` without moving through a separate seek (one system
/// call for a block); as many bytes as possible, -1 on error.
long dos_read_at(int handle, void* buffer, size_t count, long offset);
long dos_write_at(int handle, const void* buffer, size_t count, long offset);
/// Seek; returns the new position or -1.
long dos_seek(int handle, long offset, int whence);
long dos_length(int handle);

/// Writes `count` bytes at `offset` only when the file system has room for
/// all of them: the space is reserved first (fallocate, the file's length
/// unchanged), and when it cannot be had nothing is written. A file system
/// that cannot reserve gets the bytes beyond the old end of the file first,
/// and the file is cut back to its old length when they do not all go in.
/// 0 when every byte was written; -1 with errno set otherwise. What remains
/// possible is a failure after the reservation (an I/O error, a file system
/// that needs new blocks to overwrite old ones): the file then holds the new
/// bytes up to the failure and the old ones after them, never more than
/// what was written.
int dos_write_reserved(int handle, const void* buffer, size_t count, long offset);
/// Replaces the whole file with `count` bytes in place, through the same
/// handle (so that its lock holds): dos_write_reserved at 0, and only when
/// all went in is the file cut to `count` bytes. 0 on success, -1 otherwise
/// (the old contents are then whole, but for the case named above).
int dos_rewrite(int handle, const void* buffer, size_t count);

/// Makes what was written through `handle` durable (fsync): the data and the
/// file's size reach the disk before it returns. 0 on success, -1 with errno.
int dos_sync(int handle);
/// Makes the entries of the folder that holds `path` durable (fsync of the
/// folder): a file created, renamed or removed there survives a power cut
/// only after this. 0 on success, -1 with errno.
int dos_sync_folder_of(const std::string& path);
/// Makes the file `path` holding exactly `count` bytes, synced with its
/// folder, whole or not at all: a kill or a power cut leaves either no file
/// there or the whole one, never an empty or a short one. Never replaces
/// what is there (errno EACCES, as dos_rename) and never writes through a
/// link. 0 on success, -1 with errno.
int dos_create_whole(const std::string& path, const void* buffer, size_t count);
/// Rename that fails (errno EACCES, as DOS did) when the target exists.
int dos_rename(const std::string& from, const std::string& to);
/// dos_rename of the entry `name` of the folder open as `dir_fd`.
int dos_rename_at(int dir_fd, const std::string& name, const std::string& to);
int dos_unlink(const std::string& path);
/// True when a regular file of that name exists.
bool dos_file_exists(const std::string& path);
/// The size of the regular file at exactly that name (a link there is not
/// followed); -1 when there is none.
long long dos_file_size(const std::string& path);
/// True when that name is a symbolic link.
bool dos_is_link(const std::string& path);
/// Whole file into `out`; false when it cannot be opened (no lock taken).
bool dos_read_file(const std::string& path, std::vector<uint8_t>& out);
/// As dos_read_file, for a file the program wrote itself: false unless a
/// regular file is at that name (a link there is not followed).
bool dos_read_own_file(const std::string& path, std::vector<uint8_t>& out);

/// File modification time in seconds since 1970; -1 when missing.
time_t dos_file_time(const std::string& path);
/// Sets the modification (and access) time; 0 on success.
int dos_set_file_time(const std::string& path, time_t when);

/// Free space of the file system holding `dir`, in kilobytes; negative when
/// it cannot be obtained.
double dos_free_kb(const std::string& dir);
/// Free kilobytes of the file system that holds `dir` (the current directory
/// when empty); negative when the system cannot tell, which the logs show as
/// unknown. The disk checks let a packet in then: a disk that really is full
/// still fails the write, and the sender keeps its packet.
float free_kb(const std::string& dir);
