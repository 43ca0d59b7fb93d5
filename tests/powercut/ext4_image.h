// A real ext4 file system for the power-cut tests: a small image, made and
// mounted through a loop device (root only), and a copy of it checked and
// mounted read-only, as a disk after a power cut at the moment it was taken.
//
//   powercut::Ext4Image disk(dir / "disk.img", dir / "disk");
//   if (!disk.why_not.empty()) GTEST_SKIP() << disk.why_not;
//   ... work under disk.mount_point(), copy disk.image (cp --sparse=always) ...
//   std::string out;
//   powercut::Mounted copy(copy_path, dir / "copy", "loop,ro", out);
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace powercut {

/// Runs a command line (argv[0] a path) and waits; its exit code, -1 when it
/// did not exit; its output (both streams) in `output`.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

/// An image mounted at `at` through a loop device while this lives.
struct Mounted {
  std::string at;
  bool mounted = false;
  Mounted(const std::string& image, const std::string& mount_point, const char* options, std::string& out);
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
};

/// A fresh 64 MB ext4 file system (default options), mounted; `why_not`
/// says why there is none (not root, no mkfs.ext4, no loop device).
struct Ext4Image {
  std::string image, why_not;
  std::unique_ptr<Mounted> disk;
  Ext4Image(const std::string& image_path, const std::string& mount_point);
  std::string mount_point() const { return disk->at; }
};

/// e2fsck -f -y on a copy of an image, as a disk after a cut: its exit code
/// (0 or 1 when the copy is clean or was mended), its output in `out`.
int check_copy(const std::string& copy, std::string& out);

}  // namespace powercut
