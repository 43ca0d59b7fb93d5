// The block experiment: `relayer-lab blocks` sends blocks of 1024 bytes with
// their CRC-16 through a lab line with byte errors into the program's block
// layer and counts the damaged blocks the CRC lets through, beside what CRC-16
// theory predicts.
#pragma once

int blocks_command(int argc, char** argv);
