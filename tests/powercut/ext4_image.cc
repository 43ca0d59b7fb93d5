/*
 * Drives the system's mount, umount, truncate, mkfs.ext4 and e2fsck as child processes and turns
 * their exit codes into state a test can query. The Ext4Image constructor stops at the first step
 * that fails and puts the reason in why_not, so a test must look there before it uses disk.
 */
#include "powercut/ext4_image.h"

#include <unistd.h>

#include "support/netfiles/system_tree.h"
#include "support/os/process.h"

namespace powercut {

int run_command(const std::vector<std::string>& argv, std::string* output) {
  ChildLaunch launch;
  launch.argv = argv;
  const ChildResult r = run_child(launch, 120);
  if (output) *output = r.output;
  return r.exit_code;
}

Mounted::Mounted(const std::string& image, const std::string& mount_point, const char* options, std::string& out)
    : at(mount_point) {
  make_dirs(at);
  mounted = run_command({"/usr/bin/mount", "-o", options, image, at}, &out) == 0;
}

Mounted::~Mounted() {
  if (mounted) run_command({"/usr/bin/umount", at});
}

Ext4Image::Ext4Image(const std::string& image_path, const std::string& at) : image(image_path) {
  if (geteuid() != 0) {
    why_not = "needs root (a loop device and mount)";
    return;
  }
  std::string out;
  if (run_command({"/usr/bin/truncate", "-s", "64M", image}) != 0 ||
      run_command({"/usr/sbin/mkfs.ext4", "-q", "-F", image}, &out) != 0) {
    why_not = "mkfs.ext4 (Debian package e2fsprogs) failed: " + out;
    return;
  }
  // The Mounted object exists even when the mount failed; its flag, not the pointer, tells
  // success.
  disk = std::make_unique<Mounted>(image, at, "loop", out);
  if (!disk->mounted) why_not = "cannot mount an image through a loop device here: " + out;
}

int check_copy(const std::string& copy, std::string& out) {
  return run_command({"/usr/sbin/e2fsck", "-f", "-y", copy}, &out);
}

}  // namespace powercut
