// The process-wide state of the program's modules, put back before every test
// as the test program found it at its start: every global struct and setting
// of the layers, the line, the keyboard, the network log and the contacts'
// lock, the current folder, the environment, the umask, the resource limits
// and the signal dispositions. The tests' main (test_main.cc) runs it before
// each test, so that a test program passes whether each test has a process of
// its own or all run in one, in any order.
#pragma once

/// Takes the state to put back; once, before the first test.
void remember_process_state();
/// Releases what a test left held (the line, the keyboard, open logs and
/// locks) and puts every state back as remember_process_state found it.
void reset_process_state();
