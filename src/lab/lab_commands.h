// The lab's command line: `relayer-lab <command> ...`.
#pragma once

int lab_main(int argc, char** argv);
