#include "lab/lab_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lab/process.h"
#include "lab/system_tree.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: relayer-lab <command>\n"
          "  demo    build a sample system and run relayer in it\n");
  return 2;
}

// Until the line and the link are in place the demo shows a start-up: a sample
// system is built and relayer runs in it as the answer side would.
int demo() {
  std::string root = make_temp_dir("relayer-demo");
  LabSystem sys = lab_system(root + "alpha/", 1, "labnet");
  write_system(sys);
  printf("demo: built a sample system in %s (node %u of network '%s')\n", sys.root.c_str(), sys.node,
         sys.networks[0].name.c_str());
  ChildSpec spec;
  spec.argv = {own_binary_dir() + "relayer"};
  spec.cwd = sys.root;
  spec.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS"};
  ChildResult r = run_child(spec, 60);
  printf("demo: relayer started with no arguments (the answer side); its console said:\n");
  printf("----\n%s%s----\n", r.output.c_str(), (!r.output.empty() && r.output.back() != '\n') ? "\n" : "");
  printf("demo: relayer ended with exit code %d\n", r.exit_code);
  remove_tree(root);
  return r.exit_code == 0 ? 0 : 1;
}

}  // namespace

int lab_main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "demo") return demo();
  return usage();
}
