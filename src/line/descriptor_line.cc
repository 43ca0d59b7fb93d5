#include "line/descriptor_line.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

DescriptorLine& as_descriptor(void* line) { return *static_cast<DescriptorLine*>(line); }

// The modes an external program or the host expects: the flags an inherited
// descriptor came with, blocking for the descriptors opened here.
void give_modes_back(DescriptorLine& d) {
  if (d.own) {
    if (!d.in_socket) descriptor_set_nonblocking(d.in_fd, false);
    if (d.out_fd != d.in_fd && !d.out_socket) descriptor_set_nonblocking(d.out_fd, false);
    return;
  }
  if (d.saved_in_flags >= 0) fcntl(d.in_fd, F_SETFL, d.saved_in_flags);
  if (d.out_fd != d.in_fd && d.saved_out_flags >= 0) fcntl(d.out_fd, F_SETFL, d.saved_out_flags);
}

// What moving bytes through a terminal needs: no line editing, echo, signals,
// translations or output processing, and a read that returns what is there.
// XON/XOFF is left to the flow control call except when `clear_xon` is set.
void make_raw(struct termios& t, bool clear_xon) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY);
  if (clear_xon) t.c_iflag &= ~(IXON | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool tty_hung_up(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// A pipe whose reader is gone raises SIGPIPE on write; the line reports that
// as a broken line instead of ending the program.
ssize_t write_fifo(int fd, const uint8_t* p, size_t n) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t r = write(fd, p, n);
  int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

void read_modem_lines(DescriptorLine& d) {
  int bits = 0;
  d.modem_bits = 0;
  if (ioctl(d.in_fd, TIOCMGET, &bits) == 0)
    d.modem_bits = static_cast<uint8_t>(((bits & TIOCM_CD) ? LINE_CARRIER : 0) | ((bits & TIOCM_RI) ? LINE_RING : 0) |
                                        ((bits & TIOCM_DSR) ? LINE_DSR : 0) | ((bits & TIOCM_CTS) ? LINE_CTS : 0));
}

}  // namespace

void descriptor_set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void descriptor_line_classify(DescriptorLine& d) {
  struct stat in_st, out_st;
  d.in_socket = fstat(d.in_fd, &in_st) == 0 && S_ISSOCK(in_st.st_mode);
  bool out_ok = fstat(d.out_fd, &out_st) == 0;
  d.out_socket = out_ok && S_ISSOCK(out_st.st_mode);
  d.out_fifo = out_ok && S_ISFIFO(out_st.st_mode);
  d.is_tty = isatty(d.in_fd);
}

void descriptor_line_set_up_terminal(DescriptorLine& d, bool adopt) {
  struct termios t;
  if (tcgetattr(d.in_fd, &t) != 0) return;
  if (adopt) {
    d.saved_termios = t;
    d.termios_saved = true;
  }
  make_raw(t, true);
  if (!adopt) {
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~HUPCL;
  }
  tcsetattr(d.in_fd, TCSANOW, &t);
  int bits = 0;
  d.modem_lines = ioctl(d.in_fd, TIOCMGET, &bits) == 0;
}

void descriptor_line_take_own_modes(DescriptorLine& d) {
  if (!d.in_socket) descriptor_set_nonblocking(d.in_fd, true);
  if (d.out_fd != d.in_fd && !d.out_socket) descriptor_set_nonblocking(d.out_fd, true);
}

void descriptor_line_no_delay(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void descriptor_line_close_fds(DescriptorLine& d) {
  if (d.in_fd >= 0) close(d.in_fd);
  if (d.out_fd >= 0 && d.out_fd != d.in_fd) close(d.out_fd);
  d.in_fd = d.out_fd = -1;
}

void descriptor_line_release(DescriptorLine& d) {
  if (d.termios_saved && d.in_fd >= 0) tcsetattr(d.in_fd, TCSANOW, &d.saved_termios);
  if (d.in_fd >= 0) give_modes_back(d);
  if (d.own) descriptor_line_close_fds(d);
}

ssize_t descriptor_line_read(void* line, uint8_t* p, size_t n) {
  DescriptorLine& d = as_descriptor(line);
  for (;;) {
    ssize_t r = d.in_socket ? recv(d.in_fd, p, n, MSG_DONTWAIT) : read(d.in_fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // A terminal reads 0 bytes also when its modes let a read return empty;
    // only a hang-up ends it.
    if (r == 0 && d.is_tty && !tty_hung_up(d.in_fd)) {
      errno = EAGAIN;
      return -1;
    }
    return r;
  }
}

ssize_t descriptor_line_write(void* line, const uint8_t* p, size_t n) {
  DescriptorLine& d = as_descriptor(line);
  for (;;) {
    ssize_t r;
    if (d.out_socket)
      r = send(d.out_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    else if (d.out_fifo)
      r = write_fifo(d.out_fd, p, n);
    else
      r = write(d.out_fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

size_t descriptor_line_unsent(void*) { return 0; }

LineFacts descriptor_line_facts(void* line) {
  const DescriptorLine& d = as_descriptor(line);
  LineFacts f;
  f.in_fd = d.in_fd;
  f.out_fd = d.out_fd;
  f.terminal = d.is_tty;
  f.modem_lines = d.modem_lines;
  f.socket = d.in_socket;
  f.borrowed = !d.own;
  return f;
}

uint8_t descriptor_line_modem_status(void* line, bool look) {
  DescriptorLine& d = as_descriptor(line);
  if (!d.modem_lines) return LINE_CARRIER;
  if (look && d.in_fd >= 0) read_modem_lines(d);
  return d.modem_bits;
}

LineDtrEffect descriptor_line_dtr(void* line, bool on, bool ended) {
  DescriptorLine& d = as_descriptor(line);
  if (d.modem_lines) {
    if (!on) line_flush();
    int bit = TIOCM_DTR;
    ioctl(d.in_fd, on ? TIOCMBIS : TIOCMBIC, &bit);
    return LINE_DTR_KEPT;
  }
  // An inherited socket is a connection like tcp: dropping DTR hangs it up.
  // It cannot be called again, so raising DTR does nothing; neither does
  // anything on a pipe or a pseudo-terminal, which have no modem lines.
  if (on || !d.in_socket || ended) return LINE_DTR_KEPT;
  line_flush();
  shutdown(d.in_fd, SHUT_RDWR);
  if (d.out_fd != d.in_fd && d.out_socket) shutdown(d.out_fd, SHUT_RDWR);
  return LINE_DTR_ENDED;
}

LineChildFds descriptor_line_lend(void* line) {
  DescriptorLine& d = as_descriptor(line);
  give_modes_back(d);
  LineChildFds fds;
  fds.in_fd = d.in_fd;
  fds.out_fd = d.out_fd;
  return fds;
}

void descriptor_line_take_back(void* line, std::vector<uint8_t>&) {
  DescriptorLine& d = as_descriptor(line);
  if (d.in_fd >= 0) descriptor_line_take_own_modes(d);
  struct termios t;
  if (d.is_tty && tcgetattr(d.in_fd, &t) == 0) {
    make_raw(t, false);
    tcsetattr(d.in_fd, TCSANOW, &t);
  }
}

void descriptor_line_close(void* line) {
  DescriptorLine* d = static_cast<DescriptorLine*>(line);
  descriptor_line_release(*d);
  delete d;
}
