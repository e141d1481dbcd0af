// worker/child_sandbox.h: what a reading child may still do once it knows its work. Its
// reader runs on hostile bytes, and one taken over must do no more than the work needs: it
// cannot start a process or a program (fork, vfork, clone without CLONE_THREAD, clone3,
// execve, execveat), open or use a socket, trace or read another process (ptrace,
// process_vm_readv/writev), by a seccomp filter; where the kernel offers Landlock it also
// cannot open any file for reading but those of its work (every RAR volume), nor any file
// for writing, nor make or remove one, outside its extraction target. A refused call returns
// an error (EPERM from the filter, EACCES from Landlock), never kills: the work fails with
// that text and the service goes on.
//
// The filter is compiled once, in the worker parent (ChildSandbox::prepare); a child only
// loads it, while it waits for its work. What the libraries open on their own (locale data, iconv's modules) is loaded by
// the parent before it forks, and their directories stay readable for what it could not
// foresee. A kernel without Landlock keeps the filter alone; one without seccomp runs the
// child as it is.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tandrel {

// What holds in a child, as far as its kernel offers it.
struct SandboxState {
  bool filter = false;   // the seccomp filter is loaded
  int landlock_abi = 0;  // the Landlock version its file rules use; 0 for none
};

class ChildSandbox {
 public:
  // In the parent, before it forks: compiles the filter and asks the kernel which Landlock
  // version it offers. What this kernel or library cannot give is left out.
  static ChildSandbox prepare();

  // Loads the filter, which needs nothing of the work, in a child forked ahead of it: the
  // kernel's preparing a filter costs more than all the rest, and so costs no request. True
  // when it is in place.
  bool load_filter();

  // In a child that knows its work and has opened none of it: may read read_files (regular
  // files; a directory may be listed) and, below write_below (a directory descriptor, or -1),
  // read, write, make and remove; nothing else. Loads the filter unless load_filter did.
  // Returns what holds; a part the kernel refuses is left out, never the work.
  SandboxState enter(const std::vector<std::string>& read_files, int write_below);

  // What enter would give on this kernel, for a person to see (the worker's --sandbox).
  SandboxState offered() const;

 private:
  std::vector<std::uint64_t> program_;  // the filter's BPF instructions, as the kernel loads them
  int landlock_abi_ = 0;
  std::vector<std::string> library_dirs_;  // read-only for every child, where Landlock holds
  bool no_new_privileges_ = false;         // in this process
  bool filter_loaded_ = false;             // in this process
};

}  // namespace tandrel
