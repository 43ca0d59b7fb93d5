// The lab's command line: `relayer-lab <command> ...` (demo, line, modem, call).with the commands demo
// (a sample system), line (the simulated line between two endpoints) and
// modem (a Hayes modem on a program's line). Called by src/lab/main.cc.
#pragma once

int lab_main(int argc, char** argv);
