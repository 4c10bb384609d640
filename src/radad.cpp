// Entry point, command line, start-up order and the stack of open makefiles.
#include "radad.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

// Switches set from the command line and shared state of the driver.
int Continue = 0;
char Comment = 0;
char Get_env = 0;
int Force = 0;
int Target = 0;
int If_expand = 0;
int Listing = 0;
int Readenv = 0;
int Rules = 1;
int Trace = 0;
int Touch = 0;
int Check = 0;
int Makemkf = 0;
int No_exec = 0;
uint16 Verbose = 0;
int Transitive = 1;
int Nest_level = 0;
int Line_number = 0;
int Suppress_temp_file = 0;
int Skip_to_eof = 0;
char *Pname = NULL;

// Root and Targets are defined by system, Current_target by make and
// Buffer by tables.
int Wait_for_completion = 0;
int Doing_bang = 0;

#ifndef RADAD_NOTICE
#define RADAD_NOTICE "a makefile-driven build tool"
#endif

// ---------------------------------------------------------------- file stack

struct _open_file {
  FILE *file;         // the open stream
  char *name;         // private copy of the name, "stdin" for standard input
  int numb;           // Line_number of the opening file when this one was opened
  std::string *text;  // the text the stream reads, when it was read ahead
  size_t at;          // where the next line of text starts
};

static _open_file ftab[MAX_INC_DEPTH];
static int next_file_slot = 0;

// Defines a macro from a text that Def_macro may change in place.
static void _def_text_macro(const char *name, const char *value, int flags) {
  std::string v(value ? value : "");
  Def_macro(name, &v[0], flags);
}

// Refreshes INCDEPTH and INCFILENAME from the file stack.
static void _set_inc_depth() {
  char num[16], *p = num + sizeof num;
  *--p = '\0';
  unsigned depth = (unsigned)next_file_slot;
  do *--p = (char)('0' + depth % 10);
  while ((depth /= 10) != 0);
  memmove(num, p, (size_t)(num + sizeof num - p));
  _def_text_macro("INCDEPTH", num, MF_PRIVATE | MF_QUIET_REDEF);
  _def_text_macro("INCFILENAME", next_file_slot ? ftab[next_file_slot - 1].name : "",
                  MF_PRIVATE | MF_QUIET_REDEF);
}

// Opens the stream of a file, closed on exec so that commands run meanwhile
// do not inherit it; a folder holds no lines and counts as not opened.
static FILE *_open_stream(const char *name, int mode) {
  FILE *fil = fopen(name, mode ? "we" : "re");
  if (fil == NULL && errno == ENOMEM) No_ram();  // not a file that is missing
  struct stat st;
  if (fil != NULL && fstat(fileno(fil), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(fil);
    fil = NULL;
  }
  return fil;
}

// ---------------------------------------------------------------- reading ahead
//
// A line that includes many makefiles (one dependency file per object) is
// read by a few threads beside the parser: each file whole, in the order the
// parser opens them, at most a window ahead of it.  The parser takes the text
// of the file it opens when that is the next one read ahead, in the same
// directory, and reads it from memory; any other file it opens as before.
// A file that is not a non-empty regular file is left to the parser.  When
// commands may run, or the makefiles have been read, the threads stop and
// what they read is dropped.

namespace {

struct AheadText {
  std::string name;
  std::atomic<int> state{0};  // 0 waiting, 1 being read, 2 read, 3 left to the parser
  std::string text;
};

struct FilesAhead {
  std::mutex mu;
  std::condition_variable cv;     // more to read, or stop
  std::deque<AheadText> files;    // files[0] has the number base
  size_t base = 0;
  size_t next = 0;                // first number no reader has taken
  size_t cursor = 0;              // number of the file the parser opens next
  bool stop = false;
  std::vector<std::thread> pool;
  int dirfd = -1;                 // the directory the names are read from
  std::string dir;                // Pwd then
};

}  // namespace

static FilesAhead &_ahead = *new FilesAhead();
static const size_t _AHEAD_WINDOW = 1024;  // files read ahead of the parser at most
static const size_t _AHEAD_MIN = 16;       // names on a line worth reading ahead

// Reads the regular file name, relative to dirfd, whole into text; false when
// it does not open as one or cannot be read.  Reads no macro (threads call it).
static bool _read_whole(int dirfd, const char *name, std::string &text) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t got = 0;
  try {
    if (ok) text.resize((size_t)st.st_size + 1);
    while (ok) {
      ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += (size_t)n;
      if (got < text.size()) break;  // a short read of a regular file is its end
      text.resize(text.size() * 2);  // the file grew
    }
  } catch (const std::bad_alloc &) {
    // No_ram in a reader thread: the file is left to the parser, which ends
    // the run when it takes it up (Check_ram)
    ok = false;
  }
  close(fd);
  if (!ok) std::string().swap(text);
  text.resize(ok ? got : 0);
  return ok && got > 0;
}

// Reads the file of a, taken from the waiting state, and settles its state.
static void _read_ahead_text(AheadText &a, int dirfd) {
  bool ok = _read_whole(dirfd, a.name.c_str(), a.text);
  a.state.store(ok ? 2 : 3, std::memory_order_release);
}

// A reader thread: takes the files in turn until told to stop.
static void _ahead_reader() {
  FilesAhead &a = _ahead;
  std::unique_lock<std::mutex> lock(a.mu);
  for (;;) {
    a.cv.wait(lock, [&] {
      return a.stop || (a.next < a.base + a.files.size() && a.next < a.cursor + _AHEAD_WINDOW);
    });
    if (a.stop) return;
    AheadText &f = a.files[a.next++ - a.base];
    int waiting = 0;
    if (!f.state.compare_exchange_strong(waiting, 1)) continue;
    lock.unlock();
    _read_ahead_text(f, a.dirfd);
    lock.lock();
  }
}

// Drops the files before the cursor that no reader is reading.
static void _drop_taken(FilesAhead &a) {
  while (!a.files.empty() && a.base < a.cursor && a.files.front().state.load(std::memory_order_acquire) != 1) {
    a.files.pop_front();
    a.base++;
  }
  if (a.next < a.base) a.next = a.base;
}

size_t Read_files_ahead(const std::vector<std::string> &names) {
  FilesAhead &a = _ahead;
  const char *pwd = Pwd ? Pwd : "";
  if (a.dirfd >= 0 && a.dir != pwd) Read_files_ahead_end();
  std::unique_lock<std::mutex> lock(a.mu);
  // a line read while the names of another are still awaited adds none
  if (names.size() < _AHEAD_MIN || a.cursor < a.base + a.files.size()) return 0;
  if (a.dirfd < 0) {
    a.dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (a.dirfd < 0) return 0;
    a.dir = pwd;
  }
  for (const std::string &n : names) {
    a.files.emplace_back();
    a.files.back().name = n;
  }
  if (a.pool.empty()) {
    // one processor is left to the parser; with one only, the parser reads
    // each file itself, in one piece
    a.stop = false;
    Start_threads(a.pool, Reader_threads(), _ahead_reader);  // fewer: the parser reads the rest
  }
  a.cv.notify_all();
  return a.base + a.files.size();
}

void Read_files_ahead_skip(size_t end) {
  FilesAhead &a = _ahead;
  std::unique_lock<std::mutex> lock(a.mu);
  if (end > a.cursor) a.cursor = end;
  _drop_taken(a);
}

void Read_files_ahead_end() {
  FilesAhead &a = _ahead;
  if (a.dirfd < 0) return;
  {
    std::unique_lock<std::mutex> lock(a.mu);
    a.stop = true;
  }
  a.cv.notify_all();
  for (std::thread &t : a.pool) t.join();
  a.pool.clear();
  Check_ram();
  a.files.clear();
  a.base = a.next = a.cursor = 0;
  close(a.dirfd);
  a.dirfd = -1;
}

// The text of name when it is the next file read ahead, in the current
// directory; NULL when the stream is to be opened as before.
static std::string *_take_ahead(const char *name) {
  FilesAhead &a = _ahead;
  if (a.dirfd < 0 || a.dir != (Pwd ? Pwd : "")) return NULL;
  std::unique_lock<std::mutex> lock(a.mu);
  if (a.cursor >= a.base + a.files.size()) return NULL;
  AheadText &f = a.files[a.cursor - a.base];
  if (f.name != name) return NULL;
  a.cursor++;
  if (a.cursor % (_AHEAD_WINDOW / 4) == 0) a.cv.notify_all();
  lock.unlock();
  int state = 0;
  if (f.state.compare_exchange_strong(state, 1)) {
    _read_ahead_text(f, a.dirfd);
    state = f.state.load(std::memory_order_relaxed);
  } else {
    state = f.state.load(std::memory_order_acquire);
  }
  Check_ram();  // a reader that ran out of memory left its file to the parser
  std::string *text = NULL;
  if (state == 2) {
    text = new std::string(std::move(f.text));
  } else if (state == 1) {
    // a reader is at it: rather than wait for a thread that may not run
    // for a while, the parser reads the file too
    text = new std::string();
    if (!_read_whole(a.dirfd, name, *text)) {
      delete text;
      text = NULL;
    }
  }
  lock.lock();
  _drop_taken(a);
  return text;
}

// Opens a makefile (mode 0) or a file for writing (mode 1) and pushes it on
// the stack; returns the stream, or NULL when it cannot be opened.
FILE *Openfile(const char *name, int mode, int err) {
  if (name == NULL || *name == '\0') {
    if (err) Fatal("Openfile:  NIL filename");
    return NULL;
  }
  if (next_file_slot == MAX_INC_DEPTH)
    Fatal("Too many open files. Max nesting level is %d.", MAX_INC_DEPTH);

  FILE *fil = NULL;
  std::string *text = NULL;
  const char *fname = name;
  if (strcmp(name, "-") == 0) {
    fil = stdin;
    fname = "stdin";
  } else {
    text = mode ? NULL : _take_ahead(name);
    if (text != NULL) {
      fil = fmemopen(&(*text)[0], text->size(), "r");
      if (fil == NULL && errno == ENOMEM) No_ram();
      if (fil == NULL) {
        delete text;
        text = NULL;
      }
    }
    if (fil == NULL) fil = _open_stream(name, mode);
  }

  if (Verbose & VB_FILE_IO) {
    printf("%s:  Opening [%s] for %s", Pname, fname, mode ? "write" : "read");
    printf(fil ? " (success)\n" : " (fail)\n");
  }
  if (fil == NULL) {
    if (err) {
      if (mode)
        Fatal("Cannot open file %s for write", name);
      else
        Fatal("File %s not found", name);
    }
    return NULL;
  }

  _open_file &slot = ftab[next_file_slot++];
  slot.file = fil;
  slot.text = text;
  slot.at = 0;
  slot.name = QvStrDup(fname);
  slot.numb = Line_number;
  Line_number = 0;
  _set_inc_depth();
  return fil;
}

int Next_line_read_ahead(FILE *fil, const char **line, size_t *len, size_t most) {
  if (next_file_slot == 0) return -1;
  _open_file &top = ftab[next_file_slot - 1];
  if (top.file != fil || top.text == NULL) return -1;
  const std::string &t = *top.text;
  if (top.at >= t.size()) return 0;
  const char *start = t.data() + top.at;
  size_t look = std::min(t.size() - top.at, most);
  const char *nl = (const char *)memchr(start, '\n', look);
  *len = nl ? (size_t)(nl - start) + 1 : look;
  *line = start;
  top.at += *len;
  return 1;
}

// Closes the current file; returns the stream that becomes current, or NULL.
FILE *Closefile() {
  if (next_file_slot == 0) return NULL;

  _open_file &top = ftab[--next_file_slot];
  if (top.file != stdin) {
    if (Verbose & VB_FILE_IO) printf("%s:  Closing [%s]\n", Pname, top.name);
    fclose(top.file);
  }
  delete top.text;
  top.text = NULL;
  free(top.name);
  top.name = NULL;
  top.file = NULL;
  _set_inc_depth();

  if (next_file_slot > 0) {
    Line_number = top.numb;
    return ftab[next_file_slot - 1].file;
  }
  Line_number = 0;
  return NULL;
}

std::string Unreadable_reason(const char *name) {
  struct stat st;
  int err = 0;
  if (stat(name, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return "";
    }
    err = errno;
  }
  if (err == ENOENT || err == ENOTDIR) return "";  // then "not found" says it
  return Reason_text(err);
}

// Returns the name of the current file, or NULL when none is open.
char *Filename() { return next_file_slot ? ftab[next_file_slot - 1].name : NULL; }

// Returns the number of open files.
int Nestlevel() { return next_file_slot; }

// Tries to open one candidate for reading; remembers it as the last tried.
// An empty candidate names no file and is not counted as tried.
static FILE *_try_name(char *name, char **last) {
  if (name == NULL || *name == '\0') return NULL;
  *last = name;
  return Openfile(name, FALSE, FALSE);
}

// Opens the file named by a macro or by the environment variable of the same
// name: a command-line definition first, then the environment, then the
// macro's value.  The last name tried goes to *rname (a fresh string).
FILE *Search_file(const char *macname, char **rname) {
  FILE *fil = NULL;
  char *last = NULL;
  char *mname = NULL;
  char *ename = NULL;

  HASHPTR hp = Get_name(macname, Macs, FALSE);
  if (hp != NULL) mname = Expand(hp->ht_value ? hp->ht_value : "");
  if (hp != NULL && (hp->ht_flag & MF_PROTECTED)) fil = _try_name(mname, &last);

  if (fil == NULL) {
    char *env = Read_env_string(macname);
    if (env != NULL) {
      ename = Expand(env);
      fil = _try_name(ename, &last);
    }
  }
  if (fil == NULL && hp != NULL) fil = _try_name(mname, &last);

  if (rname != NULL) *rname = last ? QvStrDup(last) : NULL;
  free(mname);
  free(ename);
  return fil;
}

// Opens the first candidate of the list that exists or can be made; goals of
// the run are never taken.  Returns the stream or NULL.
FILE *TryFiles(LINKPTR lp) {
  if (lp == NULL) return NULL;

  int s_trace = Trace, s_touch = Touch, s_check = Check;
  Trace = Touch = Check = FALSE;
  Wait_for_completion = TRUE;
  Makemkf = TRUE;

  FILE *fil = NULL;
  for (; lp != NULL && fil == NULL; lp = lp->cl_next) {
    CELLPTR cp = lp->cl_prq;
    if (cp->ce_attr & AT_GOAL_ENTRY) continue;
    fil = Openfile(cp->ce_fname, FALSE, FALSE);
    if (fil == NULL && Make(cp, NULL) != -1) fil = Openfile(cp->ce_fname, FALSE, FALSE);
  }

  Trace = s_trace;
  Touch = s_touch;
  Check = s_check;
  Wait_for_completion = FALSE;
  Makemkf = FALSE;
  return fil;
}

// ---------------------------------------------------------------- usage

// The start-up code below exists only in the program's own copy.
#ifndef RADAD_NO_MAIN

static const char *_usage_text[] = {
    "    -P#        - set max number of child processes for parallel make",
    "    -f file    - use file as the makefile",
    "    -K file    - use file as the .KEEP_STATE file",
    "    -w target  - show what you would do if 'target' were out of date",
    "    -W target  - rebuild pretending that 'target' is out of date",
    "    -v{cdfimtw}- verbose, indicate what we are doing, (-v => -vcdfimtw)",
    "                   c => dump directory cache info only",
    "                   d => dump change of directory info only",
    "                   f => dump file open/close info only",
    "                   i => dump inference information only",
    "                   m => dump make of target information only",
    "                   t => keep temporary files when done",
    "                   w => issue non-essential warnings\n",
    "Options: (can be catenated, ie -irn == -i -r -n)",
    "    -A   - enable AUGMAKE special target mapping",
    "    -B   - enable the use of spaces instead of tabs to start recipes",
    "    -c   - use non standard comment scanning",
    "    -d   - do not use directory cache",
    "    -E   - define environment strings as macros",
    "    -e   - same as -E but done after parsing makefile",
    "    -g   - disable the special meaning of [ ... ] for group recipes",
    "    -h   - print out usage info",
    "    -i   - ignore errors",
    "    -k   - make independent targets, even if errors",
    "    -n   - trace and print, do not execute commands",
    "    -p   - print out a version of the makefile",
    "    -q   - check if target is up to date.  Does not do",
    "           anything.  Returns 0 if up to date, 1 otherwise",
    "    -r   - don't use internal rules",
    "    -s   - do your work silently",
    "    -S   - disable parallel (force sequential) make, overrides -P",
    "    -t   - touch, update time stamps without executing commands",
    "    -T   - do not apply transitive closure on inference rules",
    "    -u   - force unconditional update of target",
    "    -V   - print out version number",
    "    -x   - export macro values to environment",
    "    -X   - ignore #! lines at start of makefile",
    NULL,
};

// What --help prints after the text of -h: the options that -h does not list.
static const char *_more_usage_text[] = {
    "",
    "Further options:",
    "    -C dir     - change to directory dir before doing anything else",
    "    -j #       - same as -P#; the number may also be the next word",
    "    --compdb   - print the compile commands as a JSON compilation database; run nothing",
    "    --explain  - say on standard error why each target is made",
    "    --shuffle[=SEED|reverse]",
    "               - make each target's prerequisites in an order drawn from",
    "                 SEED (chosen and shown when not given), or in reverse",
    "    --check-deps",
    "               - after the build, name each dependency that only the",
    "                 compiler's x.d files give on a file a recipe makes",
    "    --help     - print this text and exit with status 0",
    "    --progress=auto|always|never - a status line while jobs run on a terminal (auto),",
    "               a line [done/total] target per job start (always), or neither",
    "    --trace=file - write the run's recipes as a JSON trace of timed events to file",
    "    --version  - print the version and exit with status 0",
    "    --         - end of options: the words after it are goals and macros",
    NULL,
};

// Prints the usage, short on stderr (eflag set) or full on stdout.
static void _print_usage(int eflag) {
  std::string blanks(strlen(Pname), ' ');
  FILE *out = eflag ? stderr : stdout;
  fprintf(out, "Usage:\n%s [-P#] [-{f|K} file] [-{w|W} target ...] [macro[!][[*][+][:]]=value ...]\n",
          Pname);
  fprintf(out, "%s [-v{cdfimtw}] [-ABcdeEghiknpqrsStTuVxX] [target ...]\n", blanks.c_str());
  if (!eflag)
    for (const char **p = _usage_text; *p; p++) fprintf(out, "%s\n", *p);
}

// Prints the usage as _print_usage does; quits.
[[noreturn]] static void Usage(int eflag) {
  _print_usage(eflag);
  Quit();
  exit(255);
}

// Ends a run that only printed (--help, --version) with status 0, or 255
// when standard output could not take the text.
[[noreturn]] static void _exit_printed() {
  exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 255);
}

// Prints the version and the built-in rule table.
static void Version() {
  printf("%s - %s, ", Pname, RADAD_NOTICE);
  printf("Version %s, PL %d\n\n", RADAD_VERSION, RADAD_PATCHLEVEL);
  printf("Default Configuration:\n");
  for (const char **p = Rule_tab; *p; p++) printf("\t%s\n", *p);
  printf("\n");
  printf("Please read the file readme/release for the latest release notes.\n");
}

// ---------------------------------------------------------------- start-up

// Stores the argument of an option letter, at most once.
static void _do_f_flag(char flag, char *name, char **fname) {
  if (*fname == NULL) {
    if (name == NULL) Fatal("No file name for -%c", flag);
    *fname = name;
  } else {
    Fatal("Only one '-%c file' allowed", flag);
  }
}

// Imports the environment as macros with warnings silenced.
static void _do_ReadEnvironment() {
  t_attr saved = Glob_attr;
  Glob_attr |= AT_SILENT;
  ReadEnvironment();
  Glob_attr = saved;
}

// Turns VPATH, when defined, into a .SOURCE rule.
static void _do_VPATH() {
  if (Get_name("VPATH", Macs, FALSE) == NULL) return;
  static const char *vpath_tab[] = {".SOURCE :^ $(VPATH:s/:/ /)", NULL};
  const char **saved = Rule_tab;
  Rule_tab = vpath_tab;
  Parse(NULL);
  Rule_tab = saved;
}

// The state gathered from the command line.
struct _cmdline {
  std::string options;     // option text, becomes MFLAGS and MAKEFLAGS
  std::string macros;      // macro words, quoted, one blank between
  std::string targets;     // goal words, one blank between
  char *fil_name = NULL;   // -f
  char *state_name = NULL; // -K
  int m_export = 0;        // -x
};

// Defines a macro from an option letter.
static void _option_macro(const char *name, const char *value) {
  _def_text_macro(name, value, MF_NO_EXPAND);
}

// Marks the target of -w or -W as pretending to be new.
static void _do_whatif(char flag, char *name) {
  char *whatif = NULL;
  _do_f_flag(flag, name, &whatif);
  std::string copy(whatif);  // Def_cell may split its argument in place
  Def_cell(&copy[0])->ce_attr |= AT_PRETEND_NEW;
  if (flag == 'w') Trace = TRUE;
}

// Appends an option word to the option text, leaving out f and C.
static void _add_option_text(std::string &opts, const char *word) {
  for (const char *p = word; *p; p++)
    if (*p != 'f' && *p != 'C') opts += *p;
  if (!opts.empty() && opts.back() == '-')
    opts.pop_back();
  else
    opts += ' ';
}

// -C dir: changes to dir at once, so that the start-up makefile, the
// makefile and every recipe are read and run there; MAKEDIR and PWD follow.
// A MAKECMD that names the program by a relative path is made absolute, so
// that recipes can still start it from dir.
static void _do_change_dir(const char *dir) {
  if (dir == NULL) Fatal("No directory name for -C");
  std::string before(Makedir ? Makedir : "");
  if (Set_dir(dir) != 0) Fatal("Unable to change to directory '%s' (%s)", dir, strerror(errno));
  const char *now = Get_current_dir();
  if (now == NULL) return;
  std::string here(now);
  _def_text_macro("MAKEDIR", here.c_str(), MF_PRIVATE | MF_PROTECTED | MF_OVERRIDE | MF_NO_EXPAND);
  _def_text_macro("PWD", here.c_str(), MF_PRIVATE | MF_NO_EXPAND | MF_QUIET_REDEF);
  HASHPTR hp = Get_name("MAKECMD", Macs, FALSE);
  if (hp != NULL && hp->ht_value != NULL && hp->ht_value[0] != '/' && strchr(hp->ht_value, '/')) {
    std::string cmd = before + "/" + hp->ht_value;
    _def_text_macro("MAKECMD", cmd.c_str(), MF_PROTECTED | MF_PRIVATE | MF_OVERRIDE);
  }
}

// Defines MAXPROCESS from the number of -P or -j.
static void _do_max_process(const char *value) {
  _def_text_macro("MAXPROCESS", value, MF_NO_EXPAND | MF_QUIET_REDEF);
}

// -j, another spelling of -P: the number is the rest of the word or, when
// nothing follows j, the next word if it starts with a digit.  The option
// text records it as -P with its number (text holds the word, p points to
// the j in it).  Returns the number.
static const char *_do_j_flag(std::string &text, char *p, const char *word, int argc, char **argv,
                              int *i) {
  size_t at = p - word;
  text[at] = 'P';
  if (p[1] != '\0') return p + 1;
  if (*i + 1 < argc && isdigit((unsigned char)argv[*i + 1][0])) {
    text += argv[++*i];
    return argv[*i];
  }
  Fatal("Missing number for -j flag");
  return NULL;
}

// Processes the letters of one option word; *i is advanced past the words
// that its letters take as arguments.  text is the word as the option text
// records it.
static void _do_option_letters(_cmdline &cl, int argc, char **argv, int *i, std::string &text) {
  char *word = argv[*i];
  auto next_word = [&]() -> char * { return (*i + 1 < argc) ? argv[++*i] : NULL; };

  for (char *p = word + 1; *p; p++) {
    switch (*p) {
      case 'A': _option_macro("AUGMAKE", "y"); break;
      case 'B': _option_macro(".NOTABS", "y"); break;
      case 'c': Comment = 1; break;
      case 'C':
        // the directory is the rest of the word or the next word; neither it
        // nor the letter is passed on, since a child make already starts
        // where its recipe runs
        text.resize(p - word);
        _do_change_dir(p[1] != '\0' ? p + 1 : next_word());
        return;
      case 'd': _option_macro(".DIRCACHE", NULL); break;
      case 'E': Get_env = 'E'; break;
      case 'e': Get_env = 'e'; break;
      case 'f': _do_f_flag('f', next_word(), &cl.fil_name); break;
      case 'g': _option_macro(".IGNOREGROUP", "y"); break;
      case 'h': Usage(0);
      case 'i': _option_macro(".IGNORE", "y"); break;
      case 'k': Continue = TRUE; break;
      case 'K':
        _do_f_flag('K', next_word(), &cl.state_name);
        _def_text_macro(".KEEP_STATE", cl.state_name, MF_PROTECTED | MF_NO_EXPAND);
        break;
      case 'n': Trace = TRUE; break;
      case 'p': Listing = TRUE; break;
      case 'j': _do_max_process(_do_j_flag(text, p, word, argc, argv, i)); return;
      case 'P':
        if (p[1] == '\0') Fatal("Missing number for -P flag");
        _do_max_process(p + 1);
        return;
      case 'q': Check = TRUE; break;
      case 'r': Rules = FALSE; break;
      case 's': _option_macro(".SILENT", "y"); break;
      case 'S': _option_macro(".SEQUENTIAL", "y"); break;
      case 't': Touch = TRUE; break;
      case 'T': Transitive = FALSE; break;
      case 'u': Force = TRUE; break;
      case 'v':
        if (p != word + 1) Usage(1);
        for (p++; *p; p++) {
          switch (*p) {
            case 'c': Verbose |= VB_DIR_CACHE; break;
            case 'd': Verbose |= VB_DIR_CHANGE; break;
            case 'f': Verbose |= VB_FILE_IO; break;
            case 'i': Verbose |= VB_INFER; break;
            case 'm': Verbose |= VB_MAKE; break;
            case 't': Verbose |= VB_KEEP_TEMP; break;
            case 'w': Verbose |= VB_WARN; break;
            default: Usage(1);
          }
        }
        if (Verbose == 0) Verbose = 0x7f;
        return;
      case 'V':
        Version();
        Quit();
        exit(255);
      case 'w':
      case 'W': _do_whatif(*p, next_word()); break;
      case 'x': cl.m_export = TRUE; break;
      case 'X': No_exec = TRUE; break;
      default: Usage(1);
    }
  }
}

// --shuffle without a seed: one is chosen once the command line is read.
static int _shuffle_pick = 0;

// Takes the value of --shuffle=: a seed, a decimal number below 2^32, or
// "reverse"; returns 0 when it is neither.
static int _shuffle_value(const char *v) {
  if (strcmp(v, "reverse") == 0) {
    Shuffle = 2;
    return 1;
  }
  if (*v < '0' || *v > '9') return 0;
  unsigned long long n = 0;
  for (; *v >= '0' && *v <= '9'; v++)
    if ((n = n * 10 + (unsigned)(*v - '0')) > 0xffffffffull) return 0;
  if (*v != '\0') return 0;
  Shuffle = 1;
  Shuffle_seed = (uint32)n;
  return 1;
}

// Settles --shuffle once the command line is read.  Without it there, the
// last --shuffle= word of the environment's MAKEFLAGS (before "--") is taken
// up: a parent radad left it for its child makes.  Given here, a seed is
// chosen and shown when none was given, and the environment's MAKEFLAGS
// passes the order on to the child makes.
static void _settle_shuffle() {
  std::vector<std::string> words = Makeflags_words(getenv("MAKEFLAGS"));
  if (Shuffle == 0) {
    for (const std::string &w : words) {
      if (w == "--") break;
      if (w.compare(0, 10, "--shuffle=") == 0) _shuffle_value(w.c_str() + 10);  // a bad word is passed over
    }
    return;
  }
  if (_shuffle_pick) {
    Shuffle_seed = (uint32)((Do_time() ^ ((uint64_t)getpid() * 2654435761u)) % 1000000);
    Report("Shuffle -- ", "seed %u", (unsigned)Shuffle_seed);
  }
  std::string word = Shuffle == 2 ? "--shuffle=reverse" : "--shuffle=" + std::to_string(Shuffle_seed);
  std::string flags;
  bool placed = false;
  for (const std::string &w : words) {
    if (w.compare(0, 10, "--shuffle=") == 0 && !placed) continue;
    if (w == "--" && !placed) {
      flags += " " + word;
      placed = true;
    }
    flags += " " + w;
  }
  if (!placed) flags += " " + word;
  // A first word without '-' stays first: it is read as option letters.
  if (!words.empty() && words[0][0] != '-') flags.erase(0, 1);
  if (setenv("MAKEFLAGS", flags.c_str(), 1) != 0) No_ram();
}

// Takes a word that begins with "--": --explain, --help (the text of -h and
// the options it does not list) or --version (as -V), both ending the run
// with status 0; any other is named before the short usage.
static void _do_long_option(_cmdline &cl, const char *word) {
  if (strcmp(word, "--explain") == 0) {
    Explain = TRUE;
    cl.options += word;  // passed on to child makes through MFLAGS
    cl.options += ' ';
    return;
  }
  if (strcmp(word, "--shuffle") == 0 || strncmp(word, "--shuffle=", 10) == 0) {
    _shuffle_pick = word[9] == '\0';
    if (!_shuffle_pick && !_shuffle_value(word + 10)) {
      Hint("give a number below 4294967296, or reverse");
      Fatal("Bad value '%s' of --shuffle", word + 10);
    }
    if (_shuffle_pick) Shuffle = 1;
    return;
  }
  if (strcmp(word, "--check-deps") == 0) {
    Check_deps = TRUE;
    return;
  }
  if (strcmp(word, "--progress=auto") == 0 || strcmp(word, "--progress=always") == 0 ||
      strcmp(word, "--progress=never") == 0) {
    const char *mode = word + 11;
    Progress_mode = !strcmp(mode, "auto") ? PROGRESS_AUTO : !strcmp(mode, "always") ? PROGRESS_ALWAYS : PROGRESS_NEVER;
    return;
  }
  if (strcmp(word, "--compdb") == 0) {
    Compdb = Trace = TRUE;  // as -n, with the commands looked at instead of printed
    return;
  }
  if (strncmp(word, "--trace=", 8) == 0 && word[8] != '\0') {
    Trace_open(word + 8);  // not passed on: a child make would write over the file
    return;
  }
  if (strcmp(word, "--help") == 0) {
    _print_usage(0);
    for (const char **p = _more_usage_text; *p; p++) printf("%s\n", *p);
    _exit_printed();
  }
  if (strcmp(word, "--version") == 0) {
    Version();
    _exit_printed();
  }
  Report("Error -- ", "Unknown option '%s'", word);
  Usage(1);
}

// Processes one option word, then adds it to the option text.
static void _do_option_word(_cmdline &cl, int argc, char **argv, int *i) {
  char *word = argv[*i];
  if (word[1] == '\0') Fatal("Missing option letter");
  if (word[1] == '-') {
    _do_long_option(cl, word);
    return;
  }
  std::string text(word);
  _do_option_letters(cl, argc, argv, i, text);
  _add_option_text(cl.options, text.c_str());
}

// Appends a word to a collection, one blank between entries; gathered in
// a growing string so that long command lines stay linear.
static void _collect_word(std::string &coll, const char *word) {
  if (*word == '\0') return;
  if (!coll.empty()) coll += ' ';
  coll += word;
}

// Defines a command-line macro word and records it for MAKEMACROS.
static void _do_macro_word(_cmdline &cl, const char *word) {
  char *quoted = QvStrDup2(word);
  _collect_word(cl.macros, quoted);
  free(quoted);
  const char *eq = strchr(word, '=');
  int flags = (eq > word && eq[-1] == '+') ? 0 : MF_PROTECTED;
  std::string text(word);
  Parse_macro(&text[0], flags);
}

// Makes a command-line word a goal of the run.
static void _do_target_word(_cmdline &cl, const char *word) {
  _collect_word(cl.targets, word);
  std::string name(word);  // Def_cell may split its argument in place
  CELLPTR cp = Def_cell(&name[0]);
  Add_prerequisite(Targets, cp, FALSE, FALSE);
  cp->ce_flag |= CF_IS_TARGET;
  cp->ce_attr |= AT_GOAL_ENTRY;
  Target = TRUE;
}

// Takes the words after the program name in order; after a word "--" no
// word is an option.
static void _scan_command_line(_cmdline &cl, int argc, char **argv) {
  bool options = true;
  for (int i = 1; i < argc; i++) {
    char *word = argv[i];
    if (options && strcmp(word, "--") == 0)
      options = false;
    else if (options && *word == '-')
      _do_option_word(cl, argc, argv, &i);
    else if (strchr(word, '='))
      _do_macro_word(cl, word);
    else
      _do_target_word(cl, word);
  }
}

// Defines the macros that pass the command line on to child makes.
static void _define_command_macros(_cmdline &cl) {
  const int flags = MF_PROTECTED | MF_PRIVATE;
  _def_text_macro("MAKEMACROS", cl.macros.c_str(), flags);
  _def_text_macro("MAKETARGETS", cl.targets.c_str(), flags);
  std::string().swap(cl.macros);
  std::string().swap(cl.targets);

  _def_text_macro("MFLAGS", cl.options.c_str(), flags);
  _def_text_macro("%", "$@", flags);
  if (!cl.options.empty()) _def_text_macro("MAKEFLAGS", cl.options.c_str() + 1, flags);
}

// When RAVAZURED names no folder and the command line names no start-up
// file, opens this copy's own start-up makefile (Default_startup); *name
// becomes the path tried and *tried is set.
static FILE *_default_startup(char **name, int *tried) {
  HASHPTR hp = Get_name("RAVAZURED", Macs, FALSE);
  if (hp != NULL && hp->ht_value != NULL) return NULL;
  hp = Get_name("MAKESTARTUP", Macs, FALSE);
  if (hp != NULL && (hp->ht_flag & MF_PROTECTED)) return NULL;
  free(*name);
  *name = Default_startup();
  *tried = TRUE;
  return Openfile(*name, FALSE, FALSE);
}

// Whether no one named a start-up makefile: RAVAZURED has no value and
// MAKESTARTUP is neither on the command line nor in the environment.  The
// rules' name is then "/startup.mk", which must not win over this copy's own.
static int _startup_unnamed() {
  HASHPTR hp = Get_name("RAVAZURED", Macs, FALSE);
  if (hp != NULL && hp->ht_value != NULL) return FALSE;
  hp = Get_name("MAKESTARTUP", Macs, FALSE);
  if (hp != NULL && (hp->ht_flag & MF_PROTECTED)) return FALSE;
  return Read_env_string("MAKESTARTUP") == NULL;
}

// Reads the built-in rules and, unless -r, the start-up makefile; neither
// can supply the default goal.  When this copy's own start-up makefile is
// missing, a second line says how to name another or do without.
static void _read_startup() {
  int saved_target = Target;
  Target = TRUE;
  _warn = 0;
  // The rule table's process limit is the start-up makefile's to raise: a
  // -P above it on the command line is judged once that file has been read.
  Defer_proc_limit = Rules;
  Make_rules();
  _warn = 1;

  if (Rules) {
    char *name = NULL;
    int tried_default = FALSE;
    FILE *fil = NULL;
    if (_startup_unnamed()) {
      // this copy's own file first; the rules' name after it
      fil = _default_startup(&name, &tried_default);
      char *other = NULL;
      if (fil == NULL) fil = Search_file("MAKESTARTUP", &other);
      if (fil != NULL && other != NULL) std::swap(name, other);  // the name of the file read
      free(other);
    } else {
      fil = Search_file("MAKESTARTUP", &name);
      if (fil == NULL) fil = _default_startup(&name, &tried_default);
    }
    if (fil == NULL && tried_default) {
      Hint("set RAVAZURED to the folder of a startup.mk, or MAKESTARTUP to the file, or give -r to read none");
      Fatal("Configuration file '%s' not found", name);
    }
    if (fil == NULL) Fatal("Configuration file '%s' not found", name ? name : "");
    In_startup = TRUE;
    Parse(fil);
    In_startup = FALSE;
    Def_macro("MAKESTARTUP", name, MF_OVERRIDE | MF_NO_EXPAND | MF_QUIET_REDEF);
    free(name);
  }
  Check_proc_limit();
  Target = saved_target;
}

// Whether a user makefile was opened (and read).
static int _user_makefile = FALSE;

// Opens and parses the user makefile.
static void _read_user_makefile(const _cmdline &cl) {
  FILE *fil;
  if (cl.fil_name != NULL) {
    fil = Openfile(cl.fil_name, FALSE, *cl.fil_name == '\0');
    if (fil == NULL) {
      std::string why = Unreadable_reason(cl.fil_name);
      if (!why.empty()) Hint("%s: %s", cl.fil_name, why.c_str());
      Fatal("File %s not found", cl.fil_name);
    }
  } else {
    HASHPTR hp = Get_name(".MAKEFILES", Defs, FALSE);
    CELLPTR mk = hp ? hp->var.val.ht.ht_owner : NULL;
    fil = TryFiles(mk ? mk->ce_prq : NULL);
  }

  if (fil != NULL) {
    const char *name = Filename();
    if (strcmp(name, "stdin") == 0) name = "-";
    std::string value = std::string("-f ") + name;
    Def_macro("MAKEFILE", &value[0], MF_PROTECTED | MF_PRIVATE);
    _user_makefile = TRUE;
    Parse(fil);
  } else if (!Rules) {
    Fatal("No 'makefile' present");
  }
}

// Says, before "No target", why no makefile was read: the first candidate
// of .MAKEFILES that exists but cannot be read, or else that none exists.
static void _no_makefile_hint() {
  HASHPTR hp = Get_name(".MAKEFILES", Defs, FALSE);
  CELLPTR mk = hp ? hp->var.val.ht.ht_owner : NULL;
  std::vector<std::string> names;
  for (LINKPTR lp = mk ? mk->ce_prq : NULL; lp != NULL; lp = lp->cl_next) {
    const char *name = lp->cl_prq->ce_fname;
    if (name == NULL || *name == '\0') continue;
    std::string why = Unreadable_reason(name);
    if (!why.empty()) {
      Hint("%s: %s", name, why.c_str());
      return;
    }
    names.push_back(name);
  }
  if (names.empty()) return;
  std::string list = names[0];
  for (size_t i = 1; i < names.size(); i++) list += (i + 1 == names.size() ? " or " : ", ") + names[i];
  Hint("no %s in this folder; -f names a makefile elsewhere", list.c_str());
}

// Exports every public macro with a value, as putenv would (a known name is
// replaced in place, a new one added at the end), but in one indexed pass.
static void _export_macros() {
  std::vector<char *> env;
  std::unordered_map<std::string, size_t> index;
  for (char **ep = environ; ep && *ep; ep++) {
    index.emplace(std::string(*ep, strcspn(*ep, "=")), env.size());
    env.push_back(*ep);
  }
  for (int i = 0; i < HASH_TABLE_SIZE; i++)
    for (HASHPTR hp = Macs[i]; hp != NULL; hp = hp->ht_next) {
      if (hp->ht_value == NULL || (hp->ht_flag & MF_PRIVATE)) continue;
      if (*hp->ht_name == '\0' || strchr(hp->ht_name, '=')) {
        Warning("Could not export %s", hp->ht_name);
        continue;
      }
      std::string text = std::string(hp->ht_name) + "=" + hp->ht_value;
      char *s = QvStrDup(text.c_str());
      auto it = index.emplace(hp->ht_name, env.size());
      if (it.second)
        env.push_back(s);
      else
        env[it.first->second] = s;
    }
  char **newenv;
  TALLOC(newenv, env.size() + 1, char *);
  std::copy(env.begin(), env.end(), newenv);
  environ = newenv;
}

int main(int argc, char **argv) {
  static char stdout_buf[5120];
  _cmdline cl;

  Prepare_no_ram();
  Prolog(argc, argv);
  Create_macro_vars();
  Catch_signals(Quit);

  _def_text_macro("MAKECMD", Pname, MF_PROTECTED | MF_PRIVATE);
  Pname = Basename(Pname);
  setvbuf(stdout, stdout_buf, _IOLBF, sizeof(stdout_buf));

  Verbose = 0;
  Transitive = 1;
  Rules = 1;
  _scan_command_line(cl, argc, argv);
  _define_command_macros(cl);
  _settle_shuffle();

  _read_startup();
  if (Rules) Stat_listing_early();
  if (Get_env == 'E') _do_ReadEnvironment();
  _read_user_makefile(cl);
  Read_files_ahead_end();
  if (Nest_level != 0) {
    std::string where = Open_if_place();
    if (!where.empty()) Hint("the .IF at %s has no .END", where.c_str());
    Fatal("Missing .END for .IF");
  }
  if (Get_env == 'e') _do_ReadEnvironment();
  _do_VPATH();
  Check_conditional_definitions();

  if (Listing) Dump();
  if (Trace) Glob_attr &= ~AT_SILENT;
  if (!Target) {
    if (!_user_makefile && Rules) _no_makefile_hint();
    Fatal("No target");
  }
  Test_circle(Root, TRUE);
  Check_circle_dfa();
  if (cl.m_export) _export_macros();

  free(Buffer);
  Buffer = NULL;

  if (Trace) {
    _option_macro(".SEQUENTIAL", "y");
    if (Glob_attr & AT_SEQUENTIAL) _def_text_macro("MAXPROCESS", "1", MF_OVERRIDE | MF_NO_EXPAND);
  }

  // Jobs beyond the first share the tokens of a jobserver: the one of the
  // environment, or one offered to the sub-builds when -P asks for more.
  Jobserver_start((Glob_attr & AT_SEQUENTIAL) ? 1 : Max_proc);
  int ex_val = Make_targets();
  if (Check_deps && Check_dependency_files() && ex_val == 0) ex_val = 1;
  Clear_signals();
  Progress_erase();
  Trace_flush();
  if (Compdb) Compdb_print();
  Epilog(ex_val);
}
#endif
