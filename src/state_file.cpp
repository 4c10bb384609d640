// state_file: the state file that makes a target out of date when its expanded
// recipe changed, and the journal beside it that makes a target out of date
// when its recipe did not complete.
#include "radad.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// One record: a target in one directory with one :: ordinal.
struct KSTATE;
typedef KSTATE *KSTATEPTR;
struct KSTATE {
  char *st_name;     // the target's name
  uint32 st_nkey;    // Hash key of the name
  int st_count;      // ce_count of the target
  uint32 st_dkey;    // Hash key of the directory the record was made in
  uint32 st_key;     // combined key of name, ordinal, directory and recipe
  KSTATEPTR st_next;
  int st_dead;       // no recipe of it completed yet: not written, as if never made
};

// The key Check_state found for a target and not yet kept. It is kept once
// the target is current (up to date, or its recipe completed), so that a
// recipe that failed, was cut short or never started leaves the old key, or
// none, and the next run tries again.
struct _state_pending {
  KSTATEPTR sp;
  uint32 key;
};
static std::unordered_map<CELLPTR, _state_pending> _st_pending;

// Identity of a record, for the index beside the list.
struct _state_id {
  std::string name;
  int count;
  uint32 dkey;
  bool operator==(const _state_id &o) const { return count == o.count && dkey == o.dkey && name == o.name; }
};
struct _state_id_hash {
  size_t operator()(const _state_id &id) const {
    return std::hash<std::string>()(id.name) ^ ((size_t)id.dkey << 1) ^ ((size_t)id.count << 33);
  }
};

static KSTATEPTR _st_head = NULL;
static KSTATEPTR _st_tail = NULL;
static int _st_upd = FALSE;       // a record was added or changed in this run
static char *_st_file = NULL;     // the state file; NULL or empty: no state keeping
static int in_write = FALSE;      // guards Write_state against re-entry
static std::string _st_tmp;       // the new file while it is being written
static std::unordered_map<_state_id, KSTATEPTR, _state_id_hash> _st_index;  // first record of each identity

// The journal: the state file's name with ".journal" appended. A line
// "+ COUNT DKEY NAME" is appended when a target's recipe starts and
// "- COUNT DKEY NAME" when it completes, each in one write, so that a run cut
// short even by SIGKILL leaves whole lines; a target whose last line is a
// start is pending: its recipe did not complete. There is no fsync, so a
// power loss may lose the last lines. At the end of the run the journal is
// removed when nothing is pending, else rewritten with the pending targets.
static const char _JN_HEADER[] = "radad journal 1\n";
struct _journal_entry {
  _state_id id;
  bool pending;
};
static std::string _jn_file;              // absolute path; empty: no journal
static int _jn_fd = -1;                   // open for appending; -2: could not be opened
static int _jn_used = FALSE;              // the journal existed or got a line in this run
static std::vector<_journal_entry> _jn_entries;  // each identity once, in the order first seen
static std::unordered_map<_state_id, size_t, _state_id_hash> _jn_index;  // into _jn_entries
static size_t _jn_npending = 0;           // entries pending
static std::unordered_map<CELLPTR, _state_id> _jn_started;  // start lines of this run not yet completed

// Reads one line of at most size-1 characters without its newline; FALSE
// at end of file.
static int _my_fgets(char *buf, int size, FILE *fp) {
  if (fgets(buf, size, fp) == NULL) return FALSE;
  size_t len = strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
  return TRUE;
}

// Reads one whole line of any length into line; FALSE at end of file.
static int _read_line(FILE *fp, std::string &line) {
  char buf[256];
  int got = FALSE;
  line.clear();
  while (_my_fgets(buf, (int)sizeof buf, fp)) {
    got = TRUE;
    size_t len = strlen(buf);
    line.append(buf, len);
    if (len < sizeof buf - 1) break;
  }
  return got;
}

// Reads an unsigned decimal number (modulo 2^32); FALSE unless the whole
// text is digits.
static int _number(const std::string &text, uint32 *value) {
  if (text.empty()) return FALSE;
  uint32 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return FALSE;
    v = v * 10 + (uint32)(c - '0');
  }
  *value = v;
  return TRUE;
}

// Appends a record to the list and indexes it unless its identity is known.
static void _add_record(KSTATEPTR sp) {
  if (_st_tail != NULL)
    _st_tail->st_next = sp;
  else
    _st_head = sp;
  _st_tail = sp;
  _st_index.emplace(_state_id{sp->st_name, sp->st_count, sp->st_dkey}, sp);
}

// Builds the records of the lines after the first. A group of four lines
// that does not hold a name and three numbers is damaged: one line is
// skipped and reading goes on, so later good records are kept.
static void _parse_records(const std::vector<std::string> &lines, size_t i) {
  while (i + 3 < lines.size()) {
    uint32 count, dkey, key;
    const std::string &name = lines[i];
    if (name.empty() || name.find('\0') != std::string::npos || !_number(lines[i + 1], &count) ||
        !_number(lines[i + 2], &dkey) || !_number(lines[i + 3], &key)) {
      i++;
      continue;
    }
    KSTATEPTR sp;
    TALLOC(sp, 1, KSTATE);
    sp->st_name = QvStrDup(name.c_str());
    Hash(sp->st_name, &sp->st_nkey);
    sp->st_count = (int)count;
    sp->st_dkey = dkey;
    sp->st_key = key;
    _add_record(sp);
    i += 4;
  }
}

// Sets the pending mark of the entry of id, adding the entry when it is new.
static void _journal_mark(const _state_id &id, bool pending) {
  auto found = _jn_index.find(id);
  if (found == _jn_index.end()) {
    if (!pending) return;
    _jn_index.emplace(id, _jn_entries.size());
    _jn_entries.push_back(_journal_entry{id, true});
    _jn_npending++;
    return;
  }
  _journal_entry &e = _jn_entries[found->second];
  if (e.pending && !pending) _jn_npending--;
  if (!e.pending && pending) _jn_npending++;
  e.pending = pending;
}

// Reads one journal line "+ COUNT DKEY NAME" or "- COUNT DKEY NAME"; FALSE
// when it is not one (the first line, a damaged line).
static int _journal_line(const std::string &line, bool *pending, _state_id *id) {
  if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') return FALSE;
  size_t c = line.find(' ', 2);
  if (c == std::string::npos) return FALSE;
  size_t d = line.find(' ', c + 1);
  if (d == std::string::npos || d + 1 >= line.size()) return FALSE;
  uint32 count, dkey;
  if (!_number(line.substr(2, c - 2), &count) || !_number(line.substr(c + 1, d - c - 1), &dkey)) return FALSE;
  std::string name = line.substr(d + 1);
  if (name.find('\0') != std::string::npos) return FALSE;
  *pending = line[0] == '+';
  *id = _state_id{name, (int)count, dkey};
  return TRUE;
}

// Names the journal after the state file and loads which targets it marks
// pending. A last line without its newline was cut short and is skipped.
static void _read_journal() {
  if (_st_file == NULL || *_st_file == '\0') return;
  _jn_file = _st_file;
  if (_jn_file[0] != '/') {
    // Lines are appended while .SETDIR folders are entered: the path must not move.
    const char *cwd = Get_current_dir();
    if (cwd != NULL) _jn_file = std::string(cwd) + "/" + _jn_file;
  }
  _jn_file += ".journal";

  FILE *jp = fopen(_jn_file.c_str(), "r");
  if (jp == NULL) return;
  _jn_used = TRUE;
  std::string text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, jp)) > 0;) text.append(buf, n);
  fclose(jp);
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    bool pending;
    _state_id id;
    if (_journal_line(text.substr(at, nl - at), &pending, &id)) _journal_mark(id, pending);
  }
}

// Loads the records of the state file named by .KEEP_STATE, if there is one.
void Read_state() {
  char *name = NULL;
  FILE *fp = Search_file(".KEEP_STATE", &name);
  _st_file = name;
  if (fp == NULL && (name == NULL || *name == '\0')) {
    // No file yet and the last name tried was an empty macro: a name from
    // the environment still turns state keeping on.
    const char *env = Read_env_string(".KEEP_STATE");
    if (env != NULL && *env != '\0') {
      free(name);
      _st_file = Expand(env);
    }
  }
  _read_journal();
  if (fp == NULL) return;

  std::vector<std::string> lines;
  std::string line;
  while (_read_line(fp, line)) lines.push_back(line);
  Closefile();

  // The first line holds the longest name length; records follow. Without
  // a readable first line the records are looked for from the start.
  uint32 width;
  size_t first = (!lines.empty() && _number(lines[0], &width)) ? 1 : 0;
  _parse_records(lines, first);
}

// Whether cp gets a record: phony and .NOSTATE targets and .REMOVE do not.
static int _keeps_state(CELLPTR cp) {
  return strcmp(cp->ce_name->ht_name, ".REMOVE") != 0 && !((cp->ce_attr | Glob_attr) & (AT_PHONY | AT_NOSTATE));
}

// Returns TRUE when cp's record exists and its expanded recipe changed. The
// new key waits for Commit_state; under -n and -q the records are only compared.
int Check_state(CELLPTR cp, STRINGPTR *recipes, int maxrcp) {
  if (_st_file == NULL || *_st_file == '\0') return FALSE;
  char *name = cp->ce_name->ht_name;
  if (!_keeps_state(cp)) return FALSE;

  uint32 nkey, dkey, k;
  Hash(name, &nkey);
  Hash(Pwd ? Pwd : "", &dkey);
  uint32 key = nkey + (uint32)cp->ce_count + dkey;

  Suppress_temp_file = TRUE;
  if (Explain || Tracing()) Explain_recipe_start();
  for (int i = 0; i < maxrcp; i++)
    for (STRINGPTR sp = recipes[i]; sp != NULL; sp = sp->st_next) {
      CELLPTR save_target = Current_target;
      t_attr save_attr = Glob_attr;
      Current_target = cp;
      Glob_attr |= AT_SILENT;
      char *cmnd = Expand(sp->st_string);
      Current_target = save_target;
      Glob_attr = save_attr;
      if ((Explain || Tracing()) && i == 1) Explain_recipe_line(cmnd);  // list 1: the target's own recipe
      Hash(cmnd, &k);
      key += k;
      free(cmnd);
    }
  Suppress_temp_file = FALSE;

  int keep = !Trace && !Check;
  auto found = _st_index.find(_state_id{name, cp->ce_count, dkey});
  KSTATEPTR sp = found == _st_index.end() ? NULL : found->second;
  if (sp != NULL && !sp->st_dead) {
    if (sp->st_key == key) return FALSE;
    if (keep) _st_pending[cp] = _state_pending{sp, key};
    return TRUE;
  }
  // No record, or one no recipe completed for: a target seen for the first
  // time is not out of date through its state. The record takes its place
  // in the list now and is written once it is kept.
  if (keep) {
    if (sp == NULL) {
      TALLOC(sp, 1, KSTATE);
      sp->st_name = QvStrDup(name);
      sp->st_nkey = nkey;
      sp->st_count = cp->ce_count;
      sp->st_dkey = dkey;
      sp->st_key = key;
      sp->st_dead = TRUE;
      _add_record(sp);
    }
    _st_pending[cp] = _state_pending{sp, key};
  }
  return FALSE;
}

// Keeps the key Check_state found for cp, which is now current.
void Commit_state(CELLPTR cp) {
  if (_st_pending.empty()) return;
  auto it = _st_pending.find(cp);
  if (it == _st_pending.end()) return;
  it->second.sp->st_key = it->second.key;
  it->second.sp->st_dead = FALSE;
  _st_upd = TRUE;
  _st_pending.erase(it);
}

// Drops the key Check_state found for cp, whose recipe did not complete: its
// record stays as it was.
void Forget_state(CELLPTR cp) {
  if (!_st_pending.empty()) _st_pending.erase(cp);
}

// ---------------------------------------------------------------- journal

// Whether cp's recipe is journaled: it gets a state record, and its name fits
// on one line.
static int _journaled(CELLPTR cp) { return _keeps_state(cp) && strchr(cp->ce_name->ht_name, '\n') == NULL; }

// Whether lines are appended: a run that makes targets for real, not -n or
// -q, and not the copy of radad that runs a job (the radad that started the
// job writes its lines).
static int _journal_writes() { return !_jn_file.empty() && !Trace && !Check && !In_job; }

// The identity of cp as its state record has it, in the current directory.
static _state_id _journal_id(CELLPTR cp) {
  uint32 dkey;
  Hash(Pwd ? Pwd : "", &dkey);
  return _state_id{cp->ce_name->ht_name, cp->ce_count, dkey};
}

// The journal line of id; kind is '+' for a start, '-' for a completion.
static std::string _journal_text(char kind, const _state_id &id) {
  return std::string(1, kind) + " " + std::to_string((uint32)id.count) + " " + std::to_string(id.dkey) + " " +
         id.name + "\n";
}

// Appends one line in a single write, opening the journal at the first;
// a journal that cannot be opened is given up silently.
static void _journal_append(char kind, const _state_id &id) {
  if (_jn_fd == -2) return;
  std::string line;
  if (_jn_fd == -1) {
    _jn_fd = open(_jn_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (_jn_fd < 0) {
      _jn_fd = -2;
      return;
    }
    _jn_used = TRUE;
    struct stat st;
    if (fstat(_jn_fd, &st) == 0 && st.st_size == 0) line = _JN_HEADER;
  }
  line += _journal_text(kind, id);
  while (write(_jn_fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

int Journal_pending(CELLPTR cp) {
  if (_jn_npending == 0 || !_journaled(cp)) return FALSE;
  auto found = _jn_index.find(_journal_id(cp));
  return found != _jn_index.end() && _jn_entries[found->second].pending;
}

void Journal_start(CELLPTR cp) {
  if (!_journal_writes() || !_journaled(cp)) return;
  _state_id id = _journal_id(cp);
  _journal_append('+', id);
  _journal_mark(id, true);
  _jn_started[cp] = id;
}

void Journal_done(CELLPTR cp) {
  if (!_journal_writes()) return;
  _state_id id;
  auto started = _jn_started.find(cp);
  if (started != _jn_started.end()) {
    // a job ends in the directory it was started from: the identity is the start's
    id = started->second;
    _jn_started.erase(started);
  } else {
    // touched, or made without a recipe: a line only when it was pending
    if (!Journal_pending(cp)) return;
    id = _journal_id(cp);
  }
  _journal_append('-', id);
  _journal_mark(id, false);
}

// Returns the mode a newly written state file gets: the old file's, else
// what creating it afresh would give.
static mode_t _file_mode(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) return st.st_mode & 07777;
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Returns the file that the new state file replaces: the file a symbolic
// link points to, so that the link itself stays.
static std::string _replaced_path(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char *real = realpath(path, NULL);
  if (real == NULL && errno == ENOMEM) No_ram();
  if (real != NULL) {
    std::string result(real);
    free(real);
    return result;
  }
  // A link to a file that does not exist yet: the file is made where it points.
  char buf[4096];
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  if (n <= 0) return path;
  buf[n] = '\0';
  std::string link(path), dest(buf);
  size_t slash = link.rfind('/');
  if (dest[0] != '/' && slash != std::string::npos) dest = link.substr(0, slash + 1) + dest;
  return dest;
}

// Whether path could be opened for writing: it does not exist yet, or it is
// a file that may be written.
static int _writable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return TRUE;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return FALSE;
  }
  return access(path, W_OK) == 0;  // errno says why not
}

// Stops the run on a state file that cannot be written, with the reason
// (the system's error err) on a line of its own.
static void _state_fault(int writing, int err) {
  if (err != 0) Hint("%s", Reason_text(err).c_str());
  if (writing)
    Fatal("Cannot write STATE file %s", _st_file);
  else
    Fatal("Cannot open STATE file %s", _st_file);
}

// Writes every record whose target is a cell of this run to fp.
static int _write_records(FILE *fp) {
  size_t width = 20;
  for (KSTATEPTR sp = _st_head; sp != NULL; sp = sp->st_next)
    if (strlen(sp->st_name) + 2 > width) width = strlen(sp->st_name) + 2;

  fprintf(fp, "%d\n", (int)width);
  for (KSTATEPTR sp = _st_head; sp != NULL; sp = sp->st_next) {
    uint16 bucket;
    uint32 hkey;
    if (sp->st_dead || Search_table(Defs, sp->st_name, &bucket, &hkey) == NULL) continue;
    fprintf(fp, "%s\n%d\n%lu\n%lu\n", sp->st_name, sp->st_count, (unsigned long)sp->st_dkey,
            (unsigned long)sp->st_key);
  }
  return fflush(fp) == 0 && !ferror(fp);
}

// Blocks the interrupt signals; returns the mask to restore.
static sigset_t _hold_signals() {
  sigset_t block, held;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &held);
  return held;
}

// Compacts the journal at the end of the run: removed when no target is
// pending, else replaced by a file of the pending targets' start lines.
// Failures are silent: the journal as appended still says the same.
// The template of a new file that replaces target: a hidden name in the same
// folder, so that the rename replaces it whole.
static std::string _temp_beside(const std::string &target) {
  size_t slash = target.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, base) + "." + target.substr(base) + ".XXXXXX";
}

static void _compact_journal() {
  if (!_jn_used || !_journal_writes()) return;
  _jn_used = FALSE;
  if (_jn_fd >= 0) close(_jn_fd);
  _jn_fd = -1;
  std::string target = _replaced_path(_jn_file.c_str());
  if (_jn_npending == 0) {
    unlink(target.c_str());
    return;
  }
  std::string text = _JN_HEADER;
  for (const _journal_entry &e : _jn_entries)
    if (e.pending) text += _journal_text('+', e.id);

  std::string tmpl = _temp_beside(target);
  sigset_t held = _hold_signals();
  int fd = mkstemp(&tmpl[0]);
  if (fd >= 0) {
    fchmod(fd, _file_mode(target.c_str()));
    int ok = TRUE;
    for (size_t at = 0; ok && at < text.size();) {
      ssize_t n = write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) at += (size_t)n;
    }
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmpl.c_str(), target.c_str()) != 0) unlink(tmpl.c_str());
  }
  sigprocmask(SIG_SETMASK, &held, NULL);
}

// Under -vf, traces the opening of the state file for writing as for any
// other file: by its own name, not that of the scratch file behind it.
static void _trace_open(int ok) {
  if (Verbose & VB_FILE_IO)
    printf("%s:  Opening [%s] for write%s", Pname, _st_file, ok ? " (success)\n" : " (fail)\n");
}

// Saves the records when some changed. The text goes to a new file in the
// same folder that then replaces the old one, so a run killed while writing
// leaves the previous file intact.
void Write_state() {
  if (in_write) {
    // The run is ending while the new file is written: drop the unfinished file.
    if (!_st_tmp.empty()) unlink(_st_tmp.c_str());
    return;
  }
  _compact_journal();
  // -n and -q never change the state file.
  if (!_st_upd || _st_file == NULL || *_st_file == '\0' || Trace || Check) return;
  in_write = TRUE;

  std::string target = _replaced_path(_st_file);
  if (!_writable(target.c_str())) {
    int err = errno;
    _trace_open(FALSE);
    _state_fault(FALSE, err);
  }
  std::string tmpl = _temp_beside(target);

  // The interrupt signals wait while the new file exists: at the end of the
  // run their handler is gone, and one arriving now would leave it behind.
  sigset_t held = _hold_signals();
  int fd = mkstemp(&tmpl[0]);
  if (fd >= 0) _st_tmp = tmpl;
  FILE *fp = fd < 0 ? NULL : fdopen(fd, "w");
  if (fp == NULL) {
    int err = errno;
    if (fd >= 0) close(fd);
    sigprocmask(SIG_SETMASK, &held, NULL);
    _trace_open(FALSE);
    _state_fault(FALSE, err);
  }
  _trace_open(TRUE);
  fchmod(fd, _file_mode(_st_file));

  // The first failure's reason is the one reported.
  int err = 0;
  if (!_write_records(fp)) err = errno ? errno : EIO;
  if (fsync(fd) != 0 && err == 0) err = errno;
  if (Verbose & VB_FILE_IO) printf("%s:  Closing [%s]\n", Pname, _st_file);
  if (fclose(fp) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    sigprocmask(SIG_SETMASK, &held, NULL);
    _state_fault(TRUE, err);
  }
  _st_tmp.clear();
  sigprocmask(SIG_SETMASK, &held, NULL);
  _st_upd = FALSE;
  in_write = FALSE;
}

// Forgets every record and the file name, as before the first Read_state.
void Clear_state() {
  while (_st_head != NULL) {
    KSTATEPTR next = _st_head->st_next;
    free(_st_head->st_name);
    free(_st_head);
    _st_head = next;
  }
  _st_tail = NULL;
  _st_index.clear();
  _st_pending.clear();
  free(_st_file);
  _st_file = NULL;
  _st_upd = FALSE;
  if (_jn_fd >= 0) close(_jn_fd);
  _jn_fd = -1;
  _jn_file.clear();
  _jn_used = FALSE;
  _jn_entries.clear();
  _jn_index.clear();
  _jn_npending = 0;
  _jn_started.clear();
}
