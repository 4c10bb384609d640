// timestamps: time stamps of targets, searched through the .SOURCE directory lists.
#include "radad.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

static HASHPTR srchp = NULL;  // the .SOURCE entry of Defs, once it exists
static char *_first = NULL;   // file name recorded during one Stat_target call

// File times read since commands last ran, per directory (the empty name
// for rooted paths) and path, so that a name probed again (by inference, then
// by the make) is not read twice.  Left allocated at exit.
//
// One directory's times: open addressing over a power-of-two array of slots
// (at most four fifths full), the paths kept one after another in one text
// block, so that a remembered time costs no allocation of its own.
namespace {

struct TimeSlot {
  uint32 hash;
  uint32 off;   // offset of the path in text plus one; 0 = empty slot
  ftime_t time;
};

struct TimeMap {
  std::vector<TimeSlot, Table_allocator<TimeSlot>> slots;
  std::vector<char> text;
  size_t count = 0;
};

}  // namespace

// The slot of path in tm: the one holding it or the empty one where it goes.
static TimeSlot &_time_slot(TimeMap &tm, const char *path, uint32 h) {
  size_t mask = tm.slots.size() - 1;
  size_t i = (size_t)(((uint64_t)h * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  for (;; i = (i + 1) & mask) {
    TimeSlot &s = tm.slots[i];
    if (s.off == 0 || (s.hash == h && strcmp(&tm.text[s.off - 1], path) == 0)) return s;
  }
}

// The remembered time of path in tm, or NULL.
static ftime_t *_time_find(TimeMap &tm, const char *path, uint32 h) {
  if (tm.slots.empty()) return NULL;
  TimeSlot &s = _time_slot(tm, path, h);
  return s.off ? &s.time : NULL;
}

// Times that are no file's (they lie in 2262) mark the state of a slot that
// the readers of Stat_read_ahead fill, in a TimeMap or in a cell's ce_ahead:
// the time waits to be read, a reader is reading it, or (in a cell, where 0
// means nothing was read ahead) it was read and there is no file.
static const ftime_t _PENDING = ~(ftime_t)0;
static const ftime_t _BUSY = _PENDING - 1;
static const ftime_t _MISSING = _PENDING - 2;
static const ftime_t _LATEST = _PENDING - 3;  // later times are taken as this

// The threads of Stat_read_ahead, while they run: they fill the pending
// slots of cells and of one map, whose slot array and text block stay put
// until they stop.
namespace {

struct Readers {
  TimeMap *tm = NULL;            // set while the threads run
  // What to read, in the order the make asks for it: a cell, or the number
  // of a slot of tm times two plus one (while the table is being filled,
  // the place of the path in its text instead).
  std::vector<uintptr_t> work;
  std::atomic<size_t> next{0};   // first entry of work not yet taken
  std::atomic<bool> stop{false};
  std::atomic<unsigned> finished{0};
  std::vector<std::thread> pool;
  int dirfd = -1;  // the directory the relative paths are read from
  int dirs_missing = 0;
};

}  // namespace

static Readers &_readers = *new Readers();

static void _stop_readers();

// Makes room in tm for n paths in all.
static void _time_reserve(TimeMap &tm, size_t n) {
  size_t size = tm.slots.empty() ? 64 : tm.slots.size();
  while (n * 5 > size * 4) size *= 2;
  if (size == tm.slots.size()) return;
  std::vector<TimeSlot, Table_allocator<TimeSlot>> old;
  old.swap(tm.slots);
  tm.slots.assign(size, TimeSlot{0, 0, 0});
  for (const TimeSlot &o : old)
    if (o.off) _time_slot(tm, &tm.text[o.off - 1], o.hash) = o;
}

// Remembers t as the time of path, which tm does not hold yet.
static void _time_add(TimeMap &tm, const char *path, uint32 h, ftime_t t) {
  size_t len = strlen(path) + 1;
  if (&tm == _readers.tm &&
      ((tm.count + 1) * 5 > tm.slots.size() * 4 || tm.text.size() + len > tm.text.capacity()))
    _stop_readers();  // the slots or the text are about to move
  _time_reserve(tm, tm.count + 1);
  TimeSlot &s = _time_slot(tm, path, h);
  s.hash = h;
  s.off = (uint32)tm.text.size() + 1;
  s.time = t;
  tm.text.insert(tm.text.end(), path, path + len);
  tm.count++;
}

// Directory listings, for the names inference tries: a directory probed
// often enough is read once, and a name it does not list is taken as missing
// without a stat of its own (with .DIRCACHE on).  A listing is a set of the
// hashes of the entries' names: a name whose hash is absent is surely absent,
// one whose hash is present is read as usual.  Forgotten with the times.
// The name keys of a listing, in open addressing.
typedef std::vector<uint32, Table_allocator<uint32>> ListSlots;

namespace {

struct DirList {
  int state = 0;             // 0 not read, 1 read, -1 not to be used
  size_t probes = 0;         // names probed in the directory so far
  size_t next_check = 64;    // probes at which reading it is weighed again
  ListSlots slots;            // open addressing; 0 = empty
  TailSet tails;              // the tails of the entries' names (Name_tail)
};

}  // namespace

// Whether listings are used (.DIRCACHE).
static bool _dircache_on() { return UseDirCache != NULL && (*UseDirCache == 'y' || *UseDirCache == 'Y'); }

// The factors of _weigh_listing: for names found missing, one by one; for
// the names handed to the threads that read times ahead, which read the
// others beside the make (while the make would wait for the listing).
static const int _LIST_MISSING = 256;
static const int _LIST_AHEAD = 24;

static std::unordered_map<std::string, DirList> &_listings = *new std::unordered_map<std::string, DirList>();
static std::string &_listing_key = *new std::string();  // key of _listing_last
static DirList *_listing_last = NULL;    // the listing asked for last

// The hash of the name of n bytes at p in a listing: the key Hash gives it,
// never 0.
static uint32 _entry_hash(const char *p, size_t n) {
  uint32 h = Hash_fold(p, n, 0) + (uint32)n;
  return h ? h : 1;
}

// The first slot of h in a listing of slots.
static inline size_t _entry_home(const ListSlots &slots, uint32 h) {
  return (h * 0x9E3779B9u) >> 8 & (slots.size() - 1);
}

// The slot of h in a listing: the one holding it or the empty one.
static uint32 &_entry_slot(ListSlots &slots, uint32 h) {
  size_t mask = slots.size() - 1;
  for (size_t i = _entry_home(slots, h);; i = (i + 1) & mask)
    if (slots[i] == 0 || slots[i] == h) return slots[i];
}

// Reads the listing of the directory open as fd into dl (which takes the
// descriptor), unless the directory folds case or cannot be read; the
// directory's size, size_hint, tells the room to make for the names.
static void _read_listing(DirList &dl, int fd, off_t size_hint) {
  dl.state = -1;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL)) {
    close(fd);
    return;
  }
  DIR *d = NULL;
  try {
    d = fdopendir(fd);
    if (d == NULL) {
      int err = errno;
      close(fd);
      if (err == ENOMEM) No_ram();
      return;
    }
    std::vector<uint32> hashes;
    hashes.reserve((size_t)std::max<off_t>(size_hint / 24, 64));  // some 28 bytes an entry
    errno = 0;
    while (struct dirent *e = readdir(d)) {
      size_t n = strlen(e->d_name);
      hashes.push_back(_entry_hash(e->d_name, n));
      Tail_add(dl.tails, Name_tail(e->d_name, n));
    }
    bool failed = errno != 0;
    closedir(d);
    d = NULL;
    if (failed) return;
    size_t size = 64;
    while (hashes.size() * 5 > size * 4) size *= 2;
    dl.slots.assign(size, 0);
    for (uint32 h : hashes) _entry_slot(dl.slots, h) = h;
    dl.state = 1;
  } catch (const std::bad_alloc &) {
    // No_ram in a thread beside the make: the listing is not used, and the
    // make ends the run when it takes the thread's work up (Check_ram)
    if (d != NULL) closedir(d);
    ListSlots().swap(dl.slots);
    dl.tails = TailSet();
    dl.state = -1;
  }
}

static void _weigh_open(DirList &dl, const char *dir, int factor);

// Counts one probe of the directory dir (the current one when empty) and
// reads its listing once it has been probed often for its size: a few dozen
// names, and at least one per factor bytes of the directory's size (some 28
// bytes an entry).  A name costs a stat without a listing, and an entry
// costs a fraction of one in a listing.
static void _weigh_listing(DirList &dl, const char *dir, int factor) {
  if (++dl.probes < dl.next_check) return;
  dl.next_check *= 2;
  _weigh_open(dl, dir, factor);
}

// Weighs the probes counted for dl by _count_probe at once, as
// _weigh_listing would have on the last of them.
static void _weigh_counted(DirList &dl, const char *dir, int factor) {
  if (dl.state != 0 || dl.probes < dl.next_check) return;
  while (dl.next_check <= dl.probes) dl.next_check *= 2;
  _weigh_open(dl, dir, factor);
}

// A listing of the current directory that a thread reads beside the walk of
// _collect_work, once the probes counted make it sure that the listing will
// be read (nothing the walk does changes files): for the listing dl.
namespace {

struct ListingAhead {
  DirList *dl = NULL;  // the listing it is read for; NULL when none is being read
  off_t size = 0;      // the directory's size
  std::vector<std::thread> pool;  // the thread, while it runs
  DirList read;        // what it read
};

}  // namespace

static ListingAhead &_listing_ahead = *new ListingAhead();

static void _read_listing_ahead() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    _listing_ahead.read.state = -1;
  else
    _read_listing(_listing_ahead.read, fd, _listing_ahead.size);
}

// Starts reading the listing of the current directory for dl beside the make.
static void _start_listing_ahead(DirList *dl, off_t size) {
  ListingAhead &la = _listing_ahead;
  la.read = DirList();
  la.size = size;
  Start_threads(la.pool, 1, _read_listing_ahead);
  if (!la.pool.empty()) la.dl = dl;
}

// Waits for the listing read ahead; true when it was read for dl, which then
// takes what it read.
static bool _end_listing_ahead(DirList *dl) {
  ListingAhead &la = _listing_ahead;
  if (la.dl == NULL) return false;
  for (std::thread &t : la.pool) t.join();
  la.pool.clear();
  Check_ram();
  bool mine = la.dl == dl;
  la.dl = NULL;
  if (mine) {
    // moved, not copied: a copy would hold the table twice at the peak
    dl->state = la.read.state;
    dl->slots = std::move(la.read.slots);
    dl->tails = std::move(la.read.tails);
  }
  la.read = DirList();
  return mine;
}

// The listing of the current directory read beside the reading of the
// makefiles (Stat_listing_early): its thread, whether it is done, the key of
// the directory it reads, and whether files may have changed since it began.
namespace {

struct EarlyListing {
  std::vector<std::thread> pool;  // the thread, until its listing is taken up or dropped
  std::atomic<bool> done{false};
  bool stale = false;
  std::string key;
  off_t size = 0;  // the directory's size
  int fd = -1;     // the directory, opened before the thread starts
  DirList read;
};

}  // namespace

static EarlyListing &_early = *new EarlyListing();

// A directory smaller than this is listed only when its probes call for it.
static const off_t _EARLY_MIN = 256 * 1024;

static void _read_listing_early() {
  if (_early.fd < 0)
    _early.read.state = -1;
  else
    _read_listing(_early.read, _early.fd, _early.size);
  _early.fd = -1;  // _read_listing has closed it
  _early.done.store(true, std::memory_order_release);
}

void Stat_listing_early() {
  struct stat st;
  if (!_dircache_on() || !Percent_rules() || !_early.pool.empty() || Reader_threads() == 0) return;
  if (stat(".", &st) != 0 || st.st_size < _EARLY_MIN) return;
  _early.key = std::string(Pwd ? Pwd : "") + '\0';
  _early.size = st.st_size;
  _early.stale = false;
  _early.done = false;
  _early.read = DirList();
  // Opened here, so that the thread lists the directory of the key even if
  // the current directory changes before it runs.
  _early.fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Start_threads(_early.pool, 1, _read_listing_early);
}

void Stat_file_made() {
  if (!_early.pool.empty()) _early.stale = true;
}

// Gives dl, the listing of the current directory, not read yet, the early
// listing when it lists the same directory, no file may have changed since
// it began, and it is done (waited for with wait); true when dl took it.
// Once waited for, it is dropped.
static bool _take_early(DirList *dl, bool wait) {
  EarlyListing &el = _early;
  if (el.pool.empty() || (!wait && !el.done.load(std::memory_order_acquire))) return false;
  for (std::thread &t : el.pool) t.join();
  el.pool.clear();
  Check_ram();
  bool take = !el.stale && el.key == std::string(Pwd ? Pwd : "") + '\0' && dl->state == 0 && el.read.state != 0;
  if (take) {
    dl->state = el.read.state;
    dl->slots = std::move(el.read.slots);
    dl->tails = std::move(el.read.tails);
  }
  el.read = DirList();
  return take;
}

// Reads the listing of dir when dl's probes outweigh the directory's size.
static void _weigh_open(DirList &dl, const char *dir, int factor) {
  int fd = open(*dir ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    dl.state = -1;
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (off_t)dl.probes * factor < st.st_size) {
    close(fd);
    return;
  }
  if (_end_listing_ahead(&dl) || (*dir == '\0' && _take_early(&dl, true))) {
    close(fd);
    return;
  }
  _read_listing(dl, fd, st.st_size);
}

// The length of the part of _listing_key before the directory: the current
// directory and its NUL, 0 for a rooted name.
static size_t _listing_pwd_len = 0;

// The listing of the directory of path whose directory part is its first len
// bytes (none when 0): the directory read relative to the current one.
static DirList *_listing_in(const char *path, size_t len) {
  // The key: the directory, after the current one and a NUL for a relative
  // name ("/" for a name right below the root).  The key of the listing
  // asked for last is compared in place, without building it.
  const char *pwd = path[0] != '/' ? (Pwd ? Pwd : "") : NULL;
  const std::string &last = _listing_key;
  bool same = _listing_last != NULL && (pwd != NULL) == (_listing_pwd_len != 0) &&
              last.size() == _listing_pwd_len + len && (pwd == NULL || strcmp(last.c_str(), pwd) == 0) &&
              memcmp(last.data() + _listing_pwd_len, path, len) == 0;
  if (!same) {
    _listing_key.clear();
    if (pwd) _listing_key.append(pwd, strlen(pwd) + 1);
    _listing_pwd_len = _listing_key.size();
    _listing_key.append(path, len);
    _listing_last = &_listings[_listing_key];
  }
  return _listing_last;
}

// Whether base, a last component, names an entry a listing may hold.
static bool _listable(const char *b) {
  return !(b[0] == '\0' || (b[0] == '.' && (b[1] == '\0' || (b[1] == '.' && b[2] == '\0'))));
}

// The listing of path's directory, with path's last component in *base and
// the length of its directory in *dir_len; NULL when listings are not used
// (.DIRCACHE off) or the name is none a listing holds.
static DirList *_listing_of(const char *path, const char **base, size_t *dir_len) {
  if (!_dircache_on()) return NULL;
  const char *slash = strrchr(path, '/');
  *base = slash ? slash + 1 : path;
  if (!_listable(*base)) return NULL;
  size_t len = *dir_len = slash == NULL ? 0 : slash == path ? 1 : (size_t)(slash - path);
  return _listing_in(path, len);
}

// Whether path is surely missing: its directory has been listed and holds
// no entry of the name.  With weigh (the factor of _weigh_listing), the
// probe counts towards listing the directory.
static bool _listed_missing(const char *path, int weigh) {
  const char *base;
  size_t dir_len;
  DirList *dl = _listing_of(path, &base, &dir_len);
  if (dl == NULL) return false;
  if (dl->state == 0 && weigh) _weigh_listing(*dl, std::string(path, dir_len).c_str(), weigh);
  if (dl->state != 1) return false;
  return _entry_slot(dl->slots, _entry_hash(base, strlen(base))) == 0;
}

// Counts one probe of path towards listing its directory, without weighing
// it: returns the listing, for _weigh_counted, with the length of the
// directory's part of path in *dir_len; NULL when no listing is to be read.
static DirList *_count_probe(const char *path, size_t *dir_len) {
  const char *base;
  DirList *dl = _listing_of(path, &base, dir_len);
  if (dl == NULL || dl->state != 0) return NULL;
  dl->probes++;
  return dl;
}

static std::unordered_map<std::string, TimeMap> &_times = *new std::unordered_map<std::string, TimeMap>();
static TimeMap *_cwd_times = NULL;  // the map of _cwd_name
static std::string _cwd_name;

// The ce_ahead times of the cells hold until commands run, for the directory
// they were read in.
static bool _cells_ahead = false;
static std::string _ahead_dir;

unsigned long Stat_listings_dropped = 0;

// Forgets every remembered file time.  The maps are released rather than
// cleared, since clearing costs the size of their bucket arrays.
void Stat_cache_clear() {
  _stop_readers();
  _end_listing_ahead(NULL);
  if (!_early.pool.empty()) _early.stale = true;  // left to end on its own
  Read_files_ahead_end();  // commands may change the makefiles too
  _cells_ahead = false;
  Stat_listings_dropped++;
  if (!_listings.empty()) {
    std::unordered_map<std::string, DirList>().swap(_listings);
    _listing_last = NULL;
  }
  if (_times.empty()) return;
  std::unordered_map<std::string, TimeMap>().swap(_times);
  _cwd_times = NULL;
}

// The remembered times of the paths relative to the current directory.
static TimeMap &_relative_times() {
  const char *pwd = Pwd ? Pwd : "";
  if (_cwd_times == NULL || _cwd_name != pwd) {
    _cwd_name = pwd;
    _cwd_times = &_times[_cwd_name + '\0'];
  }
  return *_cwd_times;
}

// Takes the pending slot for the caller to read; false when another has.
static bool _claim(ftime_t *slot) {
  ftime_t t = _PENDING;
  return __atomic_compare_exchange_n(slot, &t, _BUSY, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Stores the time t read for a claimed slot; in_cell for a cell's ce_ahead.
static void _store_time(ftime_t *slot, ftime_t t, int in_cell) {
  if (t > _LATEST) t = _LATEST;
  if (t == 0 && in_cell) t = _MISSING;
  __atomic_store_n(slot, t, __ATOMIC_RELEASE);
}

// The time a slot the readers fill holds, read by this thread when no reader
// has taken it yet, waited for when one has.
static ftime_t _settled(ftime_t *slot, const char *path, int in_cell) {
  if (_claim(slot)) _store_time(slot, Do_stat(path, NULL, NULL, FALSE), in_cell);
  ftime_t t;
  while ((t = __atomic_load_n(slot, __ATOMIC_ACQUIRE)) == _BUSY) std::this_thread::yield();
  return in_cell && t == _MISSING ? 0 : t;
}

// Returns the time of path, read once until commands run or force is given.
// Only the probes of inference (remember set) are kept: the make reads every
// other name once, and remembering those too would cost memory and time.
// own is the cell whose name path is, if any, which may hold it read ahead.
static ftime_t _file_time(const char *path, int force, int remember, CELLPTR own) {
  if (force) {
    Stat_cache_clear();
    return Do_stat(path, NULL, NULL, force);
  }
  Readers &r = _readers;
  if (r.tm != NULL && r.finished.load(std::memory_order_acquire) == r.pool.size()) _stop_readers();
  if (own != NULL && _cells_ahead && __atomic_load_n(&own->ce_ahead, __ATOMIC_RELAXED) != 0 &&
      _ahead_dir == (Pwd ? Pwd : ""))
    return _settled(&own->ce_ahead, path, 1);
  if (!remember && _times.empty()) return Do_stat(path, NULL, NULL, force);
  if (remember && _listed_missing(path, 0)) return 0;
  // Only a name from "/" means the same file in every directory.
  TimeMap &times = path[0] == '/' ? _times[std::string()] : _relative_times();
  uint32 h;
  Hash(path, &h);
  if (ftime_t *known = _time_find(times, path, h)) return _settled(known, path, 0);
  ftime_t t = Do_stat(path, NULL, NULL, force);
  if (remember && t == 0) _listed_missing(path, _LIST_MISSING);
  if (remember) _time_add(times, path, h, t);
  return t;
}

void Stat_remembered_prefetch(uint32 key) {
  // the map of the directory asked for last: a guess, which costs nothing when wrong
  TimeMap *tm = _cwd_times;
  if (tm == NULL || tm->slots.empty()) return;
  __builtin_prefetch(&tm->slots[(size_t)(((uint64_t)key * 0x9E3779B97F4A7C15ull) >> 32) & (tm->slots.size() - 1)]);
}

bool Stat_remembered_time(const char *name, uint32 key, ftime_t *t) {
  ftime_t *known = _time_find(_relative_times(), name, key);
  if (known == NULL) return false;
  *t = _settled(known, name, 0);
  return true;
}

// Returns the cell owning the Defs entry named name, or NULL.
static CELLPTR _cell_named(const char *name) {
  HASHPTR hp = Get_name(name, Defs, FALSE);
  return hp ? hp->var.val.ht.ht_owner : NULL;
}

// The cells of the .SOURCE lists of the suffixes looked up so far (NULL for
// none), true while no .SOURCE name is added to Defs.  The keys are views of texts
// kept in names.
namespace {

struct SourceLists {
  unsigned long defs = 0;
  std::deque<std::string> names;
  std::unordered_map<std::string_view, CELLPTR> cells;
  // recent answers, tried first, in a slot chosen by the suffix's hash
  struct Recent {
    uint32 hash;
    const char *suffix;
    CELLPTR cell;
  } recent[64] = {};
};

}  // namespace

// The cell of the .SOURCE list for suffix, or NULL when there is none.
static CELLPTR _source_list(const char *suffix) {
  static SourceLists &sl = *new SourceLists();
  if (sl.defs != Source_lists_added) {
    sl = SourceLists();
    sl.defs = Source_lists_added;
  }
  uint32 h = 2166136261u;
  for (const char *p = suffix; *p; p++) h = (h ^ (unsigned char)*p) * 16777619u;
  SourceLists::Recent &r = sl.recent[(h ^ h >> 16) & 63];
  if (r.suffix != NULL && r.hash == h && strcmp(r.suffix, suffix) == 0) return r.cell;
  auto it = sl.cells.find(std::string_view(suffix));
  if (it == sl.cells.end()) {
    sl.names.emplace_back(suffix);
    it = sl.cells.emplace(sl.names.back(), _cell_named((".SOURCE" + sl.names.back()).c_str())).first;
  }
  r = SourceLists::Recent{h, it->first.data(), it->second};
  return it->second;
}

// Searches cp's name through the directories listed under sp; sets cp's time
// and records the candidate file name; returns 1 when the file was found.
static int _check_dir_list(CELLPTR cp, CELLPTR sp, int setfname, int force) {
  if (sp == NULL || sp->ce_prq == NULL) return 0;

  char *name = cp->ce_name->ht_name;
  int fset = 0, found = 0;
  for (LINKPTR lp = sp->ce_prq; lp != NULL && !found; lp = lp->cl_next) {
    if (lp->cl_prq == NULL) continue;
    char *dir = lp->cl_prq->ce_name->ht_name;
    int dir_owned = 0;
    if (strchr(dir, '$')) {
      dir = Expand(dir);
      dir_owned = 1;
    }

    // A rooted name is found where it says, whatever the directory.
    char *path = name;
    if (strcmp(dir, ".NULL") != 0 && !If_root_path(name)) path = QvStrDup(Build_path(dir, name));

    cp->ce_time = _file_time(path, force, setfname == 0, path == name ? cp : NULL);
    found = cp->ce_time != 0;

    if (setfname && (found || (_first == NULL && !fset))) {
      free(_first);
      _first = (path == name) ? NULL : path;
      fset = 1;
      path = name;  // now owned by _first
    }
    if (dir_owned) free(dir);
    if (path != name) free(path);
  }
  return found;
}

// The cell of the .SOURCE list for suffix, which is text that stays as it is:
// the answers of _source_list remembered by the place of the text.
static CELLPTR _source_list_at(const char *suffix) {
  static struct {
    const char *suffix;
    unsigned long defs;
    CELLPTR cell;
  } known[16] = {};
  auto &k = known[((uintptr_t)suffix >> 3 ^ (uintptr_t)suffix >> 7) & 15];
  if (k.suffix != suffix || k.defs != Source_lists_added) {
    CELLPTR cell = _source_list(suffix);
    k = {suffix, Source_lists_added, cell};
  }
  return k.cell;
}

CELLPTR Rule_source_list_anew(const RULE_NAMES *rn) {
  rn->rn_source_list = _source_list_at(rn->rn_suffix);
  rn->rn_source_lists = Source_lists_added + 1;
  return rn->rn_source_list;
}

// The listing Stat_flat_listing gives while the makefiles' lines, the
// listings, the current directory (Pwd) and .DIRCACHE stay as they were.
static struct {
  bool known = false;
  unsigned long rules, strings, dropped;
  DirList *listing;
} _flat;

static DirList *_flat_listing() {
  if (!_dircache_on()) return NULL;
  if (srchp == NULL) srchp = Get_name(".SOURCE", Defs, FALSE);
  CELLPTR src = srchp != NULL ? srchp->var.val.ht.ht_owner : NULL;
  bool searched = false;
  for (LINKPTR lp = src ? src->ce_prq : NULL; lp != NULL; lp = lp->cl_next) {
    if (lp->cl_prq == NULL) continue;
    if (strcmp(lp->cl_prq->ce_name->ht_name, ".NULL") != 0) return NULL;
    searched = true;
  }
  return searched ? _listing_in("", 0) : NULL;
}

const void *Stat_flat_listing() {
  if (!_flat.known || _flat.rules != Rules_changed || _flat.strings != Bound_strings_set ||
      _flat.dropped != Stat_listings_dropped || srchp == NULL) {
    _flat.listing = _flat_listing();
    _flat.rules = Rules_changed;
    _flat.strings = Bound_strings_set;
    _flat.dropped = Stat_listings_dropped;
    _flat.known = true;
  }
  if (_flat.listing == NULL) return NULL;
  // as _file_time does before it looks at a probe of inference
  Readers &r = _readers;
  if (r.tm != NULL && r.finished.load(std::memory_order_acquire) == r.pool.size()) _stop_readers();
  return _flat.listing;
}

void Stat_listing_prefetch(const void *listing, uint32 key) {
  const DirList *dl = (const DirList *)listing;
  if (dl->state == 1) __builtin_prefetch(&dl->slots[_entry_home(dl->slots, key ? key : 1)]);
}

const TailSet *Stat_listing_tails(const void *listing) {
  const DirList *dl = (const DirList *)listing;
  return dl->state == 1 ? &dl->tails : NULL;
}

int Stat_listing_has(const void *listing, uint32 key) {
  DirList *dl = (DirList *)listing;
  if (dl->state != 1) return -1;
  return _entry_slot(dl->slots, key ? key : 1) != 0;
}

// The time of the library member name of lib, whose own file was not found.
// The library's time only bounds the member's from above, and an archive
// holds whole seconds: the member is taken as made at the start of the
// library's second, so that a file of that second counts as newer and the
// library is remade rather than wrongly kept.
static ftime_t _member_time(char *name, char *lib, int force) {
  ftime_t t = Do_stat(name, lib, NULL, force);
  return t == 0 ? 0 : Ftime_from_seconds(Ftime_seconds(t));
}

// Gives cp its time stamp, searching the .SOURCE lists; setfname 1 always
// sets ce_fname to the path found or first tried, -1 only when found, 0 never.
void Stat_target(CELLPTR cp, int setfname, int force) {
  char *name = cp->ce_name->ht_name;
  if (srchp == NULL) srchp = Get_name(".SOURCE", Defs, FALSE);

  if (cp->ce_attr & AT_SYMBOL) {
    char *member = NULL;
    cp->ce_time = Do_stat(name, cp->ce_lib, &member, force);
  }

  _first = NULL;
  int res = 0;

  CELLPTR sfx = _source_list(Get_suffix(name));
  if (sfx != NULL) res = _check_dir_list(cp, sfx, setfname, force);

  if (!res && srchp != NULL) res = _check_dir_list(cp, srchp->var.val.ht.ht_owner, setfname, force);

  if (!res && (cp->ce_attr & AT_LIB_MEMBER)) {
    cp->ce_time = _member_time(name, cp->ce_lib, force);
    if (cp->ce_time == 0 && Tmd && *Tmd && cp->ce_lib) {
      char *lib = QvStrDup(Build_path(Tmd, cp->ce_lib));
      ftime_t t = _member_time(name, lib, force);
      if (t != 0) {
        cp->ce_time = t;
        cp->ce_lib = lib;
      } else {
        free(lib);
      }
    }
    if (Verbose & VB_MAKE)
      printf("%s:  Checking library '%s' for member [%s], time %ld\n", Pname, cp->ce_lib ? cp->ce_lib : "", name,
             Ftime_seconds(cp->ce_time));
  }

  if (setfname == 1 || (setfname == -1 && cp->ce_time != 0)) {
    int lib_is_fname = cp->ce_lib != NULL && cp->ce_lib == cp->ce_fname;
    if ((cp->ce_attr & AT_OWNS_FNAME) && cp->ce_fname != NULL && cp->ce_fname != name) free(cp->ce_fname);
    if (_first != NULL) {
      cp->ce_fname = _first;
      cp->ce_attr |= AT_OWNS_FNAME;
    } else {
      cp->ce_fname = name;
      cp->ce_attr &= ~AT_OWNS_FNAME;
    }
    if (lib_is_fname) cp->ce_lib = cp->ce_fname;
  } else {
    free(_first);
  }
  _first = NULL;

  if (cp->ce_time != 0) {
    cp->ce_flag |= CF_TIME_KNOWN;
    if ((cp->ce_attr & AT_PRETEND_NEW) && !(cp->ce_flag & CF_DONE)) cp->ce_time = Do_time();
  }
}

// ---------------------------------------------------------------- reading ahead
//
// On a large tree the run is dominated by reading one time stamp per file,
// one system call after the other.  When the make starts, a few threads read
// the times it will ask for, in the order it will ask, while it goes: a
// cell's own name into the cell (ce_ahead), the names inference will probably
// try into the table of the current directory.  Only names whose search ends
// at the name itself (the .SOURCE list holds nothing but .NULL and no .SOURCE
// list for the name's suffix exists), in the current directory, of cells
// reachable from .ROOT.  A time the make asks for before a thread got to it
// is read by the make itself.  The first command to run stops the threads
// and forgets every time they read, as it forgets every remembered time.

static const size_t _AHEAD_MIN = 256;  // fewer names are read one by one
static const unsigned _AHEAD_THREADS = 8;

// Whether the .SOURCE list sends every search to the name itself.
static int _plain_source_list() {
  CELLPTR src = srchp ? srchp->var.val.ht.ht_owner : _cell_named(".SOURCE");
  if (src == NULL || src->ce_prq == NULL) return 0;
  for (LINKPTR lp = src->ce_prq; lp != NULL; lp = lp->cl_next)
    if (lp->cl_prq == NULL || strcmp(lp->cl_prq->ce_name->ht_name, ".NULL") != 0) return 0;
  return 1;
}

// Whether the time of cp will be read from its own name in the current
// directory.
static int _plain_name(CELLPTR cp) {
  if (cp->ce_flag & (CF_TIME_KNOWN | CF_SPECIAL_TARGET | CF_PERCENT_RULE)) return 0;
  if (cp->ce_attr & (AT_PHONY | AT_SYMBOL | AT_SETDIR | AT_LIB_MEMBER)) return 0;
  if (cp->ce_dir != NULL || cp->ce_setdir != NULL || cp->ce_lib != NULL || cp->ce_count != 0) return 0;
  char *name = cp->ce_name->ht_name;
  if (*name == '\0' || strchr(name, '$') != NULL) return 0;
  return _source_list(Get_suffix(name)) == NULL;
}

// Walks the cells reachable from .ROOT (group members with their
// representative, nothing below a cell made in another directory), setting
// CF_STAT_AHEAD when mark is set, else clearing it; visit sees each cell once,
// prerequisites in their order below their target, as the make goes.
template <typename Visit>
static void _walk_ahead(int mark, Visit visit) {
  std::vector<CELLPTR> todo;
  auto reach = [&](CELLPTR c) {
    if (c == NULL || ((c->ce_flag & CF_STAT_AHEAD) != 0) == (mark != 0)) return;
    c->ce_flag ^= CF_STAT_AHEAD;
    todo.push_back(c);
  };
  reach(Root);
  while (!todo.empty()) {
    CELLPTR cp = todo.back();
    todo.pop_back();
    visit(cp);
    if (cp->ce_attr & AT_SETDIR) continue;
    size_t first = todo.size();
    for (LINKPTR lp = cp->ce_all.cl_next; lp != NULL; lp = lp->cl_next) reach(lp->cl_prq);
    for (LINKPTR lp = cp->ce_prq; lp != NULL; lp = lp->cl_next) reach(lp->cl_prq);
    std::reverse(todo.begin() + first, todo.end());
  }
}

// Texts kept one after another in blocks that stay put: the place of a text
// counts every block before its own as full.
namespace {

struct TextBlocks {
  static constexpr size_t BLOCK = 1 << 16;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t used = BLOCK;  // bytes taken in the last block

  // Room for n bytes: their place.
  size_t room(size_t n) {
    if (used + n > BLOCK) {
      blocks.emplace_back(new char[std::max(n, BLOCK)]);
      used = 0;
    }
    size_t place = (blocks.size() - 1) * BLOCK + used;
    used = n > BLOCK ? BLOCK : used + n;
    return place;
  }
  char *at(size_t place) { return blocks[place / BLOCK].get() + place % BLOCK; }
};

}  // namespace

// A probe of _guess_probes: the place of its text, its Hash key when it
// holds no / (else 0), and whether the listing given was seen to hold it.
struct PROBE {
  size_t pr_place;
  uint32 pr_key;
  bool pr_listed;
};

// Whether a name beginning with c is rooted, as If_root_path says.
static bool _rooted_char(char c) {
  char name[2] = {c, '\0'};
  return If_root_path(name) != 0;
}

// Appends to text the names inference will probably try first for cp, a
// cell without recipe: the prerequisite patterns of the %-rules its name
// matches, with the stem put in; each goes on out with its place in text and
// its Hash key when it holds no /, else 0.  With listed, the listing of the
// current directory when read, a name without / that it lacks is left out.
// A wrong guess costs one needless read, no more.
static void _guess_probes(CELLPTR cp, TextBlocks &text, std::vector<PROBE> &out, DirList *listed) {
  out.clear();
  if (cp->ce_recipe != NULL || (cp->ce_attr & AT_NOINFER)) return;
  const char *cname = cp->ce_name->ht_name;
  size_t n, len = strlen(cname);
  // by the class of the name, the rules that find no file and no cell are left out
  const char *const *tries = NULL;
  const MATCH *found = Infer_class_matches(cname, len, &n, &tries);
  if (found == NULL) found = Match_patterns(cname, len, &n);
  for (const MATCH *m = found; m < found + n; m++) {
    const char *tried = tries != NULL ? tries[m - found] : NULL;
    STEM st;
    Stem_facts(m->m_stem, m->m_len, &st);
    size_t nrules;
    const RULE_NAMES *rules = Meta_rules(m->m_meta, &nrules);
    // The keys of the names without / of one %, whose slots in the listing
    // are asked for at once, so that the reads overlap; a name of a tail the
    // listing lacks is not listed, and its slot is not asked for (key 0);
    // such a name of more than two characters offers no probe (ruled).
    uint32 keys[16];
    unsigned ruled = 0;
    bool flat = listed != NULL && !st.st_slash && nrules <= sizeof keys / sizeof keys[0];
    for (size_t k = 0; flat && k < nrules; k++) {
      keys[k] = 0;
      if (tried != NULL && tried[k] != RK_TRY) {
        ruled |= 1u << k;
        continue;
      }
      if (rules[k].rn_pstems != 1 || rules[k].rn_pslash || rules[k].rn_prq == NULL) continue;
      if (!st.st_percent && Tail_lacks(listed->tails, Rule_name_tail(rules + k, &st))) {
        if (rules[k].rn_pre_len + st.st_len + rules[k].rn_post_len > 2) ruled |= 1u << k;
        continue;
      }
      keys[k] = Rule_name_key(rules + k, &st);
      if (keys[k] == 0) keys[k] = 1;
      __builtin_prefetch(&listed->slots[_entry_home(listed->slots, keys[k])]);
    }
    int stem_rooted = -1;  // whether the stem begins with a root, once asked
    for (size_t k = 0; k < nrules; k++) {
      const RULE_NAMES *rn = rules + k;
      if ((flat && (ruled >> k & 1)) || (tried != NULL && tried[k] != RK_TRY)) continue;
      if (rn->rn_rule == NULL || rn->rn_rule->ce_dir != NULL || rn->rn_prq == NULL || rn->rn_pdollar) continue;
      size_t len = Rule_name_length(rn, &st);
      if (len == 0) continue;
      const char *suffix = NULL;
      bool seen = false;  // in the listing
      if (rn->rn_pstems == 1) {
        // the first character and the suffix of the name, known before it is built
        const char *pattern = rn->rn_prq->ce_name->ht_name;
        bool rooted;
        if (rn->rn_pre_len == 0 && st.st_len > 0) {
          if (stem_rooted < 0) stem_rooted = _rooted_char(st.st_text[0]);
          rooted = stem_rooted;
        } else {
          rooted = _rooted_char(rn->rn_pre_len ? pattern[0] : pattern[1]);
        }
        if (rooted) continue;
        suffix = rn->rn_suffix;
        if (suffix != NULL && Rule_source_list(rn) != NULL) continue;
        if (flat && !rn->rn_pslash && len > 2) {
          if (keys[k] == 0 || _entry_slot(listed->slots, keys[k]) == 0) continue;
          seen = true;
        }
      }
      size_t place = text.room(len + 1);
      char *name = text.at(place);
      uint32 key = Rule_name(rn, &st, name);
      if (suffix == NULL && (If_root_path(name) || _source_list(Get_suffix(name)) != NULL)) continue;
      out.push_back(PROBE{place, rn->rn_pslash || st.st_slash ? 0 : key, seen});
    }
  }
}

// Reads the slots of work taken in turn, until all are read or the readers
// are told to stop.
static void _read_slots() {
  Readers &r = _readers;
  TimeSlot *slots = r.tm->slots.data();
  const char *text = r.tm->text.data();
  const size_t chunk = 32;
  while (!r.stop.load(std::memory_order_relaxed)) {
    size_t i = r.next.fetch_add(chunk), end = std::min(i + chunk, r.work.size());
    if (i >= end) break;
    for (; i < end; i++) {
      uintptr_t w = r.work[i];
      if (w & 1) {
        TimeSlot &s = slots[w >> 1];
        if (_claim(&s.time)) _store_time(&s.time, Stat_file_at(r.dirfd, text + s.off - 1, r.dirs_missing), 0);
      } else {
        CELLPTR cp = (CELLPTR)w;
        if (_claim(&cp->ce_ahead))
          _store_time(&cp->ce_ahead, Stat_file_at(r.dirfd, cp->ce_name->ht_name, r.dirs_missing), 1);
      }
    }
  }
  r.finished.fetch_add(1, std::memory_order_release);
}

// Tells the readers to stop and waits for them; what they did not read is
// read when asked for.
static void _stop_readers() {
  Readers &r = _readers;
  if (r.tm == NULL) return;
  r.stop = true;
  for (std::thread &t : r.pool) t.join();
  r.pool.clear();
  std::vector<uintptr_t>().swap(r.work);
  close(r.dirfd);
  r.dirfd = -1;
  r.tm = NULL;
}

void Stat_read_ahead_end() { _stop_readers(); }

ftime_t Stat_ahead_settled(CELLPTR cp) {
  ftime_t t;
  while ((t = __atomic_load_n(&cp->ce_ahead, __ATOMIC_ACQUIRE)) == _BUSY) std::this_thread::yield();
  return t;
}

// The reader threads to start: one processor is left to the make itself.
unsigned Reader_threads() {
  unsigned cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = (unsigned)CPU_COUNT(&set);
  return std::min(_AHEAD_THREADS, cpus > 1 ? cpus - 1 : 0);
}

// Fills the readers' work in the make's order: the walk enters the cells'
// own names as pending and the probes by the place of their text in a block
// of their own, and counts the probes towards listing their directories; once
// the listings are weighed on all of them, the probes a listing does not
// rule out go by the place of their text in the table (which may still grow).
// A second walk clears the marks.
static void _collect_work(TimeMap &tm) {
  Readers &r = _readers;
  std::vector<PROBE> found;
  TextBlocks text;            // the probes, one after another
  std::vector<uint32> keys;   // the key _guess_probes gave each probe of work
  std::vector<bool> seen;     // and whether it saw the listing hold it
  std::vector<std::pair<DirList *, std::string>> counted;  // each listing once, with its directory
  // Pwd stays during the walk: the probes without / share one listing, which
  // is read beside the walk once enough probes are counted that it will be.
  DirList *here = _dircache_on() ? _listing_in("", 0) : NULL;
  if (here != NULL && here->state == 0) _take_early(here, false);
  bool ahead = here == NULL || here->state != 0 || !_early.pool.empty();  // started, or not to be
  off_t here_size = -1;
  // Room for an entry of every name at once, so that the lists seldom grow
  // by a copy, which holds them twice at the peak (pages not written cost
  // nothing).
  r.work.reserve(Defs_names() + 64);
  keys.reserve(Defs_names() + 64);
  seen.reserve(Defs_names() + 64);
  _walk_ahead(1, [&](CELLPTR cp) {
    if (!_plain_name(cp) || If_root_path(cp->ce_name->ht_name)) return;
    _guess_probes(cp, text, found, here != NULL && here->state == 1 ? here : NULL);
    for (const PROBE &f : found) {
      const char *p = text.at(f.pr_place);
      if (!Stat_name_fits(p)) continue;
      // a probe the listing already read rules out, as below
      if (f.pr_key != 0 && !f.pr_listed && here != NULL && here->state == 1 && _listable(p) &&
          _entry_slot(here->slots, f.pr_key) == 0)
        continue;
      size_t dir_len = 0;
      DirList *dl;
      if (f.pr_key != 0 && here != NULL && _listable(p))
        dl = here->state == 0 ? (here->probes++, here) : NULL;
      else
        dl = _count_probe(p, &dir_len);
      if (dl != NULL && (counted.empty() || counted.back().first != dl) &&
          std::find_if(counted.begin(), counted.end(), [dl](const auto &c) { return c.first == dl; }) ==
              counted.end())
        counted.emplace_back(dl, std::string(p, dir_len));
      if (!ahead && dl == here && here->probes >= here->next_check) {
        struct stat st;
        if (here_size < 0) here_size = stat(".", &st) == 0 ? st.st_size : 0;
        if (here_size == 0) {
          ahead = true;
        } else if ((off_t)here->probes * _LIST_AHEAD >= here_size) {
          _start_listing_ahead(here, here_size);
          ahead = true;
        }
      }
      r.work.push_back((uintptr_t)f.pr_place * 2 + 1);
      keys.push_back(f.pr_key);
      seen.push_back(f.pr_listed);
    }
    if (!Stat_name_fits(cp->ce_name->ht_name)) return;
    cp->ce_ahead = _PENDING;
    r.work.push_back((uintptr_t)cp);
  });
  _walk_ahead(0, [](CELLPTR) {});
  for (const auto &c : counted) _weigh_counted(*c.first, c.second.c_str(), _LIST_AHEAD);
  _end_listing_ahead(NULL);  // when it was not wanted after all

  // Room for every probe at once, and for the few _pin_work_slots makes:
  // the table then grows once, not a step at a time.
  size_t probe_count = 0;
  for (uintptr_t w : r.work) probe_count += w & 1;
  _time_reserve(tm, tm.count + probe_count + 64);
  tm.text.reserve(tm.text.size() + text.blocks.size() * TextBlocks::BLOCK + 4096);
  size_t kept = 0, k = 0;
  for (uintptr_t w : r.work) {
    if (w & 1) {
      const char *path = text.at(w >> 1);
      bool listed = seen[k];
      uint32 h = keys[k++];
      if (h == 0) {
        if (_listed_missing(path, 0)) continue;
        Hash(path, &h);
      } else if (!listed && here != NULL && here->state == 1 && _listable(path) && _entry_slot(here->slots, h) == 0) {
        continue;
      }
      if (_time_find(tm, path, h) != NULL) continue;
      _time_add(tm, path, h, _PENDING);
      w = (uintptr_t)_time_slot(tm, path, h).off * 2 + 1;
    }
    r.work[kept++] = w;
  }
  r.work.resize(kept);
}

// Drops work too small to be worth the threads: the pending times are read
// when asked for.
static void _drop_work() {
  Readers &r = _readers;
  for (uintptr_t w : r.work)
    if (!(w & 1)) ((CELLPTR)w)->ce_ahead = 0;
  std::vector<uintptr_t>().swap(r.work);
}

// Makes room for some probes inference tries beyond the guesses, so that the
// slots and the text stay put while the threads read; then the probes'
// places become their slots.
static void _pin_work_slots(TimeMap &tm) {
  _time_reserve(tm, tm.count + 64);
  tm.text.reserve(tm.text.size() + 4096);
  for (uintptr_t &w : _readers.work) {
    if (!(w & 1)) continue;
    const char *path = &tm.text[w / 2 - 1];
    uint32 h;
    Hash(path, &h);
    w = (uintptr_t)(&_time_slot(tm, path, h) - tm.slots.data()) * 2 + 1;
  }
}

// Starts nt readers beside the make, which reads a pending time itself when
// it gets there first.  They start with every signal blocked, so that an
// interrupt is taken by this thread, whose handler ends the run.
static void _start_readers(TimeMap &tm, int dirfd, unsigned nt) {
  Readers &r = _readers;
  r.tm = &tm;
  r.dirfd = dirfd;
  r.dirs_missing = Stat_dirs_missing();
  r.next = 0;
  r.stop = false;
  r.finished = 0;
  Start_threads(r.pool, nt, _read_slots);  // fewer when they cannot be had: the make reads the rest
}

void Start_threads(std::vector<std::thread> &pool, unsigned n, void (*fn)()) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    for (unsigned k = 0; k < n; k++)
      pool.emplace_back([fn] {
        In_helper_thread = true;
        fn();
      });
  } catch (const std::system_error &) {
    // fewer threads than asked for
  }
  pthread_sigmask(SIG_SETMASK, &old, NULL);
}

void Stat_read_ahead() {
  static bool done = false;  // once a run: the cells' times are not reset
  if (srchp == NULL) srchp = Get_name(".SOURCE", Defs, FALSE);
  if (done || !_plain_source_list()) return;
  done = true;

  unsigned nt = Reader_threads();
  if (nt == 0) return;
  int dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;

  TimeMap &tm = _relative_times();
  _collect_work(tm);
  if (_readers.work.size() < _AHEAD_MIN) {
    _drop_work();
    close(dirfd);
    return;
  }
  _pin_work_slots(tm);
  _cells_ahead = true;
  _ahead_dir = Pwd ? Pwd : "";
  _start_readers(tm, dirfd, nt);
}
