/*
 * Puts a system's encoded records on disk, folders first; `root` and `data_dir` must end in a
 * slash, as the file names are appended directly to them.
 */
#include "support/netfiles/system_tree.h"

LabSystem lab_system(const std::string& root, uint16_t node, const std::string& net_name) {
  return system_records(root, node, net_name);
}

void write_system(const LabSystem& s) {
  make_dirs(s.root);
  make_dirs(s.data_dir);
  make_dirs(s.log_dir);
  write_file(s.root + "CONFIG.DAT", config_bytes(s));
  write_file(s.data_dir + "STATUS.DAT", status_bytes(s));
  if (!s.networks.empty()) {
    for (const LabNetwork& n : s.networks) make_dirs(n.dir);
    write_file(s.data_dir + "NETWORKS.DAT", networks_bytes(s));
  }
}
