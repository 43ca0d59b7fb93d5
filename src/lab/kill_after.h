// The kill wrapper of the crash runs: `relayer-lab kill-after SECONDS alone|group
// -- PROGRAM ARGS...` runs the program and kills it (alone, or with the
// transfer programs it started) when it is still running after the time.
// Used by the soak's crash runs and the crash tests.
#pragma once

int kill_after_command(int argc, char** argv);
