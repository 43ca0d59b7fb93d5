// The file helpers the lab and the tests share: whole files written and read
// back, folders made, fresh temporary folders and their removal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
std::vector<uint8_t> read_file(const std::string& path);
void make_dirs(const std::string& path);
/// A fresh folder under TMPDIR (or /tmp), ending in '/'.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);
