/*
 * Puts the telnet codec through tables of small streams, through two codecs joined back to back,
 * and through a run against a telnet server over real sockets. A table row is decoded in one read
 * and then cut at different places, and the results must agree, since a read may end inside a
 * command. Larger runs encode repeatable pseudo-random payloads in uneven pieces and decode them
 * in other pieces. The codec does no input or output itself, so the tests carry its bytes, answers
 * included. It has to be started before use, and what it has asked and refused so far shapes its
 * later replies.
 */
#include "line/telnet_codec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <string>

#include "support/line/telnet_test_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249, EL = 248, EC = 247,
                  AYT = 246, AO = 245, IP = 244, BRK = 243, DM = 242, NOP = 241, SE = 240, EOR = 239;
constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31, COMPRESS2 = 86;
constexpr uint8_t CR = 13, LF = 10;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The peer agreeing to our BINARY requests both ways.
const Bytes kAgreed = {IAC, WILL, BINARY, IAC, DO, BINARY};

// 20000 bytes is past the 16 KiB that libtelnet would buffer, after which it would pass the rest
// on as data. The 'a' and 'b' around it must be all that comes through.
Bytes long_subnegotiation() {
  Bytes b = {'a', IAC, SB, TTYPE};
  b.resize(b.size() + 20000, 'S');
  return b + Bytes{IAC, SE, 'b'};
}

// Fields a row leaves out expect nothing: no data, no answer, mode off. The modes are those in
// force after both `before` and `in`.
struct DecodeCase {
  const char* name;
  TelnetRole role = TELNET_CLIENT;
  Bytes before = {};  // fed first, what it gives is not looked at
  Bytes in = {};
  Bytes data = {};   // what `in` gives the program
  Bytes reply = {};  // and sends back
  bool binary_in = false;
  bool binary_out = false;
  // Needs all three opening requests of a client answered, yes or no. kAgreed answers the two for
  // BINARY but not DO SGA, so a row built on it alone stays unsettled.
  bool settled = false;
};

// The opening requests are not part of `reply`, and an answer to one of them gets none back: WILL
// BINARY just meets our DO. A refused option stays silent even after a WONT in between, so WILL
// TTYPE, WONT TTYPE, WILL TTYPE gives a single DONT. Where BINARY changes within a read, the bytes
// on each side of the change follow different rules: CR NUL, WILL BINARY, CR NUL gives CR, then CR
// NUL.
const DecodeCase kDecodeCases[] = {
    {.name = "binary agreed both ways",
     .in = {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA},
     .binary_in = true,
     .binary_out = true,
     .settled = true},
    {.name = "binary refused both ways", .in = {IAC, WONT, BINARY, IAC, DONT, BINARY, IAC, WONT, SGA}, .settled = true},
    {.name = "binary refused toward us", .in = {IAC, DO, BINARY, IAC, WONT, BINARY}, .binary_out = true},
    {.name = "binary refused from us", .in = {IAC, WILL, BINARY, IAC, DONT, BINARY}, .binary_in = true},
    {.name = "binary turned off after agreeing",
     .before = kAgreed,
     .in = {IAC, WONT, BINARY, IAC, DONT, BINARY},
     .reply = {IAC, DONT, BINARY, IAC, WONT, BINARY}},
    {.name = "binary agreed again is not answered",
     .before = kAgreed,
     .in = {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, BINARY},
     .binary_in = true,
     .binary_out = true},
    {.name = "binary asked again after a refusal",
     .before = {IAC, WONT, BINARY},
     .in = {IAC, WILL, BINARY},
     .reply = {IAC, DO, BINARY},
     .binary_in = true},
    {.name = "sga asked by the peer, once answered", .in = {IAC, DO, SGA, IAC, DO, SGA}, .reply = {IAC, WILL, SGA}},
    {.name = "echo refused once each way",
     .in = {IAC, WILL, ECHO, IAC, DO, ECHO, IAC, WILL, ECHO, IAC, DO, ECHO},
     .reply = {IAC, DONT, ECHO, IAC, WONT, ECHO}},
    {.name = "unknown option refused once",
     .in = {IAC, WILL, 200, 'a', IAC, DO, 200, IAC, WILL, 200, 'b', IAC, DO, 200},
     .data = {'a', 'b'},
     .reply = {IAC, DONT, 200, IAC, WONT, 200}},
    {.name = "refusal echoed back is not answered",
     .in = {IAC, WILL, TTYPE, IAC, WONT, TTYPE, IAC, WILL, TTYPE, IAC, DO, TTYPE, IAC, DONT, TTYPE, IAC, DO, TTYPE},
     .reply = {IAC, DONT, TTYPE, IAC, WONT, TTYPE}},
    {.name = "wont and dont for options that are off", .in = {IAC, WONT, ECHO, IAC, DONT, ECHO, IAC, DONT, SGA}},
    {.name = "option FFh",
     .in = {IAC, WILL, IAC, 'a', IAC, DO, IAC, 'b'},
     .data = {'a', 'b'},
     .reply = {IAC, DONT, IAC, IAC, WONT, IAC}},
    {.name = "IAC IAC is FFh", .in = {'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}, .data = {'a', 0xFF, 'b', 0xFF, 0xFF}},
    {.name = "simple commands in the data",
     .in = {'a', IAC, NOP, 'b', IAC, GA, 'c', IAC, AYT, 'd', IAC, DM,  IAC, BRK,
            IAC, IP,  IAC, AO,  IAC, EL, IAC, EC,  'e', IAC, SE,  IAC, EOR, 'f'},
     .data = {'a', 'b', 'c', 'd', 'e', 'f'}},
    {.name = "subnegotiation in the data", .in = {'a', IAC, SB, TTYPE, 1, IAC, SE, 'b'}, .data = {'a', 'b'}},
    {.name = "subnegotiation holding FFh and negotiation bytes",
     .in = {'a', IAC, SB, NAWS, 0, IAC, IAC, 0, 24, WILL, ECHO, IAC, IAC, IAC, SE, 'b'},
     .data = {'a', 'b'}},
    {.name = "COMPRESS2 never agreed leaves the stream alone",
     .in = {'a', IAC, SB, COMPRESS2, IAC, SE, 'b', 'c'},
     .data = {'a', 'b', 'c'}},
    {.name = "subnegotiation of 20000 bytes", .in = long_subnegotiation(), .data = {'a', 'b'}},
    {.name = "subnegotiation cut short by a command",
     .in = {'a', IAC, SB, TTYPE, 'q', IAC, WILL, ECHO, 'b'},
     .data = {'a', 'b'},
     .reply = {IAC, DONT, ECHO}},
    {.name = "NVT: CR NUL is CR, CR LF stays, a lone NUL stays",
     .in = {CR, 0, 'a', CR, LF, CR, 0, 0, 'b', 0},
     .data = {CR, 'a', CR, LF, CR, 0, 'b', 0}},
    {.name = "NVT: a command between CR and NUL", .in = {CR, IAC, NOP, 0, 'a'}, .data = {CR, 'a'}},
    {.name = "binary: CR NUL stays",
     .before = kAgreed,
     .in = {CR, 0, CR, LF, 0},
     .data = {CR, 0, CR, LF, 0},
     .binary_in = true,
     .binary_out = true},
    {.name = "binary toward us only",
     .before = {IAC, WILL, BINARY, IAC, DONT, BINARY},
     .in = {CR, 0},
     .data = {CR, 0},
     .binary_in = true},
    {.name = "binary from the peer starts within the read",
     .in = {CR, 0, IAC, WILL, BINARY, CR, 0},
     .data = {CR, CR, 0},
     .binary_in = true},
    {.name = "binary from the peer ends within the read",
     .before = kAgreed,
     .in = {CR, 0, IAC, WONT, BINARY, CR, 0},
     .data = {CR, 0, CR},
     .reply = {IAC, DONT, BINARY},
     .binary_out = true},
    {.name = "server: echo agreed, a client's echo refused",
     .role = TELNET_SERVER,
     .in = {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, ECHO, IAC, WILL, ECHO},
     .reply = {IAC, DONT, ECHO},
     .binary_in = true,
     .binary_out = true,
     .settled = true},
};

struct Decoded {
  Bytes data, reply;
  bool binary_in = false, binary_out = false, settled = false;
  bool operator==(const Decoded&) const = default;
};

// Decodes `c.in` cut before each offset of `cuts` (ascending).
Decoded decode_cut(const DecodeCase& c, const std::vector<size_t>& cuts) {
  // A new codec for each run, because refusals already given and modes already agreed would change
  // the answers. The returned requests are dropped, but the codec has noted that it asked, which
  // is what makes a later WILL BINARY an answer.
  TelnetCodec tc;
  telnet_codec_start(tc, c.role);
  Decoded d;
  Bytes ignored;
  telnet_decode(tc, c.before.data(), c.before.size(), ignored, ignored);
  size_t from = 0;
  // One more piece than cuts, the last running to the end: cuts {1, 2} in 3 bytes give the pieces
  // 0-1, 1-2 and 2-3.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : c.in.size();
    // A piece called plain must decode to itself with no answer.
    const bool plain = telnet_decode_plain(tc, c.in.data() + from, to - from);
    // `d` grows over the pieces, so its sizes before this one mark where the piece's own data
    // begins. The plain check has to come before the decode, which moves the codec's state on.
    const Decoded before = d;
    EXPECT_TRUE(telnet_decode(tc, c.in.data() + from, to - from, d.data, d.reply));
    if (plain) {
      EXPECT_EQ(d.reply, before.reply);
      EXPECT_EQ(Bytes(d.data.begin() + static_cast<ptrdiff_t>(before.data.size()), d.data.end()),
                Bytes(c.in.begin() + static_cast<ptrdiff_t>(from), c.in.begin() + static_cast<ptrdiff_t>(to)));
    }
    from = to;
  }
  d.binary_in = tc.binary_in;
  d.binary_out = tc.binary_out;
  d.settled = telnet_negotiation_settled(tc);
  return d;
}

TEST(TelnetCodec, DecodeTableInOneReadAndCutAtEveryByte) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const Decoded whole = decode_cut(c, {});
    EXPECT_EQ(whole.data, c.data);
    EXPECT_EQ(whole.reply, c.reply);
    EXPECT_EQ(whole.binary_in, c.binary_in);
    EXPECT_EQ(whole.binary_out, c.binary_out);
    EXPECT_EQ(whole.settled, c.settled);
    // Every single cut, then every byte a read of its own.
    std::vector<size_t> every;
    // Cuts at 0 and at the end are left out, as they would split off an empty piece. The long
    // subnegotiation alone means some 20000 decodes here.
    for (size_t k = 1; k < c.in.size(); ++k) {
      every.push_back(k);
      if (!(decode_cut(c, {k}) == whole)) {
        ADD_FAILURE() << "differs when cut before byte " << k;
        break;
      }
    }
    EXPECT_TRUE(decode_cut(c, every) == whole) << "differs byte by byte";
  }
}

TEST(TelnetCodec, StartAsksForBinaryAndSga) {
  TelnetCodec client, server;
  EXPECT_EQ(telnet_codec_start(client, TELNET_CLIENT), (Bytes{IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA}));
  EXPECT_EQ(telnet_codec_start(server, TELNET_SERVER),
            (Bytes{IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA, IAC, WILL, ECHO}));
  EXPECT_FALSE(telnet_negotiation_settled(client));
  EXPECT_FALSE(client.binary_in || client.binary_out || client.sga_in || client.sga_out);

  // A codec that was not started has no state; the calls must return false rather than reach for
  // it.
  TelnetCodec never;
  Bytes data, reply;
  const uint8_t b = 'x';
  EXPECT_FALSE(telnet_decode(never, &b, 1, data, reply));
  EXPECT_FALSE(telnet_encode(never, &b, 1, data));
  EXPECT_FALSE(telnet_negotiation_settled(never));
}

struct EncodeCase {
  const char* name;
  bool binary;
  Bytes in, out;
};

// In NVT a CR gets a NUL unless LF follows in the same call. So CR NUL as data goes out as CR NUL
// NUL: the first NUL is padding, the second the data byte. In the FFh row the byte after CR is not
// LF, so CR NUL goes out and then IAC IAC.
const EncodeCase kEncodeCases[] = {
    {"NVT: lone CR", false, {'a', CR, 'b'}, {'a', CR, 0, 'b'}},
    {"NVT: CR LF", false, {CR, LF}, {CR, LF}},
    {"NVT: CR CR LF", false, {CR, CR, LF}, {CR, 0, CR, LF}},
    {"NVT: CR last", false, {'a', CR}, {'a', CR, 0}},
    {"NVT: CR NUL", false, {CR, 0}, {CR, 0, 0}},
    {"NVT: FFh", false, {0xFF, CR, 0xFF, LF}, {IAC, IAC, CR, 0, IAC, IAC, LF}},
    {"binary: FFh", true, {'a', 0xFF, 'b', 0xFF, 0xFF}, {'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}},
    {"binary: CR as it is", true, {CR, 'a', CR, 0, CR}, {CR, 'a', CR, 0, CR}},
};

TEST(TelnetCodec, EncodeTable) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    TelnetCodec tc;
    telnet_codec_start(tc, TELNET_CLIENT);
    Bytes ignored;
    // Encoding goes by binary_out, which turns on when the peer's DO BINARY has been decoded.
    if (c.binary) telnet_decode(tc, kAgreed.data(), kAgreed.size(), ignored, ignored);
    ASSERT_EQ(tc.binary_out, c.binary);
    Bytes out;
    EXPECT_TRUE(telnet_encode(tc, c.in.data(), c.in.size(), out));
    EXPECT_EQ(out, c.out);
    // Plain needs BINARY as well as unchanged bytes: in NVT, CR LF comes out as it went in and is
    // still not called plain.
    EXPECT_EQ(telnet_encode_plain(tc, c.in.data(), c.in.size()), c.binary && out == c.in);
  }
}

// Bytes a transfer finds hard on a telnet line: runs of FFh, CR, LF and NUL
// in every order, data that looks like commands, and plain noise.
Bytes hard_payload(size_t size, uint32_t seed) {
  // Pieces also combine with their neighbours: one ending in CR may meet one starting with NUL or
  // LF, and FFh may meet more FFh. The one with SB and SE looks like a whole subnegotiation and
  // must still arrive as data.
  static const Bytes kPieces[] = {{0xFF},
                                  {0xFF, 0xFF, 0xFF},
                                  {CR},
                                  {CR, 0},
                                  {CR, LF},
                                  {CR, CR, LF, LF},
                                  {LF, CR},
                                  {0, 0, 0},
                                  {0xFF, WILL, ECHO},
                                  {0xFF, SB, TTYPE, 0xFF, SE},
                                  {CR, 0xFF, 0}};
  // std::mt19937 gives the same numbers for the same seed on any platform, so a failing payload
  // can be had again.
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < size) {
    if (rng() % 3 == 0) {
      for (unsigned n = rng() % 20; n; --n) b.push_back(static_cast<uint8_t>(rng()));
    } else {
      const Bytes& p = kPieces[rng() % std::size(kPieces)];
      b.insert(b.end(), p.begin(), p.end());
    }
  }
  b.resize(size);
  return b;
}

// Where two byte strings first differ, for a readable failure.
std::string first_difference(const Bytes& got, const Bytes& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i);
}

// Two codecs joined back to back: the client's requests and the server's,
// then the answers, until neither has anything more to say.
TEST(TelnetCodec, ClientAndServerAgreeAndCarryDataBothWays) {
  TelnetCodec client, server;
  Bytes to_server = telnet_codec_start(client, TELNET_CLIENT);
  Bytes to_client = telnet_codec_start(server, TELNET_SERVER);
  // The limit of 10 rounds turns an endless exchange of answers into a failure instead of a hang.
  for (int round = 0; round < 10 && !(to_server.empty() && to_client.empty()); ++round) {
    Bytes data, next_to_server, next_to_client;
    telnet_decode(server, to_server.data(), to_server.size(), data, next_to_client);
    telnet_decode(client, to_client.data(), to_client.size(), data, next_to_server);
    EXPECT_TRUE(data.empty());
    to_server = next_to_server;
    to_client = next_to_client;
  }
  EXPECT_TRUE(to_server.empty() && to_client.empty()) << "the negotiation does not end";
  // The client's DONT ECHO counts as an answer, so the server settles although that offer was
  // refused.
  EXPECT_TRUE(telnet_negotiation_settled(client) && telnet_negotiation_settled(server));
  EXPECT_TRUE(client.binary_in && client.binary_out && server.binary_in && server.binary_out);
  EXPECT_TRUE(client.sga_in && client.sga_out && server.sga_in && server.sga_out);
  EXPECT_FALSE(server.echo_out);  // our client refuses the server's echo

  std::mt19937 rng(7);
  for (TelnetCodec* from : {&client, &server}) {
    TelnetCodec* to = from == &client ? &server : &client;
    const Bytes sent = hard_payload(50000, from == &client ? 1 : 2);
    Bytes wire, got, reply;
    for (size_t i = 0; i < sent.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 700, sent.size() - i);
      telnet_encode(*from, sent.data() + i, n, wire);
      i += n;
    }
    // The wire is cut at other places than the encoder's pieces, so a doubled FFh can be split
    // between two reads.
    for (size_t i = 0; i < wire.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 700, wire.size() - i);
      telnet_decode(*to, wire.data() + i, n, got, reply);
      i += n;
    }
    EXPECT_TRUE(got == sent) << first_difference(got, sent);
    // The payload holds bytes such as FFh WILL ECHO; an answer would mean that data had been taken
    // for a command.
    EXPECT_TRUE(reply.empty());
  }
}

// NVT both ways: what one codec encodes in any pieces, the other decodes to
// the same bytes, although a CR at the end of a piece goes out as CR NUL.
TEST(TelnetCodec, NvtRoundTripInAnyPieces) {
  TelnetCodec a, b;
  telnet_codec_start(a, TELNET_CLIENT);
  telnet_codec_start(b, TELNET_SERVER);
  // The requests of both are dropped unread, so neither side has agreed to BINARY.
  ASSERT_FALSE(a.binary_out || b.binary_in);
  const Bytes sent = hard_payload(50000, 3);
  std::mt19937 rng(9);
  Bytes wire, got, reply;
  for (size_t i = 0; i < sent.size();) {
    // Pieces of 1 to 5 bytes put many a CR at the end of a piece. If its LF starts the next, the
    // pair goes out as CR NUL LF, and the decoder drops the NUL and gives CR LF.
    const size_t n = std::min<size_t>(1 + rng() % 5, sent.size() - i);
    telnet_encode(a, sent.data() + i, n, wire);
    i += n;
  }
  for (size_t i = 0; i < wire.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 5, wire.size() - i);
    telnet_decode(b, wire.data() + i, n, got, reply);
    i += n;
  }
  EXPECT_TRUE(got == sent) << first_difference(got, sent);
}

// ---- The codec against the tests' own telnet server, over real sockets ----

struct ServerCase {
  const char* name;
  TelnetServerSettings settings;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class TelnetServerTest : public ::testing::TestWithParam<ServerCase> {};

int connect_local(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes what it can of `pending` without blocking; false on a dead socket.
bool write_some(int fd, Bytes& pending) {
  if (pending.empty()) return true;
  // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE that would end the
  // test program.
  const ssize_t w = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A full socket or an interrupted call is not a failure; `pending` stays whole for the next
  // turn.
  if (w < 0) return errno == EAGAIN || errno == EINTR;
  pending.erase(pending.begin(), pending.begin() + w);
  return true;
}

// Reads what is there without blocking; false at end or on error.
bool read_some(int fd, Bytes& into) {
  uint8_t buf[8192];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) into.insert(into.end(), buf, buf + n);
  // A result of 0 is the peer's orderly close and counts as false, unlike EAGAIN, which says that
  // nothing is there yet.
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

TEST_P(TelnetServerTest, DataBothWaysByteIdentical) {
  const TelnetServerSettings& settings = GetParam().settings;
  // far[0] goes to the server, which passes data between it and the telnet connection; far[1] is
  // the test's end, playing the far system.
  int far[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far), 0);
  TelnetTestServer server;
  ASSERT_TRUE(telnet_server_start(server, far[0], settings));
  const int sock = connect_local(server.port);
  ASSERT_GE(sock, 0);

  TelnetCodec tc;
  // Requests and answers travel in to_sock along with the encoded data. telnet_encode appends
  // whole escapes, so an answer added behind them cannot fall inside one.
  Bytes to_sock = telnet_codec_start(tc, TELNET_CLIENT);
  const Bytes up = hard_payload(300000, 11);    // client to far system
  const Bytes down = hard_payload(300000, 12);  // far system to client
  Bytes to_far_end = down, got_down, got_up, raw;
  size_t up_encoded = 0;
  std::mt19937 rng(5);
  bool negotiated = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got_up.size() < up.size() || got_down.size() < down.size()) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
        << "not through in time: up " << got_up.size() << ", down " << got_down.size() << " bytes";
    // Data goes only once the negotiation is over, as the line will do it.
    if (!negotiated && telnet_negotiation_settled(tc) && telnet_server_log(server).settled) negotiated = true;
    if (negotiated) {
      // Encoding in step with the socket keeps the backlog near 64 KB and lets answers get in
      // between the data.
      while (up_encoded < up.size() && to_sock.size() < 65536) {
        const size_t n = std::min<size_t>(1 + rng() % 3000, up.size() - up_encoded);
        telnet_encode(tc, up.data() + up_encoded, n, to_sock);
        up_encoded += n;
      }
      ASSERT_TRUE(write_some(far[1], to_far_end));
    }
    ASSERT_TRUE(write_some(sock, to_sock));
    pollfd fds[2] = {{sock, POLLIN, 0}, {far[1], POLLIN, 0}};
    // POLLOUT is asked for just while something waits; a writable socket would otherwise end the
    // poll at once and the loop would spin.
    if (!to_sock.empty()) fds[0].events |= POLLOUT;
    if (negotiated && !to_far_end.empty()) fds[1].events |= POLLOUT;
    poll(fds, 2, 50);
    raw.clear();
    ASSERT_TRUE(read_some(sock, raw));
    telnet_decode(tc, raw.data(), raw.size(), got_down, to_sock);
    ASSERT_TRUE(read_some(far[1], got_up));
  }
  close(sock);
  close(far[1]);
  const TelnetServerLog log = telnet_server_stop(server);

  EXPECT_TRUE(got_up == up) << first_difference(got_up, up);
  EXPECT_TRUE(got_down == down) << first_difference(got_down, down);
  // The settings are named from the server's side: what it refuses to send in binary is what comes
  // in here.
  EXPECT_EQ(tc.binary_in, !settings.refuse_binary_out);
  EXPECT_EQ(tc.binary_out, !settings.refuse_binary_in);
  EXPECT_EQ(log.binary_in, tc.binary_out);
  EXPECT_EQ(log.binary_out, tc.binary_in);
  // The server mixed plenty into the data, and cut much of it over two writes.
  EXPECT_GT(log.injected, 200);
  // Without these two floors the test could pass on a stream that hardly tried the decoder.
  EXPECT_GT(log.split, 50);
  // Asked again and again, the client refused each option once, and never
  // refused what it wanted.
  std::map<std::pair<uint8_t, uint8_t>, int> answers;
  for (const auto& n : log.from_client) answers[n]++;
  // A WONT answers a DO and a DONT answers a WILL, so these four cover refusals on both sides,
  // with 200 and 201 as options the codec has no entry for.
  EXPECT_EQ((answers[{WONT, TTYPE}]), 1);
  EXPECT_EQ((answers[{DONT, ECHO}]), 1);
  EXPECT_EQ((answers[{WONT, 200}]), 1);
  EXPECT_EQ((answers[{DONT, 201}]), 1);
  // Requests such as DO BINARY are in the map too, so one sent twice would fail here as well.
  for (const auto& [n, count] : answers) {
    EXPECT_EQ(count, 1) << "verb " << int(n.first) << " option " << int(n.second);
    if (n.first == DONT || n.first == WONT) {
      EXPECT_NE(n.second, SGA);
    }
  }
}

// The rows are the four combinations of BINARY allowed or refused in the two directions.
INSTANTIATE_TEST_SUITE_P(
    Telnet, TelnetServerTest,
    ::testing::Values(ServerCase{"BinaryBothWays", {}}, ServerCase{"NvtTowardTheClient", {.refuse_binary_out = true}},
                      ServerCase{"NvtFromTheClient", {.refuse_binary_in = true}},
                      ServerCase{"NvtBothWays", {.refuse_binary_in = true, .refuse_binary_out = true}}),
    [](const ::testing::TestParamInfo<ServerCase>& p) { return std::string(p.param.name); });

}  // namespace
