// trace_file: --trace=FILE writes the run as a list of timed events in the
// JSON format that trace viewers read: one complete event per recipe run,
// on a lane (tid) that no other run uses at the same time.  Each event is
// kept when its run ends and written, with the closing of the list after
// it, which the next write begins over, once 64 KiB or a tenth of a second
// has gathered and at the end: the file is whole JSON at every moment, also
// when the run fails or is killed.
#include "radad.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

// One recipe run while it lasts.
struct TRACERUN {
  int tr_lane;                     // its tid, the lowest lane free when it began
  long long tr_start;              // microseconds since the trace began
  std::string tr_dir;              // the directory it ran in
  std::vector<std::string> tr_cmd; // the commands run in radad itself
  int tr_fd;                       // where a job's copy of radad writes its commands, -1 when none
};

static int _fd = -1;                                     // the trace file
static off_t _end = 0;                                   // where the closing of the list begins
static struct timespec _began;                           // when the trace began
static std::vector<char> _busy;                          // the lanes in use
static std::unordered_map<CELLPTR, TRACERUN> _runs;      // the runs that have begun
static std::unordered_map<CELLPTR, std::string> _reason; // why each target is made
static int _job_fd = -1;                                 // in a job's copy: where its commands go

static const char _CLOSE[] = "\n]}\n";

static long long _now_us() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)(t.tv_sec - _began.tv_sec) * 1000000 + (t.tv_nsec - _began.tv_nsec) / 1000;
}

// s as a JSON string, quotes included.
static std::string _json(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += (char)c;
    }
  }
  return o + "\"";
}

// Writes text at offset at, whole.
static void _write_at(const std::string &text, off_t at) {
  for (size_t w = 0; w < text.size();) {
    ssize_t k = pwrite(_fd, text.data() + w, text.size() - w, at + (off_t)w);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    w += (size_t)k;
  }
}

int Tracing() { return _fd >= 0; }

void Trace_open(const char *path) {
  _fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (_fd < 0) Fatal("Cannot open trace file '%s' for write: %s", path, strerror(errno));
  clock_gettime(CLOCK_MONOTONIC, &_began);
  std::string head = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[";
  head += "\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"radad\"}}";
  _write_at(head + _CLOSE, 0);
  _end = (off_t)head.size();
  atexit(Trace_flush);  // also on the ways out that pass by the teardown
}

void Trace_reason(CELLPTR cp, const std::string &why) {
  if (_fd >= 0) _reason[cp] = why;
}

static std::string _pending;   // events not written yet
static long long _written = 0; // when events were last written

void Trace_flush() {
  if (_fd < 0 || _pending.empty() || In_job) return;  // a job's copy holds radad's events, not its own
  _write_at(_pending + _CLOSE, _end);
  _end += (off_t)_pending.size();
  _pending.clear();
  _written = _now_us();
}

void Trace_run_start(CELLPTR cp, const char *dir) {
  if (_fd < 0 || In_job || cp == Root || cp == Targets) return;
  size_t lane = 0;
  while (lane < _busy.size() && _busy[lane]) lane++;
  if (lane == _busy.size()) _busy.push_back(0);
  _busy[lane] = 1;
  TRACERUN &r = _runs[cp];
  r.tr_lane = (int)lane;
  r.tr_start = _now_us();
  r.tr_dir = dir ? dir : (Pwd ? Pwd : "");
  r.tr_cmd.clear();
  r.tr_fd = -1;
}

void Trace_job_copy(CELLPTR cp) {
  if (_fd < 0) return;
  auto it = _runs.find(cp);
  if (it != _runs.end() && it->second.tr_fd < 0) it->second.tr_fd = memfd_create("radad-trace", MFD_CLOEXEC);
}

void Trace_in_job(CELLPTR cp) {
  auto it = _runs.find(cp);
  _job_fd = it == _runs.end() ? -1 : it->second.tr_fd;
}

void Trace_command(CELLPTR cp, const char *cmd) {
  if (_fd < 0) return;
  if (In_job) {
    if (_job_fd >= 0) {
      std::string line(cmd);
      line += '\0';
      if (write(_job_fd, line.data(), line.size()) < 0) {
      }
    }
    return;
  }
  auto it = _runs.find(cp);
  if (it != _runs.end()) it->second.tr_cmd.push_back(cmd);
}

void Trace_run_end(CELLPTR cp, int status) {
  if (_fd < 0 || In_job) return;
  auto it = _runs.find(cp);
  if (it == _runs.end()) return;
  TRACERUN &r = it->second;
  long long end = _now_us();
  if (r.tr_fd >= 0) {  // the commands the job's copy ran, each ended by a NUL
    std::string all;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(r.tr_fd, buf, sizeof buf, at)) > 0; at += n) all.append(buf, (size_t)n);
    close(r.tr_fd);
    for (size_t b = 0, e; (e = all.find('\0', b)) != std::string::npos; b = e + 1) r.tr_cmd.push_back(all.substr(b, e - b));
  }
  std::string ev = ",\n{\"name\":" + _json(cp->ce_name->ht_name) + ",\"cat\":\"recipe\",\"ph\":\"X\",\"pid\":1,\"tid\":" +
        std::to_string(r.tr_lane) + ",\"ts\":" + std::to_string(r.tr_start) +
        ",\"dur\":" + std::to_string(end > r.tr_start ? end - r.tr_start : 0) + ",\"args\":{\"directory\":" +
        _json(r.tr_dir) + ",\"commands\":[";
  for (size_t i = 0; i < r.tr_cmd.size(); i++) ev += (i ? "," : "") + _json(r.tr_cmd[i]);
  ev += "],\"status\":" + std::to_string(status);
  auto why = _reason.find(cp);
  if (why != _reason.end()) ev += ",\"reason\":" + _json(why->second);
  ev += "}}";
  _pending += ev;
  if (_pending.size() >= 65536 || end - _written >= 100000) Trace_flush();
  _busy[r.tr_lane] = 0;
  _runs.erase(it);
}
