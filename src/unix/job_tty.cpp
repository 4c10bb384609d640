// job_tty: while radad's output is a terminal, each job writes into a
// pseudo-terminal of its own, so that compilers that colour their messages
// only on a terminal still do; a thread copies what arrives into the job's
// capture, which is printed as one block as usual.  The terminal does not
// rewrite the output (no \n to \r\n) and has the size of radad's.
#include "../radad.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

static std::mutex _lock;
static std::unordered_map<int, int> _capture_of;  // master -> the capture its output goes to
static int _wake[2] = {-1, -1};                    // tells the thread the set of masters changed

int Job_tty_wanted() {
  static int wanted = -1;
  if (wanted < 0) {
    const char *term = getenv("TERM");
    struct stat o, e;
    wanted = !In_job && isatty(1) && term != nullptr && strcmp(term, "dumb") != 0 && fstat(1, &o) == 0 &&
             fstat(2, &e) == 0 && o.st_dev == e.st_dev && o.st_ino == e.st_ino;
  }
  return wanted && !In_job;
}

// Copies what is ready on master into capture; false at the end (all
// writers gone).  Called with _lock held.
static bool _copy(int master, int capture) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    for (ssize_t w = 0; w < n;) {
      ssize_t k = write(capture, buf + w, (size_t)(n - w));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      w += k;
    }
  }
}

static void _watch() {
  std::vector<struct pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({_wake[0], POLLIN, 0});
    {
      std::lock_guard<std::mutex> g(_lock);
      for (auto &m : _capture_of) fds.push_back({m.first, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char c[64];
      if (read(_wake[0], c, sizeof c) < 0) {
      }
    }
    std::lock_guard<std::mutex> g(_lock);
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = _capture_of.find(fds[i].fd);
      if (it == _capture_of.end()) continue;  // drained meanwhile
      if (!_copy(it->first, it->second)) _capture_of.erase(it);  // ended: left for the drain to close
    }
  }
}

int Job_tty_open(int capture, int *slave_fd) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  int slave = -1;
  if (grantpt(master) == 0 && unlockpt(master) == 0) {
    const char *name = ptsname(master);
    if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  if (slave < 0) {
    close(master);
    return -1;
  }
  struct termios t;
  if (tcgetattr(slave, &t) == 0) {
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ICANON);
    tcsetattr(slave, TCSANOW, &t);
  }
  struct winsize ws;
  if (ioctl(1, TIOCGWINSZ, &ws) == 0) ioctl(slave, TIOCSWINSZ, &ws);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  if (_wake[0] < 0) {
    if (pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(master);
      close(slave);
      return -1;
    }
    std::thread(_watch).detach();
  }
  {
    std::lock_guard<std::mutex> g(_lock);
    _capture_of[master] = capture;
  }
  if (write(_wake[1], "", 1) < 0) {
  }
  *slave_fd = slave;
  return master;
}

void Job_tty_drain(int master, int capture) {
  std::lock_guard<std::mutex> g(_lock);
  _copy(master, capture);
  _capture_of.erase(master);
  close(master);
  if (write(_wake[1], "", 1) < 0) {
  }
}
