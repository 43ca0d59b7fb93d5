/*
 * Moves whole files between memory and disk, and makes and removes folders. A file that cannot be
 * opened for writing throws, while one that cannot be opened for reading comes back empty, just
 * like an empty file. remove_tree drops its errors.
 */
#include "support/os/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

std::string make_temp_dir(const std::string& prefix) {
  // An empty TMPDIR counts as unset.
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer that ends in
  // NUL.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data()) + "/";
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}
