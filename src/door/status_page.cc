#include "door/status_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "door/door_options.h"
#include "door/status_html.h"
#include "os/os_clock.h"

struct StatusPage {
  StatusPageSettings s;
  int listen_fd = -1;
  struct MHD_Daemon* daemon = nullptr;
  int poll_fd = -1;  // an epoll of the library's epoll descriptor and the collector's pipe
  std::string bound;
  int64_t started = 0;
  DoorView view;
  std::deque<DoorCallRecord> records;  // the newest first
  std::map<std::string, long> ends;    // connections by their end=
  long connections = 0;
  // What every request of the current second is answered with.
  double built_at = -1e9;  // when the files of it were read
  struct MHD_Response* page = nullptr;
  struct MHD_Response* json = nullptr;
  struct MHD_Response* not_found = nullptr;
  struct MHD_Response* not_allowed = nullptr;
  struct MHD_Response* unavailable = nullptr;
  // The collector: a child that reads the files and makes the two answers.
  pid_t collector = -1;
  int collect_fd = -1;
  double collect_started = -1e9;
  std::string collected;
  std::vector<struct MHD_Connection*> waiting;  // requests that wait for it
  // The last NET.LOG read, kept when it is being written at the moment.
  std::string net_log;
  // The open connections, for their lifetime.
  struct Open {
    struct MHD_Connection* connection;
    int fd;
    double since;
    bool cut;
  };
  std::vector<Open> open;
};

namespace {

// No page may be framed, run a script, load anything from elsewhere or be
// kept in a cache; its styles are its own.
void add_headers(struct MHD_Response* r, const char* type) {
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                          "frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
}

struct MHD_Response* response_of(const std::string& body, const char* type) {
  struct MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r) add_headers(r, type);
  return r;
}

void drop(struct MHD_Response*& r) {
  if (r) MHD_destroy_response(r);  // the connections still sending it keep their hold
  r = nullptr;
}

// The collector's work, in the child: read the files as a relayer would,
// make the page and the JSON, hand both over through descriptor 3.
[[noreturn]] void collect(StatusPage& p) {
  StatusSnapshot snap;
  snap.time = static_cast<int64_t>(os_time());
  snap.started = p.started;
  snap.address = p.bound;
  snap.view = p.view;
  snap.records.assign(p.records.begin(), p.records.end());
  snap.ends = p.ends;
  snap.connections = p.connections;
  snap.net_log_path = door_net_log_path(p.s.system_dir);
  std::string text;
  if (!read_net_log(snap.net_log_path, text)) text = p.net_log;  // being written now: the last reading
  snap.net_log_read = !text.empty() || access(snap.net_log_path.c_str(), F_OK) == 0;
  snap.net_log = net_log_calls(text);
  snap.system = collect_system_status(p.s.system_dir);
  const std::string html = status_page_html(snap), json = status_page_json(snap);
  char head[64];
  snprintf(head, sizeof head, "%zu %zu %zu\n", html.size(), json.size(), text.size());
  const std::string all = head + html + json + text;
  write_all_fd(3, all.data(), all.size());
  _exit(0);
}

// Starts the collector, at most once a second and one at a time. Reading
// the files in a child keeps the door's loop from waiting on a busy list
// or a slow disk, and a loader that ends its process (no memory, a
// CONFIG.DAT gone while it is read) ends only the child.
void start_collector(StatusPage& p) {
  const double t = os_monotonic();
  if (p.collector > 0 || t - p.collect_started < kPageFresh) return;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing of the door but the pipe: no caller's connection, no listener,
    // the signals at their defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
    const int out = fcntl(pipe_fds[1], F_DUPFD, 10);
    const int null_fd = open("/dev/null", O_RDWR);
    if (out < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(out, 3) != 3) _exit(127);
    close_range(4, ~0U, 0);
    collect(p);
  }
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return;
  }
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  struct epoll_event e = {};
  e.events = EPOLLIN;
  e.data.fd = pipe_fds[0];
  epoll_ctl(p.poll_fd, EPOLL_CTL_ADD, pipe_fds[0], &e);
  p.collector = pid;
  p.collect_fd = pipe_fds[0];
  p.collect_started = t;
  p.collected.clear();
}

// The requests that waited for the collector go on: with its answers, or
// the ones before them when it failed or took too long.
void release_waiting(StatusPage& p) {
  for (struct MHD_Connection* c : p.waiting) MHD_resume_connection(c);
  p.waiting.clear();
}

// What the collector handed over, once it closed its end: the two answers,
// and NET.LOG as it read it.
void take_collected(StatusPage& p) {
  const std::string& c = p.collected;
  size_t html = 0, json = 0, log = 0;
  int used = 0;
  if (sscanf(c.c_str(), "%zu %zu %zu\n%n", &html, &json, &log, &used) != 3 || used <= 0 ||
      c.size() != static_cast<size_t>(used) + html + json + log)
    return;
  struct MHD_Response* page = response_of(c.substr(static_cast<size_t>(used), html), "text/html; charset=utf-8");
  struct MHD_Response* answer = response_of(c.substr(static_cast<size_t>(used) + html, json), "application/json");
  if (page && answer) {
    drop(p.page);
    drop(p.json);
    p.page = page;
    p.json = answer;
    p.built_at = p.collect_started;
    p.net_log = c.substr(static_cast<size_t>(used) + html + json, log);
  } else {
    drop(page);
    drop(answer);
  }
}

void end_collector(StatusPage& p, bool whole) {
  if (p.collect_fd >= 0) {
    epoll_ctl(p.poll_fd, EPOLL_CTL_DEL, p.collect_fd, nullptr);
    close(p.collect_fd);
  }
  if (whole) take_collected(p);
  p.collect_fd = -1;
  p.collector = -1;  // the door reaps it with its other children
  p.collected.clear();
  p.collected.shrink_to_fit();
  release_waiting(p);
}

// Takes what the collector wrote; its end of the pipe closed, its work is
// over. One that writes too much or takes too long is killed.
void tend_collector(StatusPage& p) {
  if (p.collector <= 0) return;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(p.collect_fd, buf, sizeof buf);
    if (n > 0) {
      p.collected.append(buf, static_cast<size_t>(n));
      if (p.collected.size() <= kCollectMax) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else if (n == 0) {
      end_collector(p, true);
      return;
    }
    kill(p.collector, SIGKILL);  // too much, or the pipe failed
    end_collector(p, false);
    return;
  }
  const double t = os_monotonic();
  if (t - p.collect_started >= kCollectLimit) {
    kill(p.collector, SIGKILL);
    end_collector(p, false);
  } else if (t - p.collect_started >= kCollectWait) {
    release_waiting(p);
  }
}

// Marks a request that waited for the collector.
int waited_mark;

enum MHD_Result answer(void* cls, struct MHD_Connection* connection, const char* url, const char* method,
                       const char* version, const char* upload_data, size_t* upload_size, void** con_cls) {
  StatusPage& p = *static_cast<StatusPage*>(cls);
  const bool page = strcmp(url, "/") == 0;
  const bool json = strcmp(url, "/status.json") == 0;
  if (!page && !json) return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, p.not_found);
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, p.not_allowed);
  // Answers older than a second wait for the collector's new ones (a few
  // milliseconds), kCollectWait seconds at most.
  if (!*con_cls && os_monotonic() - p.built_at >= kPageFresh) {
    start_collector(p);
    if (p.collector > 0) {
      *con_cls = &waited_mark;
      p.waiting.push_back(connection);
      MHD_suspend_connection(connection);
      return MHD_YES;
    }
  }
  struct MHD_Response* r = page ? p.page : p.json;
  if (!r) return MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, p.unavailable);
  return MHD_queue_response(connection, MHD_HTTP_OK, r);
}

void notice(void* cls, struct MHD_Connection* connection, void** socket_context,
            enum MHD_ConnectionNotificationCode code) {
  StatusPage& p = *static_cast<StatusPage*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const union MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    p.open.push_back({connection, info ? info->connect_fd : -1, os_monotonic(), false});
  } else {
    p.open.erase(std::remove_if(p.open.begin(), p.open.end(),
                                [connection](const StatusPage::Open& o) { return o.connection == connection; }),
                 p.open.end());
  }
}

// A connection past its lifetime is shut down (not closed: the library
// still holds the descriptor); the library then sees its end and lets it go.
void cut_old(StatusPage& p) {
  const double t = os_monotonic();
  for (StatusPage::Open& o : p.open)
    if (!o.cut && o.fd >= 0 && t - o.since >= kPageLifetime) {
      shutdown(o.fd, SHUT_RDWR);
      o.cut = true;
    }
}

int open_socket(const std::string& where, bool open_to_all, std::string& bound, std::string& error) {
  std::string host, port;
  if (!split_host_port(where, host, port)) {
    error = "--status " + where + ": not HOST:PORT";
    return -1;
  }
  if (!open_to_all && !loopback_host(host)) {
    error = "--status " + where +
            ": not a loopback address; the page has no password, so another address needs --status-public";
    return -1;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host == "*" ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    error = "--status " + where + ": no such address";
    return -1;
  }
  int fd = -1, why = 0;
  for (struct addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, static_cast<int>(kPageConnections)) != 0) {
      why = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    error = "--status " + where + ": cannot listen there: " + strerror(why);
    return -1;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  char h[NI_MAXHOST] = "-", s[NI_MAXSERV] = "-";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof h, s, sizeof s, NI_NUMERICHOST | NI_NUMERICSERV);
  bound = ss.ss_family == AF_INET6 ? std::string("[") + h + "]:" + s : std::string(h) + ":" + s;
  return fd;
}

}  // namespace

bool loopback_host(const std::string& host) {
  if (host.empty() || host == "*") return false;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  bool all = true;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const uint32_t v4 = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      all = all && (v4 >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const struct in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      all = all && (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
    } else {
      all = false;
    }
  }
  freeaddrinfo(res);
  return all;
}

StatusPage* status_page_open(const StatusPageSettings& s, std::string& error) {
  auto* p = new StatusPage;
  p->s = s;
  p->started = static_cast<int64_t>(os_time());
  p->listen_fd = open_socket(s.address, s.open_to_all, p->bound, error);
  if (p->listen_fd < 0) {
    delete p;
    return nullptr;
  }
  // No thread of the library's own (no MHD_USE_INTERNAL_POLLING_THREAD):
  // it works only inside status_page_run, called from the door's loop.
  p->daemon = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &answer, p,
                               MHD_OPTION_LISTEN_SOCKET, p->listen_fd, MHD_OPTION_CONNECTION_LIMIT, kPageConnections,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPagePerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                               kPageConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kPageIdle,
                               MHD_OPTION_NOTIFY_CONNECTION, &notice, p, MHD_OPTION_END);
  if (p->daemon) p->listen_fd = -1;  // the library's now: it closes it when it stops
  const union MHD_DaemonInfo* info = p->daemon ? MHD_get_daemon_info(p->daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
  p->not_found = response_of("Not found: this door serves / and /status.json only.\n", "text/plain; charset=utf-8");
  p->not_allowed = response_of("Only GET and HEAD are answered here.\n", "text/plain; charset=utf-8");
  if (p->not_allowed) MHD_add_response_header(p->not_allowed, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  p->unavailable =
      response_of("The door could not read its files just now; try again in a moment.\n", "text/plain; charset=utf-8");
  if (p->unavailable) MHD_add_response_header(p->unavailable, MHD_HTTP_HEADER_RETRY_AFTER, "2");
  p->poll_fd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event e = {};
  e.events = EPOLLIN;
  if (info) e.data.fd = info->epoll_fd;
  if (!info || !p->not_found || !p->not_allowed || !p->unavailable || p->poll_fd < 0 ||
      epoll_ctl(p->poll_fd, EPOLL_CTL_ADD, info->epoll_fd, &e) != 0) {
    error = "--status " + s.address + ": the HTTP library could not start";
    status_page_close(p);
    return nullptr;
  }
  return p;
}

std::string status_page_address(const StatusPage& p) { return p.bound; }

int status_page_fd(const StatusPage& p) { return p.poll_fd; }

double status_page_wake(StatusPage& p) {
  const double t = os_monotonic();
  double wake = t + 3600;
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(p.daemon, &ms) == MHD_YES) wake = std::min(wake, t + static_cast<double>(ms) / 1000.0);
  for (const StatusPage::Open& o : p.open)
    if (!o.cut) wake = std::min(wake, o.since + kPageLifetime);
  if (p.collector > 0) wake = std::min(wake, p.collect_started + (p.waiting.empty() ? kCollectLimit : kCollectWait));
  return wake;
}

void status_page_run(StatusPage& p, const DoorView& view) {
  p.view = view;
  cut_old(p);
  tend_collector(p);
  MHD_run(p.daemon);
}

void status_page_note(StatusPage& p, const DoorCallRecord& r) {
  ++p.connections;
  ++p.ends[r.end.rfind("exit:", 0) == 0 ? "exit" : r.end.rfind("signal:", 0) == 0 ? "signal" : r.end];
  if (!r.identified) return;
  p.records.push_front(r);
  if (p.records.size() > kPageRecords) p.records.pop_back();
}

void status_page_close(StatusPage* p) {
  if (!p) return;
  if (p->collector > 0) kill(p->collector, SIGKILL);
  if (p->collect_fd >= 0) close(p->collect_fd);
  release_waiting(*p);
  if (p->daemon) MHD_stop_daemon(p->daemon);
  if (p->poll_fd >= 0) close(p->poll_fd);
  drop(p->page);
  drop(p->json);
  drop(p->not_found);
  drop(p->not_allowed);
  drop(p->unavailable);
  if (p->listen_fd >= 0) close(p->listen_fd);
  delete p;
}

void write_all_fd(int fd, const char* p, size_t n) {
  size_t at = 0;
  while (at < n) {
    const ssize_t w = write(fd, p + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    at += static_cast<size_t>(w);
  }
}
