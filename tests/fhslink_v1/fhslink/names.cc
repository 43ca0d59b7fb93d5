/*
 * Plain string work on names and paths; the file system is not consulted.
 */
#include "fhslink/names.h"

std::string received_base_name(const std::string& announced) {
  size_t cut = announced.find_last_of("/\\");
  std::string name = cut == std::string::npos ? announced : announced.substr(cut + 1);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) c = '_';
  }
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

std::string printable(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and count
    // as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string host_form(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string path_in(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '/' || last == '\\') return dir + name;
  // One '/' anywhere decides for '/': "C:\IN" takes a backslash, "C:\IN/NEW" a slash.
  bool dos = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
  return dir + (dos ? '\\' : '/') + name;
}
