// FDSZ.EXE and CEXYZ.EXE for a Linux system: one program, installed under
// both names, that takes exactly the command lines the relayer gives these
// transfer programs and moves the one file over its standard input and output
// (the line) with lrzsz's sz or rz, ZMODEM. It exits 0 exactly when the file
// went through. The name it was started under says which form to expect:
//
//   FDSZ.EXE <port> [est 0 <speed>] sz [-Z] <path>
//   FDSZ.EXE <port> [est 0 <speed>] pR1 rz <path>
//   CEXYZ.EXE /P<port> </B<speed> | "" /L<speed> | ""> /Sz|/Rz <path>
//
// ("" is the empty word that two spaces in a row give). A received file goes
// to <path> whatever name the sender gave it: rz runs in a fresh private
// folder beside <path> in its restricted mode, and the one file it received
// is then moved to <path>, never over an existing file.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/dos_file.h"
#include "transfer/launcher.h"

namespace {

enum Exit { EXIT_SENT = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct Job {
  bool sending = false;
  std::string path;
};

std::string program_name = "dsz_wrapper";

// A decimal number of at most five digits: a port or a bit rate.
bool is_number(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool starts_with_number(const std::string& s, const char* prefix) {
  const size_t n = strlen(prefix);
  return s.compare(0, n, prefix) == 0 && is_number(s.substr(n));
}

// <port> [est 0 <speed>] (sz [-Z] | pR1 rz) <path>
bool read_fdsz(const std::vector<std::string>& a, Job& job) {
  size_t i = 0;
  if (i >= a.size() || !is_number(a[i++])) return false;
  if (i < a.size() && a[i] == "est") {
    if (i + 2 >= a.size() || a[i + 1] != "0" || !is_number(a[i + 2])) return false;
    i += 3;
  }
  if (i < a.size() && a[i] == "sz") {
    job.sending = true;
    ++i;
    if (i < a.size() && a[i] == "-Z") ++i;  // ZMODEM is all this program speaks
  } else if (i + 1 < a.size() && a[i] == "pR1" && a[i + 1] == "rz") {
    i += 2;
  } else {
    return false;
  }
  if (i + 1 != a.size() || a[i].empty()) return false;
  job.path = a[i];
  return true;
}

// /P<port> (/B<speed> | "" /L<speed> | "") (/Sz | /Rz) <path>
bool read_cexyz(const std::vector<std::string>& a, Job& job) {
  size_t i = 0;
  if (i >= a.size() || !starts_with_number(a[i++], "/P")) return false;
  if (i < a.size() && starts_with_number(a[i], "/B")) {
    ++i;
  } else if (i < a.size() && a[i].empty()) {
    ++i;
    if (i < a.size() && starts_with_number(a[i], "/L")) ++i;
  } else {
    return false;
  }
  if (i >= a.size() || (a[i] != "/Sz" && a[i] != "/Rz")) return false;
  job.sending = a[i++] == "/Sz";
  if (i + 1 != a.size() || a[i].empty()) return false;
  job.path = a[i];
  return true;
}

std::string upper_base_name(const char* argv0) {
  std::string name = argv0;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// lrzsz's program on PATH (only there: a file of that name in the BBS's
// folder is not taken for it).
std::string on_path(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return "";
}

// Runs sz or rz on the inherited standard descriptors; true on exit code 0.
bool run_lrzsz(const char* name, const std::vector<std::string>& args) {
  const std::string program = on_path(name);
  if (program.empty()) {
    fprintf(stderr, "%s: %s not found on PATH (Debian package lrzsz)\n", program_name.c_str(), name);
    return false;
  }
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  const int16_t word = spawn_wait(program, argv);
  if (word < 0) fprintf(stderr, "%s: cannot start %s: %s\n", program_name.c_str(), program.c_str(), strerror(errno));
  return word == 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_tree(const std::string& dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The names in `dir`, without "." and "..".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

bool send(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "%s: no file %s to send\n", program_name.c_str(), path.c_str());
    return false;
  }
  // "--": a path that begins with '-' is still a path.
  return run_lrzsz("sz", {"-b", "--", path});
}

// rz in a fresh folder beside the target; the one regular file it received
// becomes the target.
bool receive(const std::string& target) {
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    fprintf(stderr, "%s: %s exists already; not replaced\n", program_name.c_str(), target.c_str());
    return false;
  }
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string folder = (dir == "." ? std::string("./") : dir) + ".rz-XXXXXX";
  if (!mkdtemp(folder.data())) {
    fprintf(stderr, "%s: cannot make a folder beside %s: %s\n", program_name.c_str(), target.c_str(),
            strerror(errno));
    return false;
  }
  const int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = false;
  if (back >= 0 && chdir(folder.c_str()) == 0) {
    // Restricted twice: no absolute names, no "..", no folders, no dot files.
    ok = run_lrzsz("rz", {"-b", "-R", "-R"});
    if (fchdir(back) != 0) ok = false;
  }
  if (back >= 0) close(back);
  if (ok) {
    const std::vector<std::string> names = entries(folder);
    ok = names.size() == 1;
    if (!ok) fprintf(stderr, "%s: %zu files received, expected one\n", program_name.c_str(), names.size());
    const std::string received = ok ? folder + "/" + names[0] : "";
    ok = ok && lstat(received.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (ok && dos_rename(received, target) != 0) {
      fprintf(stderr, "%s: cannot move the file to %s: %s\n", program_name.c_str(), target.c_str(), strerror(errno));
      ok = false;
    }
  }
  remove_tree(folder);
  return ok;
}

void usage(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += " [" + a + "]";
  fprintf(stderr,
          "%s: not a command line of this program:%s\n"
          "expected: FDSZ.EXE <port> [est 0 <speed>] sz [-Z] <path>\n"
          "          FDSZ.EXE <port> [est 0 <speed>] pR1 rz <path>\n"
          "          CEXYZ.EXE /P<port> [/B<speed> | \"\" /L<speed> | \"\"] /Sz|/Rz <path>\n",
          program_name.c_str(), line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  program_name = upper_base_name(argc > 0 ? argv[0] : "");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Job job;
  bool read_ok = false;
  if (program_name == "FDSZ.EXE" || program_name == "FDSZ")
    read_ok = read_fdsz(args, job);
  else if (program_name == "CEXYZ.EXE" || program_name == "CEXYZ")
    read_ok = read_cexyz(args, job);
  else
    fprintf(stderr, "%s: start this program as FDSZ.EXE or CEXYZ.EXE\n", program_name.c_str());
  if (!read_ok) {
    usage(args);
    return EXIT_USAGE;
  }
  const std::string path = host_path(job.path);
  return (job.sending ? send(path) : receive(path)) ? EXIT_SENT : EXIT_FAILED;
}
