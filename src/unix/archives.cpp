// Library members: time stamps read from the member headers of ar archives.
#include "../radad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

namespace {

// The members of one archive, as last read, and what the archive file was then.
struct ARCHIVE {
  bool known;                                      // the file has been read
  bool readable;                                   // the file is a well-formed archive
  ino_t ino;                                       // identity and state of the file
  off_t size;                                      //   when it was read: any change
  struct timespec mtime;                           //   makes it read again
  std::unordered_map<std::string, ftime_t> times;  // member name -> stored date
};

std::unordered_map<std::string, ARCHIVE> _archives;

const size_t _HDR = 60;  // size of a member header

// Converts a member's stored date, seconds since the epoch, to a time stamp:
// the start of its second, so that a file changed later in the same second
// counts as newer and the library is remade rather than kept.  A zero date
// (deterministic mode) stays 0: no date stored.
ftime_t _ar_time(unsigned long long seconds) { return seconds == 0 ? 0 : Ftime_from_seconds((long long)seconds); }

// Returns the decimal number of a header field of width n; false when it holds
// anything but digits and trailing blanks.
bool _field(const char *p, size_t n, unsigned long long *v) {
  size_t i = 0;
  *v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) *v = *v * 10 + (unsigned)(p[i] - '0');
  for (; i < n; i++)
    if (p[i] != ' ') return false;
  return true;
}

// Reads n bytes at offset off of the file open as fd into out.
bool _read_at(int fd, off_t off, size_t n, std::string *out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, &(*out)[got], n - got, off + (off_t)got);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// Returns the name of the member whose header is at h and whose data starts
// at offset data: the short name up to its terminating slash or blanks, a
// "/NNN" entry of the long-name table, or the "#1/NNN" name stored in front
// of the data.
bool _member_name(int fd, const char *h, const std::string &longnames, off_t data, unsigned long long size,
                  std::string *name) {
  unsigned long long off;
  if (h[0] == '/' && h[1] >= '0' && h[1] <= '9') {
    if (!_field(h + 1, 15, &off) || off >= longnames.size()) return false;
    size_t end = longnames.find_first_of("/\n", off);
    if (end == std::string::npos) end = longnames.size();
    *name = longnames.substr(off, end - off);
    return true;
  }
  if (h[0] == '#' && h[1] == '1' && h[2] == '/') {
    if (!_field(h + 3, 13, &off) || off > size || !_read_at(fd, data, off, name)) return false;
    name->resize(strnlen(name->data(), name->size()));
    return true;
  }
  size_t n = 16;
  while (n > 0 && h[n - 1] == ' ') n--;
  if (n > 1 && h[n - 1] == '/') n--;
  *name = std::string(h, n);
  return true;
}

// Fills a with the members of the archive open as fd, of size bytes, reading
// only the headers and the long-name table; false when it is not a
// well-formed archive.
bool _parse(int fd, off_t size, ARCHIVE &a) {
  std::string magic, longnames, hdr, name;
  if (!_read_at(fd, 0, 8, &magic)) return false;
  bool thin = magic == "!<thin>\n";
  if (!thin && magic != "!<arch>\n") return false;
  off_t pos = 8;
  while (pos < size) {
    if (size - pos < (off_t)_HDR || !_read_at(fd, pos, _HDR, &hdr)) {
      // a single newline may pad the last member to an even length
      return size - pos == 1 && _read_at(fd, pos, 1, &hdr) && hdr == "\n";
    }
    const char *h = hdr.data();
    unsigned long long date, len;
    if (h[58] != '`' || h[59] != '\n' || !_field(h + 48, 10, &len) || !_field(h + 16, 12, &date)) return false;
    off_t data = pos + (off_t)_HDR;
    bool table = h[0] == '/' && (h[1] == ' ' || h[1] == '/' || memcmp(h, "/SYM64/", 7) == 0);
    // In a thin archive only the tables are stored; members stay in their own files.
    unsigned long long stored = thin && !table ? 0 : len;
    if (stored > (unsigned long long)(size - data)) return false;
    if (h[0] == '/' && h[1] == '/' && h[2] == ' ') {
      if (!_read_at(fd, data, (size_t)stored, &longnames)) return false;
    } else if (!table) {
      if (!_member_name(fd, h, longnames, data, stored, &name)) return false;
      a.times.emplace(name, _ar_time(date));
    }
    pos = data + (off_t)(stored + (stored & 1));
  }
  return true;
}

// Returns the archive lib as it is now, reading it again when the file
// changed; NULL when there is no such file.
ARCHIVE *_archive(const char *lib) {
  struct stat st;
  if (stat(lib, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  ARCHIVE &a = _archives[lib];
  if (a.known && a.ino == st.st_ino && a.size == st.st_size && a.mtime.tv_sec == st.st_mtim.tv_sec &&
      a.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return &a;
  a.known = true;
  a.times.clear();
  a.ino = st.st_ino;
  a.size = st.st_size;
  a.mtime = st.st_mtim;
  int fd = open(lib, O_RDONLY);
  a.readable = fd >= 0 && _parse(fd, st.st_size, a);
  if (fd >= 0) close(fd);
  if (!a.readable) a.times.clear();
  return &a;
}

}  // namespace

ftime_t seek_arch(const char *name, const char *lib) {
  static int warned = 0;
  // A library that does not exist (yet) cannot be read either: its members
  // take its time, 0, after the same warning.
  ARCHIVE *a = _archive(lib);
  if (a != nullptr && a->readable) {
    auto it = a->times.find(name);
    if (it == a->times.end()) return 0;
    // Archives written in deterministic mode store no dates: the library's
    // own time is then the best record of when the member was put in.
    if (it->second != 0) return it->second;
    return Do_stat(lib, nullptr, nullptr, TRUE);
  }
  if (!warned && !(Glob_attr & AT_SILENT)) {
    warned = 1;
    Warning("Can't extract library member timestamp;\n   \tusing library timestamp instead.");
  }
  return Do_stat(lib, nullptr, nullptr, TRUE);
}

int touch_arch(const char *name, const char *lib) {
  static int warned = 0;
  (void)name;
  if (!warned && !(Glob_attr & AT_SILENT)) {
    warned = 1;
    Warning("Can't update library member timestamp;\n   \ttouching library instead.");
  }
  return Do_touch(lib, nullptr, nullptr);
}
