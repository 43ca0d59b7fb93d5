// The operator's keyboard. `keyboard_init` puts a terminal into raw,
// non-echo mode for the run (console_restore in console.h puts it back);
// keystrokes are collected in a small buffer like the BIOS keyboard buffer.
#pragma once

/// The keyboard descriptor, -1 when there is no terminal to read keys from.
extern int keyboard_fd;

/// Takes `fd` as the keyboard when it is a terminal.
void keyboard_init(int fd);
/// Moves the bytes waiting at the keyboard into the key buffer.
void keyboard_drain();
/// True when the key buffer holds a byte.
bool keyboard_buffered();
/// Takes the next byte of the key buffer; -1 when it is empty.
int keyboard_take();
/// Puts a byte into the key buffer (tests stand in for the operator).
void keyboard_push(unsigned char c);
