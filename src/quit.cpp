// Diagnostics in the one fixed layout, and the orderly teardown of a run.
#include "radad.h"

char _warn = 1;  // warnings enabled at all

static int errflg = 1;      // the message being reported is an error
static int warnflg = 0;     // the message being reported is a warning
static int _dont_quit = 0;  // .ERROR is being made or has been made
static int _quitting = 0;   // the teardown has started
static int _in_handler = 0; // the recipe of .ERROR is running now

// Thrown by a stopping error while .ERROR is being made, so that the
// making of .ERROR is abandoned and the teardown can complete.
struct _Abandon_error_target {};

static void _handle_quit(const char *name);

// Prints one message; stops the run for an error unless -k is in force.
static void errargs(const char *fmt, va_list args) {
  int show_warn = _warn && warnflg && !(Glob_attr & AT_SILENT);
  if (!errflg && !show_warn) return;

  fflush(stdout);
  // The message goes out in one write, so that the messages of builds
  // running side by side do not cut into each other; one too long for the
  // buffer goes out in pieces.
  char text[4096];
  const char *name = Pname ? Pname : "radad";
  const char *kind = errflg ? "Error -- " : "Warning -- ";
  char *fname = Filename();
  int n = fname != NULL ? snprintf(text, sizeof text, "%s:  %s:  line %d:  %s", name, fname, Line_number, kind)
                        : snprintf(text, sizeof text, "%s:  %s", name, kind);
  va_list copy;
  va_copy(copy, args);
  int m = n >= 0 && n < (int)sizeof text ? vsnprintf(text + n, sizeof text - n, fmt, copy) : -1;
  va_end(copy);
  if (m >= 0 && n + m + 1 < (int)sizeof text) {
    text[n + m] = '\n';
    fwrite(text, 1, n + m + 1, stderr);
  } else {
    fprintf(stderr, "%s:  ", name);
    if (fname != NULL) fprintf(stderr, "%s:  line %d:  ", fname, Line_number);
    fputs(kind, stderr);
    vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
  }
  fflush(stderr);

  if (errflg && Continue) Error_count++;  // passed over by -k: the run must not end with 0
  if (errflg && !Continue) {
    if (_in_handler) throw _Abandon_error_target();
    if (_dont_quit) exit(255);  // teardown past .ERROR: just end
    Quit();
  }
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

// Out of memory: always fatal.
void No_ram() {
  Fatal("No more memory");
  exit(255);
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
  if (Current_target != NULL) Unlink_temp_files(Current_target);
  _handle_quit(".ERROR");
  if (Makedir != NULL) Set_dir(Makedir);
  Epilog(255);
}
