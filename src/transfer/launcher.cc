#include "transfer/launcher.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/dos_file.h"

uint16_t spawn_memory_needed = 0;

namespace {

bool has_extension(const std::string& name) {
  size_t slash = name.find_last_of("/\\:");
  size_t dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

bool has_directory(const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos || (name.size() > 1 && name[1] == ':');
}

// The name with the extensions the lookup tries, in order. A Linux program
// has no extension, so the bare name is tried last.
std::vector<std::string> candidates(const std::string& name) {
  if (has_extension(name)) return {name};
  return {name + ".com", name + ".exe", name};
}

std::string first_existing(const std::string& dir, const std::string& name) {
  for (const std::string& c : candidates(name)) {
    std::string p = dir.empty() ? c : dir + (dir.back() == '/' || dir.back() == '\\' ? "" : "/") + c;
    if (dos_file_exists(p)) return host_path(p);
  }
  return "";
}

}  // namespace

std::string find_program(const std::string& program) {
  if (program.empty()) return "";
  std::string found = first_existing("", program);
  if (!found.empty() || has_directory(program) || program[0] == '/' || program[0] == '\\') return found;
  const char* path = getenv("PATH");
  if (!path) return "";
  // DOS separated PATH entries with ';', Linux with ':'; both are accepted.
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find_first_of(":;", start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      found = first_existing(dir, program);
      if (!found.empty()) return found;
    }
    start = end + 1;
  }
  return "";
}

int16_t spawn_wait(const std::string&, const std::vector<std::string>&) {
  // Not built yet: arrives with the external-programs work.
  return -1;
}
