// platform/fork_server_loop.h: the fork server's own side, run in the program the service
// starts as its fork server (platform/fork_server.h is the service's side). The server
// never sees what its children are asked or read, and stays single-threaded, so a fork
// copies no lock held by another thread.
//
// It first says it is ready. Children are forked ahead of the works (two kept waiting) and
// run child_warm_up (if any) while they wait, so neither a fork nor its first page faults
// come on a request's path; a waiting child that dies or is stopped is replaced. Handed its
// work, a child runs child_main with its streams in place and its bounds set, and ends with
// the status it returns. Over the end socket of each child the server reports the child's
// start, handing over what it could open of it before it could be reaped (its pidfd, its
// I/O count, its processor time, each named), and later its wait status. A kill order
// reaches a child only while the server has not reaped it, so it never hits a recycled pid.
//
// Every child dies with its server (PR_SET_PDEATHSIG), and the server kills its children
// and ends when the service's end of the control socket closes (the service ended, kill -9
// included): no child outlives the service.
#pragma once

#include "platform/fork_server_wire.h"

namespace tandrel {

// The server's loop on control_fd (FORK_SERVER_CONTROL_FD), until the service's end closes.
// Never returns.
[[noreturn]] void serve_forks(int control_fd, int (*child_main)(), void (*child_warm_up)());

}  // namespace tandrel
