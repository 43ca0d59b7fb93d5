// The door's status page (relayer-door --status HOST:PORT): a read-only page
// for a sysop's browser, "/", and the same data as JSON, "/status.json",
// served by libmicrohttpd from the door's own poll loop. The library runs
// without a thread of its own: the door polls one epoll descriptor (the
// library's, and the pipe of the collector below) with everything else and
// lets it work (status_page_run) when it is ready or its time has come, so
// the door stays one thread and a browser, however slow or hostile, only
// ever gets what is ready now.
//
// Bounds: kPageConnections connections at once (kPagePerAddress from one
// address), kPageConnectionMemory bytes of each one's request (headers
// beyond that are refused), kPageIdle seconds of silence and kPageLifetime
// seconds in all per connection. Only GET and HEAD of "/" and
// "/status.json"; other paths get 404, other methods 405. The data is read
// again at most once a second (kPageFresh) however many requests come, and
// every answer of that second is one shared copy of it. A child process,
// the collector, reads the files and makes the answers (kCollectWait
// below), so the door never waits for a disk.
//
// Loopback only unless the sysop says otherwise: an address that is not a
// loopback one needs `open_to_all` (--status-public), since the page has
// no password.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A browser opens up to six connections; a request is a kilobyte or two,
// and a page of some tens of kilobytes goes within the lifetime even over a
// slow link.
constexpr unsigned kPageConnections = 16;
constexpr unsigned kPagePerAddress = 8;
constexpr size_t kPageConnectionMemory = 16384;
constexpr unsigned kPageIdle = 10;
constexpr double kPageLifetime = 20;
constexpr double kPageFresh = 1.0;
/// The files are read by a child of the door (the collector), so that a
/// busy list or a slow disk never holds the door's loop: a request waits for
/// it kCollectWait seconds at most (then it gets the answers before), and
/// one that takes kCollectLimit seconds, or hands over more than
/// kCollectMax bytes, is killed.
constexpr double kCollectWait = 2;
constexpr double kCollectLimit = 20;
constexpr size_t kCollectMax = 16 << 20;
/// The page reloads itself this often (seconds).
constexpr int kPageRefresh = 5;
/// The connections the door keeps a record of for the page, the newest.
constexpr size_t kPageRecords = 50;

/// A connection of the door that is over, as its log line tells it.
struct DoorCallRecord {
  int64_t started = 0, ended = 0;  // seconds since 1970
  std::string peer;                // HOST:PORT
  int instance = 0;                // 0: it got none
  int node = -1;                   // the partner the relayer named; -1 not known
  std::string end;                 // the log line's end=: "exit:0", "busy", "timeout", ...
  std::string result = "-";        // the log line's result=
  bool books = false;              // NET.LOG had the call's line
  long sent_k = 0, received_k = 0;
  uint64_t in = 0, out = 0;  // bytes on the connection each way
  bool ended_by_door = false;
  bool identified = false;  // it came as far as the relayer (or the busy line)
};

/// A call of this door under way.
struct DoorCallNow {
  int instance = 0;
  std::string peer;
  int64_t started = 0;
  int node = -1;  // -1 until the relayer names its partner
  bool telnet = false;
  int pid = 0;
};

/// The door now, as the page shows it.
struct DoorView {
  std::vector<DoorCallNow> calls;
  std::set<int> journals;  // instances whose last run left a journal to recover
  int first_instance = 1, last_instance = 8;
  int connections = 0;  // open, at the login and in calls
  bool stopping = false;
  std::vector<std::string> listening;  // the door's addresses
};

struct StatusPageSettings {
  std::string address;  // HOST:PORT
  bool open_to_all = false;
  std::string system_dir;  // ends in '/'
};

struct StatusPage;

/// Opens the page's socket and starts the library; null with one line in
/// `error` when it cannot (the address, not a loopback one, in use).
/// Reads: call, config, dos_open_calls, instance_override, networks, os_clock_offset, status, the console,
/// the keyboard, the line.
/// Sets: instance_number, instance_ext, send_size, send_path, config, dos_open_calls, instance_override, networks,
/// the console, the line, the idle loop.
StatusPage* status_page_open(const StatusPageSettings& s, std::string& error);
/// The address it serves, HOST:PORT with the port the system chose for 0.
std::string status_page_address(const StatusPage& p);
/// The descriptor to poll for reading.
int status_page_fd(const StatusPage& p);
/// The monotonic time by which status_page_run must be called at the latest.
double status_page_wake(StatusPage& p);
/// Lets the library serve what is ready; `view` is the door now.
void status_page_run(StatusPage& p, const DoorView& view);
/// Notes a connection of the door that is over.
void status_page_note(StatusPage& p, const DoorCallRecord& r);
/// Ends the page (its connections are closed).
void status_page_close(StatusPage* p);

/// True when every address `host` stands for is a loopback one
/// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104); false also when it is no
/// address.
bool loopback_host(const std::string& host);

/// Writes all of `p` to `fd`, going on after a signal; stops at an error
/// (the reader went away: nothing to tell it).
void write_all_fd(int fd, const char* p, size_t n);
