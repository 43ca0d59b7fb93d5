// The status file of a call, watched from outside while whole calls run on
// a slow lab line: it appears with the stage the call is in, the bytes of
// the packet grow in it, a reader only ever finds whole texts (written
// beside it and renamed, never in place), it is rewritten at most once a
// second, relayer-config show --json lists the call while it runs, and the
// file is gone when the call is over. For each transfer method: the
// program's own Y-modem, a DSZ-type program and the bidirectional one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/os/test_support.h"
#include "transfer/call_status.h"

namespace {

// What one side's folder showed while the call ran.
struct Watched {
  std::string root;
  std::string name;              // the status file's name
  std::vector<CallStatus> seen;  // every text read, in order
  bool live = false;             // the writer was running when a text was read
  int torn = 0;                  // texts that did not read whole
  std::vector<double> renames;   // when a new text took the name
  int writes_in_place = 0;       // changes of the file under its own name
  std::string json;              // relayer-config show --json during the transfer
};

struct MethodCase {
  const char* name;
  const char* flags;  // CALLOUT.NET flags of both partners
  bool tools;         // FDSZ.EXE and FHSLINK.EXE on PATH
  CallStage send_stage, receive_stage;
  const char* method;
  ProgressSource send_progress, receive_progress;
  uint32_t bit_rate;  // with the size, about 12 to 18 seconds for the packet
  size_t size;
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

std::string relayer_config_bin() {
  const std::string relayer = RELAYER_BIN;
  return relayer.substr(0, relayer.rfind('/') + 1) + "relayer-config";
}

std::string run_show_json(const std::string& dir, const std::string& instance) {
  const std::string command =
      (instance.empty() ? std::string("env -u QUOR_INSTANCE ") : "QUOR_INSTANCE=" + instance + " ") +
      relayer_config_bin() + " show " + dir + " --json 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool read_whole(const std::string& path, std::string& text) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  text.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return true;
}

// The stages in the order a side goes through them.
int stage_rank(CallStage s, bool calling) {
  static const CallStage caller[] = {STAGE_DIALING,   STAGE_LOGIN,     STAGE_HEADER, STAGE_SENDING,
                                     STAGE_RECEIVING, STAGE_BOTH_WAYS, STAGE_BOOKS};
  static const CallStage answer[] = {STAGE_LOGIN,   STAGE_HEADER,    STAGE_RECEIVING,
                                     STAGE_SENDING, STAGE_BOTH_WAYS, STAGE_BOOKS};
  const CallStage* order = calling ? caller : answer;
  const int n = calling ? 7 : 6;
  for (int i = 0; i < n; ++i)
    if (order[i] == s) return i;
  return -1;
}

class StatusFileDuringCall : public ::testing::TestWithParam<MethodCase> {};

TEST_P(StatusFileDuringCall, ShowsTheStageAndGrowingBytesAndGoesAtTheEnd) {
  const MethodCase& c = GetParam();
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  write_file(callout_path(pair.caller), std::string("@2") + c.flags + "\r\n");
  write_file(callout_path(pair.answer), std::string("@1") + c.flags + "\r\n");
  const std::string caller_net = pair.caller.networks[0].dir;
  write_file(caller_net + "S2.net", pattern_bytes(c.size, 3));

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON"};
  const char* path = getenv("PATH");
  const std::string plain = path ? path : "/usr/bin:/bin";
  const std::string with_tools = c.tools ? std::string(TOOLS_DIR) + ":" + plain : plain;
  // The caller is instance 1 (status.001); the answering side runs without
  // QUOR_INSTANCE (status.net).
  s.caller_env = {{"PATH", with_tools}, {"QUOR_INSTANCE", "1"}};
  s.door.env = {{"PATH", with_tools}};
  s.line.bit_rate = c.bit_rate;
  s.timeout = 90;

  Watched caller, answer;
  caller.root = pair.caller.root;
  caller.name = "status.001";
  answer.root = pair.answer.root;
  answer.name = "status.net";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::map<int, Watched*> by_watch;
  for (Watched* w : {&caller, &answer})
    by_watch[inotify_add_watch(watch, w->root.c_str(), IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE)] = w;

  std::atomic<bool> done{false};
  LabCallResult result;
  std::thread call([&] {
    result = lab_call(s);
    done = true;
  });
  const double start = os_monotonic();
  while (!done) {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        Watched* w = by_watch[e->wd];
        if (w && e->len && w->name == e->name) {
          if (e->mask & IN_MOVED_TO) w->renames.push_back(os_monotonic());
          if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE)) ++w->writes_in_place;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    for (Watched* w : {&caller, &answer}) {
      std::string text;
      if (!read_whole(w->root + w->name, text)) continue;
      CallStatus st;
      if (decode_call_status(text, st)) {
        w->seen.push_back(st);
        w->live = w->live || call_status_live(st);
      } else
        ++w->torn;
    }
    // The JSON once the packet is well under way.
    if (answer.json.empty() && !answer.seen.empty() && answer.seen.back().receive.bytes > 4096 &&
        answer.seen.back().receive.bytes < static_cast<int64_t>(c.size) / 2)
      answer.json = run_show_json(pair.answer.root, "");
    pollfd p = {watch, POLLIN, 0};
    poll(&p, 1, 20);
  }
  call.join();
  close(watch);
  ASSERT_EQ(result.error, "");
  const std::string report = lab_call_report(result);
  EXPECT_EQ(result.caller.exit_code, 0) << report;
  EXPECT_LT(os_monotonic() - start, 80.0);

  for (Watched* w : {&caller, &answer}) {
    const bool calling = w == &caller;
    SCOPED_TRACE(w->name);
    ASSERT_FALSE(w->seen.empty()) << report;
    EXPECT_EQ(w->torn, 0) << "a reader found a text that is not whole";
    EXPECT_EQ(w->writes_in_place, 0) << "the file is only ever replaced by a rename";
    for (size_t i = 1; i < w->renames.size(); ++i)
      EXPECT_GE(w->renames[i] - w->renames[i - 1], 0.9) << "rewritten within a second (rename " << i << ")";
    struct stat st;
    EXPECT_NE(lstat((w->root + w->name).c_str(), &st), 0) << "removed at the end of the call";
    EXPECT_NE(lstat((w->root + w->name + ".new").c_str(), &st), 0);

    int rank = -1;
    int64_t last_bytes = -1;
    std::vector<int64_t> growing;
    bool rated = false;
    const CallStage moving = calling ? c.send_stage : c.receive_stage;
    for (const CallStatus& seen : w->seen) {
      EXPECT_EQ(seen.calling, calling);
      EXPECT_EQ(seen.pid > 0, true);
      const int r = stage_rank(seen.stage, calling);
      EXPECT_GE(r, rank) << "stage " << call_stage_word(seen.stage) << " after a later one";
      rank = std::max(rank, r);
      if (seen.stage != moving) continue;
      EXPECT_EQ(seen.node, calling ? 2 : 1);
      EXPECT_EQ(seen.method, c.method);
      const TransferStatus& t = calling ? seen.send : seen.receive;
      EXPECT_EQ(t.size, static_cast<int64_t>(c.size));
      EXPECT_EQ(t.progress, calling ? c.send_progress : c.receive_progress);
      if (calling) {
        EXPECT_EQ(t.file, "S2.net");
      }
      if (t.progress == PROGRESS_ELAPSED) {
        EXPECT_EQ(t.bytes, -1);
        EXPECT_GT(t.since, 0);
        continue;
      }
      EXPECT_GE(t.bytes, last_bytes) << "the bytes never go back";
      if (t.bytes > last_bytes && t.bytes > 0 && t.bytes < static_cast<int64_t>(c.size)) growing.push_back(t.bytes);
      last_bytes = t.bytes;
      if (t.rate > 0 && t.left >= 0) {
        rated = true;
        // No more than a tenth of the bit rate in bytes a second can move.
        EXPECT_LE(t.rate, static_cast<int64_t>(c.bit_rate) / 10 * 12 / 10) << "rate " << t.rate;
      }
    }
    EXPECT_TRUE(w->live) << "the writer was seen running";
    if (getenv("STATUS_DEBUG"))
      for (const CallStatus& seen : w->seen) fprintf(stderr, "%s", encode_call_status(seen).c_str());
    const ProgressSource source = calling ? c.send_progress : c.receive_progress;
    if (source != PROGRESS_ELAPSED) {
      EXPECT_GE(growing.size(), 3u) << "the bytes grew while the packet moved";
      EXPECT_TRUE(rated) << "a rate and a time left were measured";
    }
  }
  ASSERT_FALSE(answer.json.empty()) << "the transfer was seen under way";
  EXPECT_NE(answer.json.find("\"file\": \"status.net\""), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find("\"live\": true"), std::string::npos) << answer.json;
  EXPECT_NE(answer.json.find(std::string("\"stage\": \"") + call_stage_word(c.receive_stage) + "\""), std::string::npos)
      << answer.json;
}

const MethodCase kMethods[] = {
    {"ymodem", "", false, STAGE_SENDING, STAGE_RECEIVING, "ymodem", PROGRESS_COUNTED, PROGRESS_COUNTED, 19200, 24000},
    // rz writes its file in pieces of 32 KB: a packet of six of them.
    {"dsz", "", true, STAGE_SENDING, STAGE_RECEIVING, "dsz", PROGRESS_ELAPSED, PROGRESS_FILE_SIZE, 115200, 6 * 32768},
    {"fhslink", "^", true, STAGE_BOTH_WAYS, STAGE_BOTH_WAYS, "fhslink", PROGRESS_ELAPSED, PROGRESS_FILE_SIZE, 19200,
     24000},
};
INSTANTIATE_TEST_SUITE_P(Methods, StatusFileDuringCall, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
