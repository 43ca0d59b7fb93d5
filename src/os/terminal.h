// The operator's keyboard. `keyboard_init` puts a terminal into raw,
// non-echo mode for the run (console_restore in console.h puts it back);
// keystrokes are collected in a small buffer like the BIOS keyboard buffer,
// and handed out as PC keystrokes (key_waiting, read_key) to the dialer and
// the transfers, which watch for H and ESC.
#pragma once

#include <cstdint>

/// The keyboard descriptor, -1 when there is no terminal to read keys from.
extern int keyboard_fd;

/// Takes `fd` as the keyboard when it is a terminal. Also makes every exit
/// (normal, program_exit, a fatal signal) and a job-control stop put the
/// terminal back as it was found.
/// Reads: the console, the keyboard.
/// Sets: the console, the keyboard.
void keyboard_init(int fd);
/// Puts the keyboard's terminal back into the mode it was found in
/// (console_restore does this and more). Safe in a signal handler.
/// Reads: the keyboard.
/// Sets: nothing.
void keyboard_restore_mode();
/// Forgets the keyboard as if the program had just started: the terminal's
/// mode put back, the key buffer emptied, no keyboard descriptor. The signal
/// handlers stay (tests run many runs of the program in one process).
/// Reads: the keyboard.
/// Sets: the keyboard.
void keyboard_reset();
/// Moves the bytes waiting at the keyboard into the key buffer.
/// Reads: the keyboard.
/// Sets: nothing.
void keyboard_drain();
/// True when the key buffer holds a byte.
bool keyboard_buffered();
/// Takes the next byte of the key buffer; -1 when it is empty.
/// Reads: the keyboard.
/// Sets: the keyboard.
int keyboard_take();
/// Bytes taken from the key buffer so far (a wait tells a caller that reads
/// keys from one that ignores them).
extern uint64_t keyboard_taken;
/// The next byte of the key buffer without taking it; -1 when it is empty.
int keyboard_peek();
/// Puts a byte into the key buffer (tests stand in for the operator).
void keyboard_push(unsigned char c);

/// 1 when a keystroke is waiting (buffered or at the terminal); the keystroke
/// stays waiting.
/// Reads: the keyboard.
/// Sets: nothing.
int key_waiting();
/// Reads one keystroke without echo, waiting for one if none is there. A key
/// the terminal sends as an escape sequence (arrows, F1 ...) is an extended
/// key: 00h now and its PC scan code on the next read. A lone ESC is 1Bh.
/// With no keyboard and nothing buffered it returns 0 at once.
/// Reads: the keyboard.
/// Sets: the keyboard.
uint8_t read_key();

/// How long a lone ESC waits for the rest of an escape sequence. A terminal
/// sends a sequence in one write, so its bytes follow at once; a real ESC
/// press must reach the transfers promptly.
constexpr double kEscapeSequenceWait = 0.03;
