// The lab's command line: `relayer-lab <command> ...` with the commands demo
// (a whole call between two sample systems), line (the simulated line between
// two endpoints), modem (a Hayes modem on a program's line), call (a calling
// relayer against an answering one), soak (many calls with faults and crash
// points), blocks (the CRC-16 experiment) and kill-after (a program killed
// after a time). Called by src/lab/main.cc.
#pragma once

int lab_main(int argc, char** argv);
