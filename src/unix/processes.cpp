// Running one command: built-ins, argument vectors, the shell, spawning, waiting and signals.
#include "../radad.h"

#include <cerrno>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

extern char **environ;

int Packed_shell = 0;
int In_job = 0;
int Hold_jobs = 0;

// The process table: the one command in flight.
static CELLPTR _tg = nullptr;
static int _ignore = 0;
static int _valid = -1;
static int _abort_flg = 0;

// Signal state shared with the handler.
static void (*_quit_fn)(int) = nullptr;
static volatile sig_atomic_t _in_flight = 0;   // a child is being started or waited for
static volatile sig_atomic_t _child_pid = 0;   // its pid once started
static volatile sig_atomic_t _child_group = 0; // it leads a process group of its own
static volatile sig_atomic_t _pending_sig = 0; // a signal that arrived meanwhile
static volatile sig_atomic_t _from_terminal = 0; // that signal came from the terminal, to radad's whole group
static volatile sig_atomic_t _quitting = 0;    // the handler has been called

// The jobs: with MAXPROCESS above 1 a target's recipe runs in a copy of radad
// forked for it; a recipe of one line is expanded by radad itself, which then
// starts the command directly (no copy is needed).  The process table has one entry per job that may run at
// once; a job that has ended leaves its entry at once, and is finished (its
// output printed, its result judged) in the order the jobs started, so that
// the output of a run does not depend on which job happened to end first.
struct JOB {
  pid_t jb_pid;          // the copy of radad
  int jb_slot;           // its entry in the process table while it runs, -1 after
  CELLPTR jb_target;     // the target whose recipe runs
  std::string jb_dir;    // the directory in which the target's name is read after
  int jb_out, jb_err;    // what the job writes, printed when it is finished (jb_err -1: with jb_out)
  int jb_wstatus;        // the wait status of the copy, once it has ended
  int jb_how, jb_status; // how it ended, and the status of a failed command
  bool jb_direct;        // jb_pid is the command itself, started by radad
  int jb_ignore;         // for a direct command: its failure is ignored
};
static std::deque<JOB *> _order;                     // the jobs not finished, in start order
static std::vector<int> _captures;                   // capture files not in use
static int _slots = 0;                               // entries of the process table
static int _live = 0;                                // entries in use
static std::unordered_map<pid_t, JOB *> _by_pid;     // the jobs whose process runs

// Gives back the jobserver tokens beyond those the running jobs need.  The
// token of a job that has ended is kept while radad goes on at once, so that
// the next job it starts needs no new one; it goes back before radad waits.
// A job's copy of radad holds no tokens of its own.
static void _spare_tokens_back() {
  if (!In_job) Jobserver_job_ended(_live);
}

static volatile sig_atomic_t *_job_pid = nullptr;    // per entry the pid of its job, 0 when free
static volatile sig_atomic_t _njobs = 0;             // the entries the signal handler looks at
static int *_job_result = nullptr;  // per entry, shared with the child: how it ended, a command's status
static int _job_slot = -1;          // in a job's copy: its entry
static CELLPTR _job_target = nullptr;  // in a job's copy: its target
static int _stopping = 0;           // the run stops: jobs that end are no longer judged under -k
static int _failure_ahead = 0;      // a job has ended with a failure not yet finished
static bool _one_capture = false;   // standard output and error are one file: a job has one capture

// How a job's copy of radad ended, as it writes it in its entry of _job_result;
// JOB_SYNC: a job that was over as it started (a built-in command), already judged.
enum { JOB_LOST = 0, JOB_DONE = 1, JOB_FAILED = 2, JOB_QUIT = 3, JOB_SYNC = 4 };

static JOB *_spawning = nullptr;  // the one-line job radad is starting itself
static int _saved_stdout = -1;    // a copy of radad's standard output, made for the first job's echo
static bool _capturing = false;   // standard output is a job's capture for its echo

// Interrupt and quit, and also termination and hangup, so that a killed run still
// removes its half-made target and temporary files.
static const int _signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Records the command in flight.
static void _add_child(CELLPTR target, int ignore) {
  _tg = target;
  _ignore = ignore;
  _valid = 0;
  Current_target = nullptr;
}

[[noreturn]] static void _job_exit(int how, int status);

// Ends the command in flight: its temporary files go, then its status is judged.
// In a job's copy a failure that counts ends the job: radad judges it.
static void _finished_child(int status) {
  if (_valid == -1) return;
  Unlink_temp_files(_tg);
  _valid = -1;
  if (In_job && status != 0 && !_ignore && !_abort_flg) _job_exit(JOB_FAILED, status);
  Handle_result(status, _ignore, _abort_flg, _tg);
}

// Returns whether cmd is the built-in noop: the word noop alone or before a blank.
static bool _is_noop(const char *cmd) { return !strncmp(cmd, "noop", 4) && (cmd[4] == ' ' || cmd[4] == '\0'); }

// The built-in echo: prints the arguments separated by single blanks; -n first drops the newline.
static void _echo(char **argv) {
  int i = 1;
  bool newline = true;
  if (argv[1] && !strcmp(argv[1], "-n")) {
    newline = false;
    i = 2;
  }
  for (int first = i; argv[i]; i++) {
    if (i > first) fputc(' ', stdout);
    fputs(argv[i], stdout);
  }
  if (newline) fputc('\n', stdout);
  fflush(stdout);
}

// The programs found along PATH so far, and the PATH they were found with.
static std::unordered_map<std::string, std::string> _found;
static std::string _found_path;

// The program name runs, found along PATH as the search of posix_spawnp finds
// it (the first executable regular file); empty when there is none, or when
// name holds a slash and is taken as it stands.  Looking before starting
// spares the child one failed exec per directory that lacks the program.  A
// program found once is taken again while PATH is the same (*known is then
// set, and _start_found looks again when it can no longer be run from
// there); one not found is looked for again (a recipe may have made it).
static std::string _program_path(const char *name, bool *known) {
  if (*name == '\0' || strchr(name, '/') != NULL) return std::string();
  const char *path = getenv("PATH");
  if (path == NULL) return std::string();  // posix_spawnp's own default applies
  if (_found_path != path) {
    _found.clear();
    _found_path = path;
  }
  auto found = _found.find(name);
  if (found != _found.end()) {
    *known = true;
    return found->second;
  }
  std::string file;
  for (const char *p = path;; p++) {
    const char *end = strchr(p, ':');
    if (end == NULL) end = p + strlen(p);
    file.assign(p, end);
    if (file.empty()) file = ".";  // an empty entry is the current directory
    file += '/';
    file += name;
    struct stat st;
    if (access(file.c_str(), X_OK) == 0 && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // a name found through a relative entry depends on the directory: not kept
      if (file[0] == '/') _found.emplace(name, file);
      return file;
    }
    if (*end == '\0') return std::string();
    p = end;
  }
}

// ---------------------------------------------------------------- starting a program

// The signals whose handlers Catch_signals installed: a child resets them
// before it runs its program.
static int _handled[8];
static int _nhandled = 0;

// What the child of _start_program needs: it runs on its own stack in
// radad's memory while radad waits for it to run its program or fail.
struct SPAWN {
  const char *sp_path;
  char *const *sp_argv;
  int sp_fd[8][2];  // descriptor pairs (from, to) to duplicate; from == to clears close-on-exec, -1 opens the null device
  int sp_nfd;
  sigset_t sp_mask;  // the signal mask the program starts with
  int sp_group;      // the program leads a process group of its own
  int sp_errno;      // why the program could not be run, 0 when it runs
};

// A system call; its result, or the negated errno.
__attribute__((no_sanitize("address", "undefined"), always_inline)) static inline long _sys(long nr, long a, long b = 0,
                                                                                            long c = 0, long d = 0) {
  long r = syscall(nr, a, b, c, d);
  return r < 0 ? -errno : r;
}

// The child of _start_program, between the copy of radad and the program:
// it shares radad's memory, so it only makes system calls.  The handlers
// radad installed go back to the default (a signal that arrives before the
// program runs then acts as it would on the program), the descriptors are
// put in place, the mask is restored, and the program replaces the child.
__attribute__((no_sanitize("address", "undefined"))) static int _spawn_child(void *arg) {
  SPAWN *s = (SPAWN *)arg;
  // The default action in the kernel's layout, whichever its order: all zero
  // (SIG_DFL, no flags, an empty mask).
  static const unsigned long dfl[8] = {0};
  const long setsize = _NSIG / 8;  // the kernel's signal set, in bytes
  for (int i = 0; i < _nhandled; i++) _sys(SYS_rt_sigaction, _handled[i], (long)dfl, 0, setsize);
  long r = s->sp_group ? _sys(SYS_setpgid, 0, 0) : 0;
  for (int i = 0; i < s->sp_nfd && r >= 0; i++) {
    int from = s->sp_fd[i][0], to = s->sp_fd[i][1];
    if (from < 0) {
      from = (int)_sys(SYS_openat, AT_FDCWD, (long)"/dev/null", O_RDONLY);
      if (from < 0 || from == to) {
        r = from;
        continue;
      }
      r = _sys(SYS_dup3, from, to, 0);
      _sys(SYS_close, from);
    } else {
      r = from == to ? _sys(SYS_fcntl, from, F_SETFD, 0) : _sys(SYS_dup3, from, to, 0);
    }
  }
  if (r >= 0) {
    _sys(SYS_rt_sigprocmask, SIG_SETMASK, (long)&s->sp_mask, 0, setsize);
    r = _sys(SYS_execve, (long)s->sp_path, (long)s->sp_argv, (long)environ);
  }
  s->sp_errno = (int)-r;
  _sys(SYS_exit, 127);
  return 127;
}

// Starts the program path, or argv[0] along PATH when path is NULL, with
// posix_spawn; returns 0 and the pid in *pid, or the errno why it could not
// be run.
static int _posix_start(pid_t *pid, const char *path, char **argv, const int (*fds)[2], int nfd, bool group) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) == ENOMEM) No_ram();
  for (int i = 0; i < nfd; i++) {
    int rc = fds[i][0] < 0 ? posix_spawn_file_actions_addopen(&fa, fds[i][1], "/dev/null", O_RDONLY, 0)
                           : posix_spawn_file_actions_adddup2(&fa, fds[i][0], fds[i][1]);
    if (rc == ENOMEM) No_ram();  // the command would start with radad's own descriptors
  }
  int rc = path ? posix_spawn(pid, path, nfd ? &fa : nullptr, &attr, argv, environ)
                : posix_spawnp(pid, argv[0], nfd ? &fa : nullptr, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Starts the program path (argv[0] along PATH when path is empty) with the
// current environment, its descriptors duplicated as in fds (nfd pairs);
// returns 0 and the pid in *pid, or the errno why it could not be run.  A
// program named by its path is started by a child of its own, which resets
// only radad's handlers (posix_spawn's child resets every signal, some 120
// system calls while radad waits for it); a name looked up along PATH goes
// to posix_spawnp, and so does every program where such a child cannot be made.
// With group set the program leads a process group of its own.  While a
// library is preloaded (LD_PRELOAD: tools that record or wrap each command
// start) the C library's posix_spawn starts every program, so that the
// tool sees it; the child's own system calls would bypass it.
static int _start_program(pid_t *pid, const std::string &path, char **argv, const int (*fds)[2], int nfd,
                          bool group) {
  if (path.empty() && strchr(argv[0], '/') == NULL) return _posix_start(pid, nullptr, argv, fds, nfd, group);
  const char *preload = getenv("LD_PRELOAD");
  if (preload != nullptr && *preload != '\0')
    return _posix_start(pid, path.empty() ? argv[0] : path.c_str(), argv, fds, nfd, group);
  static SPAWN s;
  alignas(64) static char stack[64 * 1024];
  s.sp_path = path.empty() ? argv[0] : path.c_str();
  s.sp_argv = argv;
  s.sp_nfd = nfd;
  for (int i = 0; i < nfd; i++) s.sp_fd[i][0] = fds[i][0], s.sp_fd[i][1] = fds[i][1];
  s.sp_errno = 0;
  s.sp_group = group;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &s.sp_mask);  // no handler of radad's may run in the child
  // CLONE_VFORK: radad goes on once the child runs the program or has ended.
  pid_t p = clone(_spawn_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
  int err = p < 0 ? errno : s.sp_errno;
  pthread_sigmask(SIG_SETMASK, &s.sp_mask, nullptr);
  if (p < 0 && (err == ENOSYS || err == EPERM || err == EINVAL))
    return _posix_start(pid, s.sp_path, argv, fds, nfd, group);
  if (p < 0) return err;
  if (err != 0) {  // the child has ended without running the program
    while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = p;
  return 0;
}

// Starts argv[0], found along PATH, as _start_program does.  A program found
// before that no longer runs from where it was found is looked for again.
static int _start_found(pid_t *pid, char **argv, const int (*fds)[2], int nfd, bool group) {
  bool known = false;
  std::string program = _program_path(argv[0], &known);
  int rc = _start_program(pid, program, argv, fds, nfd, group);
  if (rc != 0 && known && access(program.c_str(), X_OK) != 0) {
    _found.erase(argv[0]);
    program = _program_path(argv[0], &known);
    rc = _start_program(pid, program, argv, fds, nfd, group);
  }
  return rc;
}

// ---------------------------------------------------------------- stopping commands
//
// Each job, and each command radad waits for unless it may use radad's
// terminal, leads a process group of its own, so that a stop signal sent to
// radad alone reaches everything the command started.  After the signal the
// commands get a grace period to end; what is left of them then is ended
// with SIGKILL, so that no process of a recipe outlives radad.  A process
// that left radad's session (setsid, a daemon) is not radad's to end.

static const long _GRACE_MS = 2000;   // how long commands have to end after a stop signal
static struct timespec _stop_began;   // when radad began to wait for them
static bool _stop_timed = false;      // _stop_began is set

// The milliseconds since radad began to wait after a stop signal; 0 the first time.
static long _stop_waited() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (!_stop_timed) {
    _stop_began = now;
    _stop_timed = true;
  }
  return (now.tv_sec - _stop_began.tv_sec) * 1000 + (now.tv_nsec - _stop_began.tv_nsec) / 1000000;
}

static bool _grace_over() { return _stop_waited() >= _GRACE_MS; }

// A short pause between looks at the commands that are ending.
static void _nap() {
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Whether the commands radad waits for lead process groups of their own: not
// when radad runs in the foreground of its terminal, where a command may read
// the terminal and takes the terminal's signals with radad.  A job's copy of
// radad keeps its commands in its own group, which the radad above it ends.
static bool _commands_grouped() {
  static int grouped = -1;
  if (grouped < 0) {
    grouped = 1;
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      if (tcgetpgrp(fd) == getpgrp()) grouped = 0;
      close(fd);
    }
  }
  return grouped == 1 && !In_job;
}

// One process as /proc shows it.
struct PROCINFO {
  pid_t pi_pid, pi_ppid, pi_pgrp, pi_sid;
  char pi_state;  // 'Z' for a process that has ended and was not waited for yet
};

// The processes of the system, from /proc.
static std::vector<PROCINFO> _processes() {
  std::vector<PROCINFO> all;
  DIR *d = opendir("/proc");
  if (d == nullptr) return all;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || strlen(e->d_name) > 20) continue;
    char path[300], buf[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');  // the name may hold blanks and parentheses
    PROCINFO pi{};
    int ppid, pgrp, sid;
    if (p == nullptr || sscanf(p + 1, " %c %d %d %d", &pi.pi_state, &ppid, &pgrp, &sid) != 4) continue;
    pi.pi_pid = (pid_t)atoi(e->d_name);
    pi.pi_ppid = ppid;
    pi.pi_pgrp = pgrp;
    pi.pi_sid = sid;
    all.push_back(pi);
  }
  closedir(d);
  return all;
}

// The processes below root in radad's session: a process that left the
// session is not followed.
static std::vector<pid_t> _descendants(pid_t root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  pid_t session = getsid(0);
  for (const PROCINFO &pi : _processes())
    if (pi.pi_sid == session) children[pi.pi_ppid].push_back(pi.pi_pid);
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      found.push_back(c);
      todo.push_back(c);
    }
    children.erase(it);
  }
  return found;
}

// Sends sig to the command pid and everything it started: its process group
// when it leads one, and every process below it in radad's session.
static void _signal_tree(pid_t pid, bool group, int sig) {
  std::vector<pid_t> below = _descendants(pid);
  if (group) kill(-pid, sig);
  kill(pid, sig);
  for (pid_t p : below) kill(p, sig);
}

// Whether the process group led by pid still has a process that runs: one
// that has ended counts no more, though nobody may have waited for it yet.
static bool _group_left(pid_t pid) {
  if (kill(-pid, 0) != 0) return false;
  for (const PROCINFO &pi : _processes())
    if (pi.pi_pgrp == pid && pi.pi_state != 'Z') return true;
  return false;
}

// After a stop signal, the group of a command that has ended: what is left
// of it had the signal too and gets the rest of the grace period.
static void _end_group(pid_t pid) {
  while (_group_left(pid) && !_grace_over()) _nap();
  if (_group_left(pid)) kill(-pid, SIGKILL);
}

// Waits for the command pid, which leads a process group of its own when
// group is set, and returns its wait status (-1 when it cannot be waited
// for).  After a stop signal it gets the grace period, then it is ended
// with what it started; a job's copy of radad leaves that to the radad
// above it.
static int _wait_command(pid_t pid, bool group) {
  int status = 0;
  bool told = false, killed = false;  // its tree has been sent the signal, SIGKILL
  for (;;) {
    bool waiting = _pending_sig && !In_job && !killed;  // for the grace period to end
    pid_t w = waitpid(pid, &status, waiting ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    if (!waiting) continue;
    if (!told && !group && !_from_terminal) _signal_tree(pid, false, _pending_sig);  // sent to radad alone
    told = true;
    if (_grace_over()) {
      _signal_tree(pid, group, SIGKILL);
      killed = true;
    } else {
      _nap();
    }
  }
  if (_pending_sig && !In_job && group) _end_group(pid);
  return status;
}

// Starts argv[0] along PATH with the current environment and waits for it; returns its
// wait status, or -1 with errno set when it cannot be started.  The command of a
// target's recipe inherits the jobserver's descriptors, so that a sub-build it
// starts shares the job tokens; other commands do not see them.
static int _spawn_and_wait(char **argv, int job) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid;
  Check_interrupt();
  int js[2], fds[2][2];
  int nfds = job ? Jobserver_fds(js) : 0;
  for (int i = 0; i < nfds; i++) fds[i][0] = fds[i][1] = js[i];  // clears close-on-exec
  bool group = _commands_grouped();
  _in_flight = 1;
  int rc = _start_found(&pid, argv, fds, nfds, group);
  if (rc != 0) {
    _in_flight = 0;
    errno = rc;
    return -1;
  }
  _child_group = group;
  _child_pid = pid;
  if (_pending_sig) kill(group ? -pid : pid, _pending_sig);
  _spare_tokens_back();
  int status = _wait_command(pid, group);
  _child_pid = 0;
  _child_group = 0;
  _in_flight = 0;
  return status;
}

// Starts argv[0] for the one-line job being started, its input the null device
// and its output the job's captures; returns 0, or -1 with errno set when it
// cannot be started.
static int _spawn_job(char **argv) {
  JOB *j = _spawning;
  static int null = open("/dev/null", O_RDONLY | O_CLOEXEC);  // opened once, not by every child
  int fds[5][2] = {{null, 0}, {j->jb_out, 1}, {j->jb_err >= 0 ? j->jb_err : j->jb_out, 2}};
  int js[2];
  int nfds = Jobserver_fds(js);  // a sub-build the job starts shares the tokens
  for (int i = 0; i < nfds; i++) fds[3 + i][0] = fds[3 + i][1] = js[i];
  pid_t pid;
  int rc = _start_found(&pid, argv, fds, 3 + nfds, true);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  j->jb_pid = pid;
  j->jb_ignore = _ignore;
  return 0;
}

int runargv(CELLPTR target, int ignore, int group, int last, int shell, char *cmd) {
  _add_child(target, ignore);
  int status = 0;
  if (Tracing()) Trace_command(target, cmd);
  if (!_is_noop(cmd)) {
    char **argv = Pack_argv(group, shell, cmd);
    if (!argv[0])
      status = 0;
    else if (!strcmp(argv[0], "echo"))
      _echo(argv);
    else {
      // $(shell ...) in the line, or a .REMOVE made meanwhile, is waited for as always
      if (_spawning != nullptr && target == _spawning->jb_target && !Wait_for_completion && Hold_jobs == 0) {
        status = _spawn_job(argv);
        if (status == 0) {
          _valid = -1;  // the command runs as a job: radad judges it when it has ended
          return 0;
        }
      } else {
        status = _spawn_and_wait(argv, target != Root && !In_shell_function());
        if (_pending_sig) {  // the interrupt ends the run through the handler
          _quitting = 1;
          _quit_fn(_pending_sig);
        }
      }
      if (status == -1) Error("%s: %s", argv[0], strerror(errno));
    }
  }
  _finished_child(status);
  if (last && !Doing_bang) Update_time_stamp(target);
  return 0;
}

// The reused argument vector; valid until the next call.
static std::vector<char *> _av;

// Returns whether c separates words of a command run directly.
static bool _is_blank(char c) { return c == ' ' || c == '\t'; }

// Words the shell runs itself (built-ins, and the words that open a compound
// command): a line that starts with one keeps the shell even when its only
// metacharacter is an '=' that _needs_shell would pass over.
static bool _shell_builtin(const char *w, size_t n) {
  static const char *const names[] = {"export", "readonly", "local", "declare", "typeset", "alias", "set",
                                      "unset", "eval", "exec", "command", ".", ":", "trap", "cd", "umask",
                                      "ulimit", "read", "shift", "return", "exit", "type", "hash", "wait",
                                      "getopts", "times", "break", "continue", "if", "for", "while",
                                      "until", "case", "{"};
  for (const char *name : names)
    if (strlen(name) == n && strncmp(name, w, n) == 0) return true;
  return false;
}

// Whether cmd holds a character of SHELLMETAS that needs the shell.  An '='
// after the first word (-std=c++17, -DNDEBUG=1) assigns nothing there, so it
// alone does not; one in the first word (NAME=value command) does.
static bool _needs_shell(const char *cmd) {
  const char *p = cmd;
  while (_is_blank(*p)) p++;
  const char *first = p;
  while (*p && !_is_blank(*p)) p++;
  size_t first_len = p - first;
  const char *meta = strpbrk(cmd, Shell_metas);
  if (meta == nullptr) return false;
  if (meta < p || *meta != '=' || strchr(cmd, '\n') != nullptr) return true;
  for (const char *q = meta; *q; q++)
    if (*q != '=' && strchr(Shell_metas, *q) != nullptr) return true;
  return _shell_builtin(first, first_len);
}

char **Pack_argv(int group, int shell, char *cmd) {
  if (_av.capacity() < 64) _av.reserve(64);
  _av.clear();
  if (!cmd || !*cmd) {
    _av.push_back(nullptr);
    return _av.data();
  }
  Packed_shell = shell || group || (Shell_metas && *Shell_metas && _needs_shell(cmd));
  if (Packed_shell) {
    char *sh = group ? GShell : Shell;
    char *flags = group ? GShell_flags : Shell_flags;
    if (!sh || !*sh) Fatal("%sSHELL macro not defined", group ? "GROUP" : "");
    _av.push_back(sh);
    if (flags && *flags) _av.push_back(flags);
    _av.push_back(cmd);
  } else {
    char *p = cmd;
    while (*p) {
      while (_is_blank(*p)) p++;
      if (!*p) break;
      _av.push_back(p);
      while (*p && !_is_blank(*p)) p++;
      if (*p) *p++ = '\0';
    }
  }
  _av.push_back(nullptr);
  return _av.data();
}

// ---------------------------------------------------------------- jobs

// Ends a job's copy of radad: its temporary files go, and how it ended is left
// for the radad that started it.
static void _job_exit(int how, int status) {
  if (Current_target) Unlink_temp_files(Current_target);
  if (_job_slot >= 0) {
    Unlink_temp_files(_job_target);
    _job_result[2 * _job_slot] = how;
    _job_result[2 * _job_slot + 1] = status;
  }
  fflush(stdout);
  fflush(stderr);
  _exit(how == JOB_DONE ? 0 : 1);
}

void Job_quit() { _job_exit(JOB_QUIT, 0); }

int Jobs_running() { return (int)_order.size(); }

// The target whose job Start_job is starting, NULL when none: while it
// waits for a free entry, ended jobs are finished and may remove files.
static CELLPTR _starting = nullptr;

int Job_needs(CELLPTR c, CELLPTR except) {
  auto needs = [c, except](CELLPTR t) {
    if (t == nullptr || t == except) return false;
    for (LINKPTR lp = t->ce_prq; lp != nullptr; lp = lp->cl_next)
      if (lp->cl_prq == c) return true;
    return false;
  };
  if (needs(_starting)) return 1;
  for (JOB *j : _order)
    if (needs(j->jb_target)) return 1;
  return 0;
}

// Per capture file, where the output of the job using it starts.  A capture
// is emptied only once it has grown past _CAPTURE_KEEP, so that a job's
// output costs one look at the end of its capture and one read.
static std::vector<off_t> _capture_at;
static const off_t _CAPTURE_KEEP = 1 << 16;

static off_t &_capture_start(int fd) {
  if ((size_t)fd >= _capture_at.size()) _capture_at.resize(fd + 1, 0);
  return _capture_at[fd];
}

// Returns a file that holds what a job writes, read back when it is finished.
static int _capture_file() {
  if (!_captures.empty()) {
    int fd = _captures.back();
    _captures.pop_back();
    return fd;
  }
  int fd = memfd_create("radad-job", MFD_CLOEXEC);
  if (fd < 0) {
    FILE *fp = tmpfile();
    if (fp != nullptr) fd = fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0);
    if (fp != nullptr) fclose(fp);
  }
  if (fd >= 0) _capture_start(fd) = 0;
  return fd;
}

// Whether standard output and standard error are one file, so that a job
// writes both into one capture and their order is kept.
static bool _one_stream() {
  struct stat o, e;
  return fstat(1, &o) == 0 && fstat(2, &e) == 0 && o.st_dev == e.st_dev && o.st_ino == e.st_ino;
}

// Sets up the process table on the first job.
static void _init_jobs() {
  _slots = Max_proc > 1 ? Max_proc : 1;
  void *m = mmap(nullptr, sizeof(int) * 2 * _slots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) No_ram();
  _job_result = (int *)m;
  _job_pid = (volatile sig_atomic_t *)Radad_calloc(_slots, sizeof(sig_atomic_t));
  _njobs = _slots;
  _one_capture = _one_stream();
}

// Writes what the job wrote into capture fd to descriptor to and keeps the
// capture for another job, whose output follows from its end.
static void _print_capture(int fd, int to) {
  if (fd < 0) return;
  off_t &from = _capture_start(fd);
  off_t size = lseek(fd, 0, SEEK_END);  // also where the next job writes
  if (size > from) {
    Progress_erase();
    char buf[65536];
    for (off_t at = from; at < size;) {
      ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      for (ssize_t w = 0; w < n;) {
        ssize_t k = write(to, buf + w, n - w);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        w += k;
      }
      at += n;
    }
  }
  from = size > 0 ? size : 0;
  if (size >= _CAPTURE_KEEP || size < 0) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
      close(fd);  // a capture that cannot be emptied is not used again
      return;
    }
    from = 0;
  }
  _captures.push_back(fd);
}

// The job's copy of radad: it runs the recipe as radad would, with the null
// device as input and its output captured, and never returns.
[[noreturn]] static void _run_job(JOB *j) {
  setpgid(0, 0);  // the job's commands are its group, which radad signals as one
  In_job = 1;
  _job_slot = j->jb_slot;
  _job_target = j->jb_target;
  Trace_in_job(j->jb_target);
  _njobs = 0;  // the other jobs are not this copy's to signal
  _order.clear();
  _live = 0;
  _by_pid.clear();
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
    if (null != 0) close(null);
  }
  dup2(j->jb_out, 1);
  dup2(j->jb_err >= 0 ? j->jb_err : j->jb_out, 2);
  Exec_commands(j->jb_target);
  _job_exit(JOB_DONE, 0);
}

// The end of a job, the one place where a job's result comes back: its output
// is printed as one block, and radad does for its target what it does after a
// target's last command (result, temporary files, time stamp), reading the
// target's name in the directory the job was started from.
static void _finish_job(JOB *j, int abort_flg) {
  CELLPTR cp = j->jb_target;
  int how = j->jb_how, status = j->jb_status;
  fflush(stdout);
  fflush(stderr);
  _print_capture(j->jb_out, 1);
  _print_capture(j->jb_err, 2);
  if (how == JOB_SYNC) {  // judged as it started: only its output was held back
    delete j;
    Release_waiting(cp);
    return;
  }

  if (!j->jb_direct && (!WIFEXITED(j->jb_wstatus) || how == JOB_LOST)) {  // the copy itself was killed
    how = JOB_FAILED;
    status = j->jb_wstatus;
  }
  if (_pending_sig) abort_flg = 1;

  Stat_cache_clear();  // the job has changed files
  std::string back;
  if (Pwd != nullptr && j->jb_dir != Pwd) {
    back = Pwd;
    if (Set_dir(j->jb_dir.c_str()) != 0) back.clear();
  }
  Unlink_temp_files(cp);
  if (how == JOB_DONE) {
    Update_time_stamp(cp);
  } else if (j->jb_direct && j->jb_ignore && !abort_flg) {
    Handle_result(status, TRUE, 0, cp);  // quiet unless -v, as a command ignored in radad itself
    Update_time_stamp(cp);
  } else if (how == JOB_QUIT && !abort_flg && !_stopping) {
    // the copy stopped on an error it reported itself: the run stops
    Forget_state(cp);
    if (!back.empty()) Set_dir(back.c_str());
    delete j;
    Quit();
  } else {
    if (how == JOB_QUIT) status = -1;
    Forget_state(cp);
    Handle_result(status, FALSE, abort_flg ? 1 : (_stopping ? 2 : 0), cp);
    if (!abort_flg && !_stopping) {
      Update_time_stamp(cp);  // under -k: the target is marked failed
      cp->ce_attr &= ~AT_CMD_FAILED;
    }
  }
  if (!back.empty()) {
    Set_dir(back.c_str());
    Stat_cache_clear();
  }
  delete j;
  Release_waiting(cp);
}

// Finishes, in start order, the jobs that have ended; returns how many.
static int _finish_ready(int abort_flg) {
  int finished = 0;
  while (!_order.empty() && _order.front()->jb_slot < 0) {
    JOB *j = _order.front();
    _order.pop_front();
    _finish_job(j, abort_flg);
    finished++;
  }
  if (_order.empty()) _failure_ahead = 0;
  if (finished > 0) Progress_redraw();
  return finished;
}

// The exit status of the job j for its trace event: 0 when it succeeded,
// the status of its failed command, or 128 and the number of a signal.
static int _exit_code(JOB *j) {
  int st = j->jb_how == JOB_DONE || j->jb_how == JOB_SYNC ? 0 : j->jb_status;
  if (!j->jb_direct && !WIFEXITED(j->jb_wstatus)) st = j->jb_wstatus;
  if (st == -1) return 1;
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// Records how the job j, whose process has ended with wait status st, ended.
static void _ended(JOB *j, int st) {
  int slot = j->jb_slot;
  j->jb_wstatus = st;
  if (j->jb_direct) {
    j->jb_how = st == 0 ? JOB_DONE : JOB_FAILED;
    j->jb_status = st;
    if (st != 0 && !j->jb_ignore) _failure_ahead = 1;
  } else {
    j->jb_how = _job_result[2 * slot];
    j->jb_status = _job_result[2 * slot + 1];
    if (!(WIFEXITED(st) && j->jb_how == JOB_DONE)) _failure_ahead = 1;
  }
  j->jb_slot = -1;
  _job_pid[slot] = 0;
  _live--;
  if (Tracing()) Trace_run_end(j->jb_target, _exit_code(j));
  Progress_end(j->jb_target);
  _by_pid.erase(j->jb_pid);
}

// Waits for one job's process to end (with WNOHANG in options: takes one that
// has ended, if any) and finishes, in start order, the jobs that can be;
// returns how many were finished, -1 when no job runs.
static int _wait_one(int abort_flg, int options = 0) {
  if (_live == 0) return -1;
  if (!(options & WNOHANG)) _spare_tokens_back();
  int st = 0;
  pid_t w = waitpid(-1, &st, options);
  if (w < 0 && errno == EINTR) {
    if (!_stopping) Check_interrupt();
    return 0;
  }
  if (w == 0 || (w < 0 && (options & WNOHANG))) return 0;
  if (w > 0) {
    auto it = _by_pid.find(w);
    if (it != _by_pid.end()) _ended(it->second, st);
  } else {  // no child left to wait for (never expected): every running job counts as lost
    while (!_by_pid.empty()) _ended(_by_pid.begin()->second, -1);
  }
  return _finish_ready(abort_flg);
}

// Whether the job of pid has not been finished yet.
static bool _pending(pid_t pid) {
  for (JOB *j : _order)
    if (j->jb_pid == pid) return true;
  return false;
}

int Wait_for_child(int abort_flg, int pid) {
  _spare_tokens_back();
  if (_order.empty()) return 0;
  if (pid > 0) {  // that job, and those started before it
    while (_pending(pid))
      if (_wait_one(abort_flg) < 0) break;
    return 1;
  }
  while (!_order.empty())
    if (_wait_one(abort_flg) != 0) break;
  return 1;
}

// Puts back radad's standard output after the echo of a one-line job.
static void _end_capture() {
  if (!_capturing) return;
  fflush(stdout);
  dup2(_saved_stdout, 1);
  _capturing = false;
}

// Starts the job j of a one-line recipe without a copy of radad: the line is
// expanded and echoed here, into the job's capture, and its command started
// directly; a built-in command is over at once.  Returns false when the
// recipe is not one line.
static bool _start_direct(JOB *j) {
  CELLPTR cp = j->jb_target;
  if (cp->ce_recipe == nullptr || cp->ce_recipe->st_next != nullptr || (cp->ce_flag & CF_GROUP_RECIPE))
    return false;
  j->jb_direct = true;
  fflush(stdout);
  if (_saved_stdout < 0) _saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 0);
  _capturing = _saved_stdout >= 0 && dup2(j->jb_out, 1) >= 0;
  _spawning = j;
  Exec_commands(cp);
  _spawning = nullptr;
  _end_capture();
  if (j->jb_pid > 0) {
    _job_pid[j->jb_slot] = j->jb_pid;
    _live++;
    _by_pid[j->jb_pid] = j;
  } else {
    j->jb_how = JOB_SYNC;
    j->jb_slot = -1;
    if (Tracing()) Trace_run_end(cp, 0);
    Progress_end(cp);
  }
  _order.push_back(j);
  if (j->jb_pid > 0 && _pending_sig) kill(-j->jb_pid, _pending_sig);
  _finish_ready(FALSE);
  return true;
}

// The start of a job, the one place where a job begins: it waits for a free
// entry, then forks the copy of radad that runs cp's recipe.
void Start_job(CELLPTR cp, const char *dir) {
  if (_slots == 0) _init_jobs();
  struct STARTING {
    explicit STARTING(CELLPTR cp) { _starting = cp; }
    ~STARTING() { _starting = nullptr; }
  } starting(cp);
  // A free entry, and a jobserver token for every job beside the running
  // ones.  After a failure that ends the run nothing new starts: the failure
  // is finished first (without -k it stops the run there).  A job that has
  // ended is looked for first, also when a free entry is at hand: a run of
  // built-in commands, which take none, would otherwise never learn of it.
  if (_live > 0) _wait_one(FALSE, WNOHANG);
  for (;;) {
    if (_failure_ahead && !Continue && !_order.empty()) {
      _wait_one(FALSE);
      continue;
    }
    int limit = Max_proc < _slots ? Max_proc : _slots;
    if (Jobserver_slots() < limit) limit = Jobserver_slots();
    // A job that has ended hands its token on, saving a look at the jobserver.
    if (_live > 0 && _live < limit && Jobserver_held() < _live && _wait_one(FALSE, WNOHANG) != 0) continue;
    if (_live < limit && Jobserver_slot_for_job(_live)) break;
    _wait_one(FALSE);
  }
  int slot = 0;
  while (_job_pid[slot] != 0) slot++;

  Stat_cache_clear();  // the readers of time stamps stop before the fork
  Note_recipe_start(cp);
  fflush(stdout);
  fflush(stderr);
  _job_result[2 * slot] = JOB_LOST;
  _job_result[2 * slot + 1] = 0;
  Trace_run_start(cp, dir);
  Progress_start(cp);
  JOB *j = new JOB{0, slot, cp, dir ? dir : (Pwd ? Pwd : ""), _capture_file(), -1, 0, JOB_LOST, 0, false, 0};
  if (!_one_capture) j->jb_err = _capture_file();
  if (j->jb_out >= 0 && _start_direct(j)) {
    Jobserver_job_ended(_live);  // a built-in command is already over: its token goes back
    return;
  }
  if (Tracing()) Trace_job_copy(cp);
  pid_t pid = j->jb_out >= 0 ? fork() : -1;
  if (pid == 0) _run_job(j);
  if (pid < 0) {  // no copy can be made: the recipe runs here
    if (j->jb_out >= 0) _captures.push_back(j->jb_out);
    if (j->jb_err >= 0) _captures.push_back(j->jb_err);
    delete j;
    int wait = Wait_for_completion;
    Wait_for_completion = TRUE;
    int rval = Exec_commands(cp);
    Wait_for_completion = wait;
    if (Tracing()) Trace_run_end(cp, rval == -1 ? 1 : 0);
    Progress_end(cp);
    Jobserver_job_ended(_live);
    return;
  }
  setpgid(pid, pid);  // also here: a signal may be passed on before the copy has run
  j->jb_pid = pid;
  _job_pid[slot] = pid;
  _live++;
  _by_pid[pid] = j;
  _order.push_back(j);
  if (_pending_sig) kill(-pid, _pending_sig);
}

// Called by Quit.  After an error the jobs still running are waited for and
// what they finish stays made; after an interrupt, they get the signal too
// and are aborted.
void Clean_up_processes() {
  if (_spawning != nullptr) {  // stopped while a one-line job was being started
    _end_capture();
    _print_capture(_spawning->jb_out, 1);
    _spawning = nullptr;
  }
  _abort_flg = 1;
  _finished_child(-1);
  _stopping = 1;
  // Every job that ran is finished, its output printed: also those that
  // ended before the failure that stops the run was finished.  After a stop
  // signal the jobs get the grace period, then what is left of them is
  // ended, and the groups of those that ended are emptied the same way.
  std::vector<pid_t> groups;
  bool grouped = false, killed = false;
  while (!_order.empty()) {
    int options = 0;
    if (_pending_sig && !grouped) {
      for (JOB *j : _order)
        if (j->jb_slot >= 0) groups.push_back(j->jb_pid);
      grouped = true;
    }
    if (_pending_sig && !killed) {
      if (_grace_over()) {
        for (JOB *j : _order)
          if (j->jb_slot >= 0) _signal_tree(j->jb_pid, true, SIGKILL);
        killed = true;  // they end at once: waited for as usual
      } else {
        options = WNOHANG;
      }
    }
    int finished = _wait_one(_pending_sig != 0, options);
    if (finished < 0) {
      _finish_ready(_pending_sig != 0);
      break;
    }
    if (finished == 0 && options == WNOHANG) _nap();
  }
  for (pid_t g : groups) _end_group(g);
}

// Handler of the interrupt signals: a running child gets the signal too and is waited
// for. The teardown allocates and writes files, which a signal handler must not do
// (the signal may have come in the middle of an allocation), so it only records the
// signal; the run then ends through the installed handler at the next safe point.
// Later signals are ignored.
static void _on_signal(int sig, siginfo_t *info, void *) {
  if (_quitting || _pending_sig) return;
  _pending_sig = sig;
  _from_terminal = info != nullptr && info->si_code == SI_KERNEL;
  if (_in_flight && _child_pid) kill(_child_group ? -_child_pid : _child_pid, sig);
  for (int i = 0; i < _njobs; i++)
    if (_job_pid[i]) kill(-_job_pid[i], sig);
}

// Handler of SIGTSTP (Ctrl-Z): the jobs and a command in a group of its own
// do not get the terminal's signal, so they are stopped with radad, which
// then stops as the default action would, and go on when radad does.
static void _on_suspend(int) {
  int saved = errno;
  for (int i = 0; i < _njobs; i++)
    if (_job_pid[i]) kill(-_job_pid[i], SIGTSTP);
  pid_t child = _in_flight && _child_group ? _child_pid : 0;
  if (child) kill(-child, SIGTSTP);
  kill(getpid(), SIGSTOP);
  for (int i = 0; i < _njobs; i++)
    if (_job_pid[i]) kill(-_job_pid[i], SIGCONT);
  if (child) kill(-child, SIGCONT);
  errno = saved;
}

int Interrupt_pending() { return _pending_sig && !_quitting; }

unsigned Interrupt_polls = 0;

void Check_interrupt() {
  if (_pending_sig && !_quitting && !_in_flight) {
    _quitting = 1;
    _quit_fn(_pending_sig);
  }
}

// Sets sig to be ignored and returns whether it was ignored before.
static bool _was_ignored(int sig) {
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(sig, &ign, &old);
  return old.sa_handler == SIG_IGN;
}

void Catch_signals(void (*fn)(int)) {
  _quit_fn = fn;
  _nhandled = 0;
  for (int sig : _signals) {
    if (_was_ignored(sig)) continue;
    _handled[_nhandled++] = sig;
    struct sigaction sa{};
    sa.sa_sigaction = _on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : _signals) sigaddset(&sa.sa_mask, s);
    sigaction(sig, &sa, nullptr);
  }
  if (!_was_ignored(SIGTSTP)) {
    _handled[_nhandled++] = SIGTSTP;
    struct sigaction sa{};
    sa.sa_handler = _on_suspend;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
  }
}

void Clear_signals() {
  for (int i = 0; i < _nhandled; i++) signal(_handled[i], SIG_DFL);
  _nhandled = 0;
}
