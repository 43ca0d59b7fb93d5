// The two locks that keep runs apart: one run per instance, one call per
// partner. Used by the call driver.
//
// Why: two runs of one instance share its journal, its reserved names and
// its network log, and each would take the other's files for its own (a
// packet received by one was removed by the other's receive); two calls to
// one partner at once race for its packet and its password. Both locks are
// flock()s on files that stay in place: the kernel lets go of a lock when
// its holder ends however it ends, so a lock is never stale and no start
// has to guess whether a lock file's owner is still alive.
//
// The instance: "relayer-door.<nnn>.lock" in the system's folder (the
// current folder), nnn the instance number in three digits. It is the file
// the door locks for the instance it gives a call, so a door's call and a
// run that cron or a BBS starts never share an instance. Without
// QUOR_INSTANCE the instance is 1 and its lock is relayer-door.001.lock:
// that run uses instance 1's network log and port too. The lock is taken
// before any other file is touched, and held to the end of the run.
//
// The door holds the lock of the instance while its relayer runs, and
// hands it down: the relayer gets the locked descriptor and its number in
// RELAYER_LOCK_FD. It is taken only when it is the lock file of this
// instance (the same file as the name in the current folder) and flock()
// takes it (it is then the door's lock, shared); anything else named there
// is left alone and the lock is taken as by any other run.
//
// The partner: "relayer-busy.<node>.lock" in the partner's network folder.
// The calling side takes it before it dials; held, the call is not made.
// The answering side learns the caller's node from its header and takes it
// then; when another line of this system is in a call with that node
// already (it is calling us while we call it), the call goes on but our
// packet for that node is left to the other call: each packet moves in one
// call only, and that call is the one that has it in hand.
#pragma once

#include <cstdint>
#include <string>

/// The exit code of a run that found its instance, or its partner, in a
/// call already (as sysexits' EX_TEMPFAIL: try again later).
constexpr int kBusyExitCode = 75;

/// The environment variable that names the door's locked descriptor.
constexpr char kLockFdVariable[] = "RELAYER_LOCK_FD";

/// "relayer-door.<nnn>.lock": the lock file of `instance` in the system's
/// folder.
std::string instance_lock_name(int instance);
/// Takes the lock of `instance` in the current folder (the file made when
/// missing): its descriptor, or -1 with errno (EWOULDBLOCK: a run holds it).
int lock_instance(int instance);

/// Takes this instance's lock, or the one the door handed down. When the
/// instance is taken, says so in one console line and ends the run with
/// kBusyExitCode; when the lock file cannot be opened, with 255.
/// Reads: instance_number, the console, the keyboard, the line.
/// Sets: the console, the line, the idle loop.
void take_instance_lock();

/// The partner busy lock of `node` in the current network's folder: 1 when
/// this run holds it now (or held it already), 0 when another run does.
/// A lock file that cannot be made counts as held: the lock only keeps two
/// calls apart and never stops one.
/// Reads: networks.current_net_dir.
/// Sets: nothing.
int take_partner_lock(uint16_t node);

/// Lets the locks go (tests run many calls in one process).
void release_run_locks();
