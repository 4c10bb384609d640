// Running one command: built-ins, argument vectors, the shell, spawning, waiting and signals.
#include "../radad.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

int Packed_shell = 0;

// The process table: the one command in flight.
static CELLPTR _tg = nullptr;
static int _ignore = 0;
static int _valid = -1;
static int _abort_flg = 0;

// Signal state shared with the handler.
static void (*_quit_fn)(int) = nullptr;
static volatile sig_atomic_t _in_flight = 0;   // a child is being started or waited for
static volatile sig_atomic_t _child_pid = 0;   // its pid once started
static volatile sig_atomic_t _pending_sig = 0; // a signal that arrived meanwhile
static volatile sig_atomic_t _quitting = 0;    // the handler has been called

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

// Ends the command in flight: its temporary files go, then its status is judged.
static void _finished_child(int status) {
  if (_valid == -1) return;
  Unlink_temp_files(_tg);
  _valid = -1;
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

// The program name runs, found along PATH as the search of posix_spawnp finds
// it (the first executable regular file); empty when there is none, or when
// name holds a slash and is taken as it stands.  Looking before starting
// spares the child one failed exec per directory that lacks the program.
static std::string _program_path(const char *name) {
  if (*name == '\0' || strchr(name, '/') != NULL) return std::string();
  const char *path = getenv("PATH");
  if (path == NULL) return std::string();  // posix_spawnp's own default applies
  std::string file;
  for (const char *p = path;; p++) {
    const char *end = strchr(p, ':');
    if (end == NULL) end = p + strlen(p);
    file.assign(p, end);
    if (file.empty()) file = ".";  // an empty entry is the current directory
    file += '/';
    file += name;
    struct stat st;
    if (access(file.c_str(), X_OK) == 0 && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
    if (*end == '\0') return std::string();
    p = end;
  }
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
  std::string program = _program_path(argv[0]);
  int fds[2];
  int nfds = job ? Jobserver_fds(fds) : 0;
  posix_spawn_file_actions_t actions;
  if (nfds) {
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < nfds; i++) posix_spawn_file_actions_adddup2(&actions, fds[i], fds[i]);  // clears close-on-exec
  }
  posix_spawn_file_actions_t *acts = nfds ? &actions : nullptr;
  _in_flight = 1;
  int rc = program.empty() ? posix_spawnp(&pid, argv[0], acts, nullptr, argv, environ)
                           : posix_spawn(&pid, program.c_str(), acts, nullptr, argv, environ);
  if (nfds) posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    _in_flight = 0;
    errno = rc;
    return -1;
  }
  _child_pid = pid;
  if (_pending_sig) kill(pid, _pending_sig);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  _child_pid = 0;
  _in_flight = 0;
  return status;
}

int runargv(CELLPTR target, int ignore, int group, int last, int shell, char *cmd) {
  _add_child(target, ignore);
  int status = 0;
  if (!_is_noop(cmd)) {
    char **argv = Pack_argv(group, shell, cmd);
    if (!argv[0])
      status = 0;
    else if (!strcmp(argv[0], "echo"))
      _echo(argv);
    else {
      status = _spawn_and_wait(argv, target != Root && !In_shell_function());
      if (_pending_sig) {  // the interrupt ends the run through the handler
        _quitting = 1;
        _quit_fn(_pending_sig);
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

char **Pack_argv(int group, int shell, char *cmd) {
  if (_av.capacity() < 64) _av.reserve(64);
  _av.clear();
  if (!cmd || !*cmd) {
    _av.push_back(nullptr);
    return _av.data();
  }
  Packed_shell = shell || group || (Shell_metas && *Shell_metas && strpbrk(cmd, Shell_metas));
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

int Wait_for_child(int abort_flg, int pid) {
  (void)abort_flg;
  (void)pid;
  return 1;
}

void Clean_up_processes() {
  _abort_flg = 1;
  _finished_child(-1);
}

// Handler of the interrupt signals: a running child gets the signal too and is waited
// for. The teardown allocates and writes files, which a signal handler must not do
// (the signal may have come in the middle of an allocation), so it only records the
// signal; the run then ends through the installed handler at the next safe point.
// Later signals are ignored.
static void _on_signal(int sig) {
  if (_quitting || _pending_sig) return;
  _pending_sig = sig;
  if (_in_flight && _child_pid) kill(_child_pid, sig);
}

int Interrupt_pending() { return _pending_sig && !_quitting; }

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
  for (int sig : _signals) {
    if (_was_ignored(sig)) continue;
    struct sigaction sa{};
    sa.sa_handler = _on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : _signals) sigaddset(&sa.sa_mask, s);
    sigaction(sig, &sa, nullptr);
  }
}

void Clear_signals() {
  for (int sig : _signals)
    if (!_was_ignored(sig)) signal(sig, SIG_DFL);
}
