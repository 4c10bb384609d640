// Diagnostics in the one fixed layout, and the orderly teardown of a run.
#include "radad.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>

char _warn = 1;  // warnings enabled at all

static int errflg = 1;      // the message being reported is an error
static int warnflg = 0;     // the message being reported is a warning
static int _dont_quit = 0;  // .ERROR is being made or has been made
static int _quitting = 0;   // the teardown has started
static int _in_handler = 0; // the recipe of .ERROR is running now

// Thrown by a stopping error while .ERROR is being made, so that the
// making of .ERROR is abandoned and the teardown can complete.  It unwinds
// the calls of Make under _handle_quit without their clean-up (conditional
// macros popped, directories popped, automatic macros dropped).  That is
// safe: Quit goes on straight to Epilog and the exit, changing back to
// MAKEDIR first; the state file it writes was named when it was read, and
// neither its records nor the removal of temporary files depend on what that
// clean-up would restore.
struct _Abandon_error_target {};

static void _handle_quit(const char *name);

// The place a message names instead of the current file and line (Warning_at).
static const char *_at_file = NULL;
static int _at_line = 0;

// The indented line the next message carries below it (Hint); empty for none.
static std::string _hint;

// Prints one line in the message layout: the program name, the position in
// the open makefile if any, the label (such as "Error -- ") and the text.
// The line goes out in one write, so that many lines stay cheap.
static void _print_message(const char *label, const char *fmt, va_list args) {
  Progress_erase();
  fflush(stdout);
  std::string line = std::string(Pname ? Pname : "radad") + ":  ";
  const char *fname = _at_file != NULL ? _at_file : Filename();
  int lineno = _at_file != NULL ? _at_line : Line_number;
  if (fname != NULL) line += std::string(fname) + ":  line " + std::to_string(lineno) + ":  ";
  line += label;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(NULL, 0, fmt, copy);
  va_end(copy);
  if (n > 0) {
    size_t at = line.size();
    line.resize(at + n + 1);
    vsnprintf(&line[at], n + 1, fmt, args);
    line.resize(at + n);
  }
  line += '\n';
  if (!_hint.empty()) {
    line += "    " + _hint + '\n';
    _hint.clear();
  }
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

// What follows an error message: the run stops unless -k is in force.
static void _after_error() {
  if (Continue) {
    Error_count++;  // passed over by -k: the run must not end with 0
    return;
  }
  if (_in_handler) throw _Abandon_error_target();  // skips Make's clean-up: see the type
  if (_dont_quit) exit(255);  // teardown past .ERROR: just end
  Quit();
}

// Prints one message; stops the run for an error unless -k is in force.
static void errargs(const char *fmt, va_list args) {
  int show_warn = _warn && warnflg && !(Glob_attr & AT_SILENT);
  if (!errflg && !show_warn) {
    _hint.clear();  // the hint goes with its message
    return;
  }

  _print_message(errflg ? "Error -- " : "Warning -- ", fmt, args);
  if (errflg) _after_error();
}

// Reports an error that always stops the run.
void Fatal(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Continue = FALSE;
  errargs(fmt, args);
  va_end(args);
}

// Reports an error; the run stops unless -k is in force.
void Error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  errargs(fmt, args);
  va_end(args);
}

// Reports a warning when warnings are on and .SILENT is not global.
void Warning(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  warnflg = 1;
  errflg = 0;
  errargs(fmt, args);
  errflg = 1;
  warnflg = 0;
  va_end(args);
}

// Gives the next message a line of its own below it, indented, saying what
// to do about it.  The line goes out with that message only: when warnings
// are off, neither is shown.
void Hint(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(NULL, 0, fmt, copy);
  va_end(copy);
  _hint.assign(n > 0 ? (size_t)n + 1 : 1, '\0');
  if (n > 0) vsnprintf(&_hint[0], n + 1, fmt, args);
  _hint.resize(n > 0 ? (size_t)n : 0);
  va_end(args);
}

// The reason for the system error err, as a message states it (in lower
// case: "no space left on device").
std::string Reason_text(int err) {
  std::string r = strerror(err);
  if (r.size() > 1 && r[0] >= 'A' && r[0] <= 'Z' && r[1] >= 'a' && r[1] <= 'z') r[0] = (char)(r[0] - 'A' + 'a');
  return r;
}

// Prints a line in the message layout with the given label, whatever the
// switches say; never stops the run.
void Report(const char *label, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _print_message(label, fmt, args);
  va_end(args);
}

// Reports a warning about a line read earlier: the message names that file
// and line, in the same layout.
void Warning_at(const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _at_file = file;
  _at_line = line;
  warnflg = 1;
  errflg = 0;
  errargs(fmt, args);
  errflg = 1;
  warnflg = 0;
  _at_file = NULL;
  va_end(args);
}

// Reports an error about a line read earlier, naming that file and line;
// the run stops as after Error.  The place is dropped before the teardown
// can print anything of its own.
void Error_at(const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _at_file = file;
  _at_line = line;
  _print_message("Error -- ", fmt, args);
  _at_file = NULL;
  va_end(args);
  _after_error();
}

// Out of memory.  The room set aside at the start goes back first, so that
// the teardown (the state file, the temporary files) finds some; the message
// is written without allocating.  A second failure while the first is being
// handled ends the run at once.
static void *_reserve = NULL;             // given back by No_ram
static const size_t _RESERVE = (size_t)1 << 20;
static volatile sig_atomic_t _no_ram = 0;  // 1 once No_ram is handling a failure, 2 once it has printed
static std::atomic<bool> _helper_no_ram{false};  // a helper thread ran out of memory

// Writes the message of No_ram in the layout of _print_message, without
// allocating: one writev of its pieces.
static void _write_no_ram() {
  fflush(stdout);
  const char *pname = Pname ? Pname : "radad";
  const char *fname = Filename();
  char num[24], *p = num + sizeof num;
  unsigned long n = Line_number > 0 ? (unsigned long)Line_number : 0;
  do *--p = (char)('0' + n % 10);
  while ((n /= 10) != 0);
  if (Line_number < 0) *--p = '-';
  struct iovec iov[7];
  int k = 0;
  auto put = [&](const char *s, size_t len) {
    iov[k].iov_base = (void *)s;
    iov[k++].iov_len = len;
  };
  put(pname, strlen(pname));
  put(":  ", 3);
  if (fname != NULL) {
    put(fname, strlen(fname));
    put(":  line ", 8);
    put(p, (size_t)(num + sizeof num - p));
    put(":  ", 3);
  }
  static const char text[] = "Error -- No more memory\n";
  put(text, sizeof text - 1);
  ssize_t w;
  do w = writev(2, iov, k);
  while (w < 0 && errno == EINTR);
}

void Prepare_no_ram() {
  if (_reserve == NULL) _reserve = malloc(_RESERVE);  // its pages are never touched
  std::set_new_handler(No_ram);
}

thread_local bool In_helper_thread = false;

void No_ram() {
  // A helper thread leaves its work to the main thread, which ends the run
  // when it next looks (Check_ram).
  if (In_helper_thread) {
    _helper_no_ram = true;
    throw std::bad_alloc();
  }
  if (_no_ram != 0) {
    if (_no_ram == 1) _write_no_ram();
    Jobserver_give_all();  // writes alone: the tokens of an outer build are not lost
    _exit(255);
  }
  _no_ram = 1;
  free(_reserve);
  _reserve = NULL;
  Continue = FALSE;
  _write_no_ram();
  _no_ram = 2;
  if (_in_handler) throw _Abandon_error_target();  // as errargs, after the message
  if (_dont_quit) exit(255);
  Quit();
  exit(255);
}

void Check_ram() {
  if (_helper_no_ram.load(std::memory_order_relaxed)) No_ram();
}

// Returns non-zero once the error target has started to be made.
int in_quit() { return _dont_quit; }

// Makes the named target, if the makefiles define it, as the error handler.
// A cell that exists only because its name was read (as a prerequisite, or
// on a line that failed) is no handler: making it would only report a
// second error.
static void _handle_quit(const char *name) {
  HASHPTR hp = Get_name(name, Defs, FALSE);
  if (hp == NULL || hp->var.val.ht.ht_owner == NULL) return;
  CELLPTR cp = hp->var.val.ht.ht_owner;
  if (!(cp->ce_flag & CF_SPECIAL_TARGET)) return;

  Glob_attr |= AT_IGNORE;
  _dont_quit = 1;
  cp->ce_flag |= CF_IS_TARGET;
  _in_handler = 1;
  try {
    Make(cp, NULL);
  } catch (const _Abandon_error_target &) {
  }
  _in_handler = 0;
}

// Tears the run down and exits with 255; returns at once while .ERROR is
// being made.  Also the handler of the interrupt signals.
void Quit(int sig) {
  (void)sig;
  if (In_job) Job_quit();  // a job's copy: the radad that started it tears the run down
  if (_dont_quit) return;
  if (_quitting) exit(255);  // a stop inside the teardown itself
  _quitting = 1;

  while (Closefile() != NULL) {
  }
  Clean_up_processes();
  Progress_erase();
  Trace_flush();
  if (Current_target != NULL) Unlink_temp_files(Current_target);
  _handle_quit(".ERROR");
  if (Makedir != NULL) Set_dir(Makedir);
  Epilog(255);
}
