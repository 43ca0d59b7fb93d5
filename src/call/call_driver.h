// The spine of one run: start-up in its order, the stages of the calling or
// the answering side, and the ending (hang-up, accounting, exit code).
#pragma once

/// The program's entry; never returns.
[[noreturn]] void relayer_main(int argc, char** argv);

void run_calling_side();
void run_answer_side();
/// Pause and hang-up (unless H), release the port, the books, exit.
[[noreturn]] void run_ending();
