// The jobserver: job tokens shared with the other builds of a tree (radad or GNU make) through a pipe.
//
// The protocol is GNU make's.  A build may always run one job; every job
// beyond it first reads one byte (a token) from the jobserver and writes the
// same byte back when the job has ended.  The jobserver is named in the
// environment's MAKEFLAGS by --jobserver-auth=R,W or the older
// --jobserver-fds=R,W (descriptors of an inherited pipe), or by
// --jobserver-auth=fifo:PATH (a named pipe).  A radad run with -P N that was
// given none serves N-1 tokens itself to the sub-builds its recipes start.
#include "../radad.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static JOBSERVER_AUTH _auth;        // the jobserver in use; ja_kind JA_NONE when there is none
static int _slots = 1;              // jobs radad may run at once
static std::vector<char> _held;     // the tokens taken and not yet given back, in order
static pid_t _owner = 0;            // the process that holds them (forked copies hold none)
static int _served = 0;             // the pipe is radad's own, offered to its sub-builds
static int _fds_open = -1;          // the descriptors _fds_of are open (1) or not (0); -1 not looked at
static int _fds_of[2] = {-1, -1};

// Returns the number at *p as a descriptor, moving p past it; -1 when there is none.
static int _fd_number(const char *&p) {
  if (*p < '0' || *p > '9') return -1;
  long v = 0;
  while (*p >= '0' && *p <= '9' && v < 1000000) v = v * 10 + (*p++ - '0');
  return (int)v;
}

// Reads "R,W" into auth as a pipe; returns whether the whole text was that.
static int _pipe_pair(const char *p, JOBSERVER_AUTH *auth) {
  int r = _fd_number(p);
  if (r < 0 || *p++ != ',') return 0;
  int w = _fd_number(p);
  if (w < 0 || *p != '\0') return 0;
  auth->ja_kind = JA_PIPE;
  auth->ja_rfd = r;
  auth->ja_wfd = w;
  auth->ja_path.clear();
  return 1;
}

int Jobserver_parse_flags(const char *makeflags, JOBSERVER_AUTH *auth) {
  static const char *const options[] = {"--jobserver-auth=", "--jobserver-fds="};
  JOBSERVER_AUTH found;
  if (makeflags == NULL) return 0;
  std::string word;
  for (const char *p = makeflags;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    word.assign(start, p);
    for (const char *opt : options) {
      size_t n = strlen(opt);
      if (word.compare(0, n, opt) != 0) continue;
      const char *value = word.c_str() + n;
      if (opt == options[0] && !strncmp(value, "fifo:", 5) && value[5] != '\0') {
        found.ja_kind = JA_FIFO;
        found.ja_rfd = found.ja_wfd = -1;
        found.ja_path = value + 5;
      } else if (!_pipe_pair(value, &found)) {
        found = JOBSERVER_AUTH();
        found.ja_kind = JA_BAD;
        found.ja_path = word;
      }
    }
    if (word == "--") break;  // macro definitions follow
  }
  if (found.ja_kind == JA_NONE) return 0;
  *auth = found;
  return 1;
}

std::vector<std::string> Makeflags_words(const char *text) {
  std::vector<std::string> words;
  for (const char *p = text ? text : "";;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    words.emplace_back(start, p);
  }
  return words;
}

std::string Jobserver_makeflags(const char *inherited, int slots, int rfd, int wfd) {
  // The words given from outside are kept, less any job count or jobserver
  // of theirs, and the offer goes before the "--" that starts macro
  // definitions.  A first word without '-' is read by GNU make as
  // single-letter options, so it stays first; with no such word the text
  // starts with a blank, as GNU make writes it itself.
  std::vector<std::string> words = Makeflags_words(inherited);
  std::string letters, options, rest;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string &w = words[i];
    if (i == 0 && w[0] != '-') {
      letters = w;
    } else if (w == "--") {
      for (; i < words.size(); i++) rest += " " + words[i];
    } else if (w.compare(0, 2, "-j") && w.compare(0, 17, "--jobserver-auth=") &&
               w.compare(0, 16, "--jobserver-fds=")) {
      options += " " + w;
    }
  }
  return letters + options + " -j" + std::to_string(slots) + " --jobserver-auth=" + std::to_string(rfd) + "," +
         std::to_string(wfd) + rest;
}

// Returns why the descriptors of a pipe jobserver cannot be used, or an empty text.
static std::string _check_pipe(int rfd, int wfd) {
  struct stat rs, ws;
  int rfl = fcntl(rfd, F_GETFL), wfl = fcntl(wfd, F_GETFL);
  if (rfl < 0 || wfl < 0 || fstat(rfd, &rs) || fstat(wfd, &ws))
    return "descriptors " + std::to_string(rfd) + "," + std::to_string(wfd) + " are not open";
  if (!S_ISFIFO(rs.st_mode) || !S_ISFIFO(ws.st_mode) || rs.st_ino != ws.st_ino || rs.st_dev != ws.st_dev ||
      (rfl & O_ACCMODE) == O_WRONLY || (wfl & O_ACCMODE) == O_RDONLY)
    return "descriptors " + std::to_string(rfd) + "," + std::to_string(wfd) + " are not a pipe";
  return std::string();
}

// Takes the named jobserver into use; returns why it cannot be, or an empty text.
static std::string _open_auth(JOBSERVER_AUTH *auth) {
  if (auth->ja_kind == JA_BAD) return "'" + auth->ja_path + "' is not understood";
  if (auth->ja_kind == JA_FIFO) {
    int fd = open(auth->ja_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return auth->ja_path + ": " + strerror(errno);
    struct stat st;
    if (fstat(fd, &st) || !S_ISFIFO(st.st_mode)) {
      close(fd);
      return auth->ja_path + " is not a named pipe";
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // only this descriptor: it is radad's own
    auth->ja_rfd = auth->ja_wfd = fd;
    return std::string();
  }
  std::string why = _check_pipe(auth->ja_rfd, auth->ja_wfd);
  if (why.empty()) {
    // Kept from commands other than jobs; the recipe commands get them back.
    fcntl(auth->ja_rfd, F_SETFD, FD_CLOEXEC);
    fcntl(auth->ja_wfd, F_SETFD, FD_CLOEXEC);
  }
  return why;
}

// Returns the descriptor fd moved to 3 or above, close-on-exec; -1 on failure.
static int _above_std(int fd) {
  if (fd >= 3) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Makes a pipe holding slots-1 tokens and offers it in MAKEFLAGS; returns whether it worked.
static int _serve(int slots) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  fds[0] = _above_std(fds[0]);
  fds[1] = _above_std(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) return 0;
  std::string tokens(slots - 1, '+');
  if (write(fds[1], tokens.data(), tokens.size()) != (ssize_t)tokens.size()) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  _auth.ja_kind = JA_PIPE;
  _auth.ja_rfd = fds[0];
  _auth.ja_wfd = fds[1];
  _served = 1;
  std::string flags = Jobserver_makeflags(getenv("MAKEFLAGS"), slots, fds[0], fds[1]);
  if (setenv("MAKEFLAGS", flags.c_str(), 1) != 0) No_ram();  // the name is valid: only memory can fail
  return 1;
}

// Gives back, at any exit, the tokens this process still holds.
static void _give_all_at_exit() { Jobserver_give_all(); }

int Jobserver_start(int max_proc) {
  static int registered = 0;
  if (!registered) {
    atexit(_give_all_at_exit);
    registered = 1;
  }
  _owner = getpid();
  _slots = max_proc > 1 ? max_proc : 1;
  if (_auth.ja_kind != JA_NONE) return _slots;  // already started
  if (Jobserver_parse_flags(getenv("MAKEFLAGS"), &_auth)) {
    if (_slots == 1) {  // one job never asks for a token: the descriptors are left as they came
      _auth = JOBSERVER_AUTH();
      return _slots;
    }
    std::string why = _open_auth(&_auth);
    if (!why.empty()) {
      Warning("Jobserver of MAKEFLAGS cannot be used (%s): running one job at a time", why.c_str());
      _auth = JOBSERVER_AUTH();
      _slots = 1;
    }
    return _slots;
  }
  if (_slots > 1 && !_serve(_slots)) {
    Warning("Could not make a jobserver (%s): running one job at a time", strerror(errno));
    _slots = 1;
  }
  return _slots;
}

int Jobserver_use(const JOBSERVER_AUTH *auth, int max_proc) {
  _auth = *auth;
  _owner = getpid();
  int usable = _auth.ja_kind == JA_NONE || _open_auth(&_auth).empty();
  if (!usable) _auth = JOBSERVER_AUTH();
  _slots = usable && max_proc > 1 ? max_proc : 1;
  return usable;
}

void Jobserver_stop() {
  Jobserver_give_all();
  _fds_open = -1;
  if (_auth.ja_kind == JA_FIFO) close(_auth.ja_rfd);
  if (_served) {
    close(_auth.ja_rfd);
    close(_auth.ja_wfd);
    _served = 0;
  }
  _auth = JOBSERVER_AUTH();
  _slots = 1;
}

int Jobserver_slots() { return _slots; }

int Jobserver_held() { return (int)_held.size(); }

int Jobserver_fds(int fds[2]) {
  if (_auth.ja_kind != JA_PIPE) return 0;
  if (_fds_open < 0 || _fds_of[0] != _auth.ja_rfd || _fds_of[1] != _auth.ja_wfd) {  // looked at once
    _fds_of[0] = _auth.ja_rfd;
    _fds_of[1] = _auth.ja_wfd;
    _fds_open = fcntl(_auth.ja_rfd, F_GETFD) >= 0 && fcntl(_auth.ja_wfd, F_GETFD) >= 0;
  }
  if (!_fds_open) return 0;
  fds[0] = _auth.ja_rfd;
  fds[1] = _auth.ja_wfd;
  return 2;
}

static void _no_op(int) {}

// Returns whether a child of this process has ended and waits to be reaped (left unreaped).
static int _child_ended() {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

int Jobserver_take() {
  if (_auth.ja_kind == JA_NONE || _slots == 1) return -1;
  // SIGCHLD and the interrupt signals are held while the state is looked at
  // and let through only inside the wait, so that neither an ended job nor an
  // interrupt can slip in between the look and the wait.
  sigset_t hold, saved;
  sigemptyset(&hold);
  for (int sig : {SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&hold, sig);
  sigprocmask(SIG_BLOCK, &hold, &saved);
  struct sigaction chld{}, old_chld{};
  chld.sa_handler = _no_op;  // without SA_RESTART: an ended job interrupts the wait
  sigemptyset(&chld.sa_mask);
  sigaction(SIGCHLD, &chld, &old_chld);

  int got = 0;
  if (!Interrupt_pending() && !_child_ended()) {
    sigset_t open = saved;
    for (int sig : {SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigdelset(&open, sig);
    struct pollfd pfd = {_auth.ja_rfd, POLLIN, 0};
    if (ppoll(&pfd, 1, NULL, &open) == 1) {
      // Another build may take the token first; the read then waits, and a
      // signal still breaks it (the handlers do not restart calls).
      sigprocmask(SIG_SETMASK, &open, NULL);
      char c;
      ssize_t n = read(_auth.ja_rfd, &c, 1);
      if (n == 1) {
        _held.push_back(c);
        got = 1;
      } else if (n == 0) {
        got = -1;  // every writer has gone: no token will come
      }
    }
  }
  sigprocmask(SIG_SETMASK, &saved, NULL);
  sigaction(SIGCHLD, &old_chld, NULL);
  if (got == -1) {
    Warning("Jobserver of MAKEFLAGS has closed: running one job at a time");
    _slots = 1;
  }
  Check_interrupt();
  return got;
}

void Jobserver_give() {
  if (_held.empty()) return;
  char c = _held.back();
  while (write(_auth.ja_wfd, &c, 1) < 0 && errno == EINTR) {
  }
  _held.pop_back();
}

int Jobserver_slot_for_job(int running) {
  if (running < 1) return 1;  // the build's own job needs no token
  if (_auth.ja_kind == JA_NONE) return running < _slots;
  if (_slots == 1) return 0;
  while (Jobserver_held() < running) {
    int got = Jobserver_take();
    if (got != 1) return 0;
  }
  return 1;
}

void Jobserver_job_ended(int running) {
  int keep = running > 1 ? running - 1 : 0;
  while (Jobserver_held() > keep) Jobserver_give();
}

void Jobserver_give_all() {
  if (getpid() != _owner) return;  // a forked copy: the tokens are its parent's
  while (!_held.empty()) Jobserver_give();
}
