// progress: what the build is doing while jobs run.  On a terminal
// (--progress=auto) one status line at the bottom of the screen, redrawn in
// place as jobs start and end, and erased before any output and at the end,
// so that the screen is left as it would be without it; --progress=always
// prints one plain line per job start instead, for logs.
#include "radad.h"

#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

int Progress_mode = PROGRESS_AUTO;

static int _on = -1;                                  // whether the status line is drawn; -1: not decided
static bool _drawn = false;                           // the line is on the screen
static long _done = 0, _total = 0;                    // runs ended, runs known
static std::unordered_map<CELLPTR, double> _running;  // the running jobs, with when they began
static double _last_draw = -1;                        // when the line was last drawn

// Whether radad started as a sub-build of parallel jobs (a jobserver in the
// MAKEFLAGS it inherited): its output is then its job's, held back by the
// radad above, which draws the status line.  Read before radad offers a
// jobserver of its own.
static bool _inherited_jobserver() {
  const char *f = getenv("MAKEFLAGS");
  return f != nullptr && strstr(f, "--jobserver-") != nullptr;
}
static const bool _sub_build = _inherited_jobserver();

static double _now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Whether the status line is drawn: left to auto with a terminal as
// standard output, outside a sub-build of jobs; never in a job's copy of radad.
static bool _line_on() {
  if (_on < 0) _on = Progress_mode == PROGRESS_AUTO && !_sub_build && isatty(1) && getenv("TERM") != nullptr &&
                     strcmp(getenv("TERM"), "dumb") != 0;
  return _on && !In_job;
}

static void _put(const std::string &s) {
  for (size_t w = 0; w < s.size();) {
    ssize_t k = write(1, s.data() + w, s.size() - w);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    w += (size_t)k;
  }
}

// Draws the line: [done/total], how many run, the oldest running job and
// its time so far.  Drawn at most ten times a second unless forced.
static void _draw(bool force) {
  double now = _now();
  if (!force && _last_draw >= 0 && now - _last_draw < 0.1) return;
  _last_draw = now;
  if (_total < _done) _total = _done;
  std::string s = "\r[" + std::to_string(_done) + "/" + std::to_string(_total) + "] " +
                  std::to_string(_running.size()) + " running";
  CELLPTR oldest = nullptr;
  double began = 0;
  for (auto &r : _running)
    if (oldest == nullptr || r.second < began) oldest = r.first, began = r.second;
  if (oldest != nullptr) {
    char t[32];
    snprintf(t, sizeof t, " %.1fs", now - began);
    s += std::string(": ") + oldest->ce_name->ht_name + t;
  }
  s += "\033[K";
  fflush(stdout);
  _put(s);
  _drawn = true;
}

void Progress_erase() {
  if (!_drawn) return;
  _drawn = false;
  fflush(stdout);
  _put("\r\033[K");
}

void Progress_redraw() {
  if (!_drawn && !_running.empty() && _line_on()) _draw(true);
}

void Progress_known(CELLPTR cp) {
  if (cp != Root && cp != Targets && !In_job) _total++;
}

void Progress_start(CELLPTR cp) {
  if (In_job || cp == Root || cp == Targets) return;
  if (Progress_mode == PROGRESS_ALWAYS) {
    if (_total <= _done) _total = _done + 1;
    printf("[%ld/%ld] %s\n", _done, _total, cp->ce_name->ht_name);
    fflush(stdout);
    return;
  }
  if (!_line_on()) return;
  _running[cp] = _now();
  _draw(false);
}

void Progress_end(CELLPTR cp) {
  if (In_job || cp == Root || cp == Targets) return;
  _done++;
  if (!_line_on()) return;
  _running.erase(cp);
  if (_running.empty())
    Progress_erase();
  else
    _draw(false);
}
