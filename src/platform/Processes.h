#pragma once
#include <sys/types.h>

// Processes: finding a running program by its executable or by its name,
// and starting one directly (no shell).

// 1 when a live process (not a zombie) whose effective user is ours runs the
// executable at path (after links are resolved; a program replaced on disk
// while it runs still counts); its id in *pid. Else 0.
int PoProcess_FindOwn(const char* path, pid_t* pid);

// 1 when a live process (not a zombie) of any user has the command name name
// (/proc/PID/comm, which the kernel cuts to 15 bytes: so is name before the
// comparison, byte for byte); the first one's id and effective user in *pid
// and *uid (either may be null). Else 0, also when the list cannot be read.
int PoProcess_FindByName(const char* name, pid_t* pid, uid_t* uid);

// The state letter of process pid ('R', 'S', 'T' stopped, 't' traced, 'Z'...),
// or 0 when it cannot be read.
char PoProcess_State(pid_t pid);

// Starts path with the argument vector {path} and this process's environment,
// in a session of its own, stdin on /dev/null, stdout and stderr inherited, no
// other descriptor, default signal mask. parentDeathSignal (0: none) is sent
// to the child when the calling thread ends. The child's id, or -1.
pid_t PoProcess_Launch(const char* path, int parentDeathSignal);

// Reaps the child if it has ended: 1 (its wait status in *status, if given),
// 0 while it runs, -1 when it is no child of ours (or was reaped already).
int PoProcess_Reap(pid_t pid, int* status);
