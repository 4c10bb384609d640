// Black-box case driver: runs each case of a case file in a fresh folder and
// compares output, exit status and files (see FORMAT.md beside this file).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole case file into Case records before anything runs, so a malformed section stops
// the driver with no script started. For each selected case run_case builds a temporary root
// holding work, bin and tmp, writes the input files with times relative to one start moment, and
// has run_script execute the script in work. The script's output is captured in files beside work,
// then compared with the record together with the exit status and the files left in work. The root
// is removed afterwards unless the case failed and KEEP_CASES is set.
struct FileSpec {
  std::string path;
  std::string text;
  // Minus 100 seconds, so a file given without a time is older than whatever the script writes
  // while it runs.
  long long age = -100000000000LL;  // nanoseconds relative to the case's start
  bool is_dir = false;
};

struct Case {
  std::string name;
  int line = 0;
  std::vector<FileSpec> files;
  std::vector<std::string> env;
  std::string run = "radad\n";
  // Empty text with the checks on means that a case without a stdout or stderr section expects no
  // output there.
  std::string out, err;
  bool check_out = true, check_err = true;
  int exit_status = 0;
  std::vector<FileSpec> expects;
  std::vector<std::string> absent;
};

const int CASE_TIMEOUT = 20;

std::vector<std::string> split_words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// Joins body lines; trailing empty lines are dropped, a lone backslash is an
// empty line that stays, and a leading backslash before --- or === goes.
std::string join_body(std::vector<std::string> lines, bool eol) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The lines "a", "\" and "" give "a\n\n": the last one was dropped above, while the backslash
  // keeps its empty line. An empty body gives empty text, not a lone newline.
  std::string s;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string l = lines[i];
    if (l == "\\")
      l.clear();
    else if (l.compare(0, 4, "\\---") == 0 || l.compare(0, 4, "\\===") == 0)
      l.erase(0, 1);
    s += l;
    // Without eol only the final newline is left out; the lines before it still end in one.
    if (eol || i + 1 < lines.size()) s += '\n';
  }
  return s;
}

// Reads [-]SECONDS[.FRACTION] (at most nine digits of fraction) as nanoseconds.
bool parse_seconds(const char *s, long long &ns) {
  bool neg = *s == '-';
  if (neg || *s == '+') s++;
  if (!isdigit((unsigned char)*s)) return false;
  long long secs = 0, frac = 0;
  for (; isdigit((unsigned char)*s); s++) secs = secs * 10 + (*s - '0');
  if (*s == '.') {
    int digits = 0;
    for (s++; isdigit((unsigned char)*s) && digits < 9; s++, digits++) frac = frac * 10 + (*s - '0');
    // Scales the fraction to nanoseconds: ".5" has one digit, so eight more steps make it
    // 500000000.
    for (; digits < 9; digits++) frac *= 10;
  }
  // A tenth fraction digit or trailing text is still unread here and refuses the value; ns is
  // written only on success.
  if (*s != '\0') return false;
  ns = secs * 1000000000LL + frac;
  // The sign is applied to the sum, so "-0.5" keeps its minus although its whole seconds are 0.
  if (neg) ns = -ns;
  return true;
}

// Returns false in every case, so a caller can report and fail in one return statement.
bool fail_parse(const std::string &file, int line, const std::string &msg) {
  std::cerr << file << ":" << line << ": " << msg << "\n";
  return false;
}

// Applies one finished section to the case.
bool finish_section(Case &c, const std::string &file, int line, const std::vector<std::string> &head,
                    const std::vector<std::string> &body) {
  // No section is open, as when a case heading directly follows another; the defaults of Case then
  // stand.
  if (head.empty()) return true;
  const std::string &kind = head[0];
  auto arg = [&](size_t i) { return i < head.size() ? head[i] : std::string(); };
  if (kind == "file" || kind == "file-noeol") {
    FileSpec f;
    f.path = arg(1);
    if (f.path.empty()) return fail_parse(file, line, "file without a path");
    if (head.size() > 2) {
      // The time counts from the start of the case: "@-5" is five seconds before it, "@60" a
      // minute after it.
      if (head[2][0] != '@' || !parse_seconds(head[2].c_str() + 1, f.age))
        return fail_parse(file, line, "file time must be @SECONDS");
    }
    f.text = join_body(body, kind == "file");
    c.files.push_back(f);
  } else if (kind == "dir") {
    FileSpec f;
    f.path = arg(1);
    f.is_dir = true;
    c.files.push_back(f);
  } else if (kind == "env") {
    // Entries add up over several env sections, whereas a second run section replaces the first.
    for (auto &l : body)
      if (!l.empty()) c.env.push_back(l);
  } else if (kind == "run") {
    c.run = join_body(body, true);
  } else if (kind == "stdout" || kind == "stderr") {
    bool any = arg(1) == "any";
    (kind == "stdout" ? c.check_out : c.check_err) = !any;
    (kind == "stdout" ? c.out : c.err) = join_body(body, true);
  } else if (kind == "exit") {
    // A script ended by a signal is reported as 128 plus its number, so 137 expects SIGKILL (9).
    c.exit_status = std::atoi(arg(1).c_str());
  } else if (kind == "expect") {
    FileSpec f;
    f.path = arg(1);
    f.text = join_body(body, true);
    c.expects.push_back(f);
  } else if (kind == "absent") {
    c.absent.push_back(arg(1));
  } else {
    return fail_parse(file, line, "unknown section '" + kind + "'");
  }
  return true;
}

bool parse_cases(const std::string &file, std::vector<Case> &cases) {
  std::ifstream in(file);
  if (!in) return fail_parse(file, 0, "cannot open");
  std::string l;
  int n = 0;
  std::vector<std::string> head, body;
  int head_line = 0;
  bool in_case = false;
  while (std::getline(in, l)) {
    n++;
    bool new_case = l.compare(0, 4, "=== ") == 0;
    bool new_section = l.compare(0, 4, "--- ") == 0;
    // A section is complete only when the next heading arrives. It must be stored before a new
    // case is pushed, because cases.back() is still its owner here.
    if ((new_case || new_section) && in_case) {
      if (!finish_section(cases.back(), file, head_line, head, body)) return false;
      // With head empty, lines between a case heading and its first section are skipped below.
      head.clear();
      body.clear();
    }
    if (new_case) {
      Case c;
      c.name = l.substr(4);
      c.line = n;
      cases.push_back(c);
      in_case = true;
    } else if (new_section) {
      if (!in_case) return fail_parse(file, n, "section before the first case");
      head = split_words(l.substr(4));
      // Kept so that an error found when the section ends is reported at its heading.
      head_line = n;
    } else if (in_case && !head.empty()) {
      body.push_back(l);
    }
  }
  // No heading follows the last section, so the end of the file has to finish it.
  if (in_case && !finish_section(cases.back(), file, head_line, head, body)) return false;
  return true;
}

// Makes each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and "/a/b".
// Starting at 1 keeps a leading slash from giving an empty name, and existing entries are
// accepted.
bool make_dirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      std::string p = path.substr(0, i);
      if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Writes text to path, made with its folders, and gives it the time when
// (nanoseconds since 1970).
bool write_file(const std::string &path, const std::string &text, long long when) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && !make_dirs(path.substr(0, slash))) return false;
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closed before the time is set, since a later flush would change the modification time again; a
  // failed flush also shows in good() below.
  out.close();
  struct timespec ts[2];
  long long secs = when / 1000000000LL, nsecs = when % 1000000000LL;
  // tv_nsec must not be negative. For -1500000000 the division gives -1 and -500000000, which
  // becomes -2 and 500000000.
  if (nsecs < 0) secs--, nsecs += 1000000000LL;
  ts[0].tv_sec = ts[1].tv_sec = (time_t)secs;
  ts[0].tv_nsec = ts[1].tv_nsec = (long)nsecs;
  return out.good() && utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

bool read_file(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  // An empty file sets failbit on ss, but ss.str() is then the empty text that is wanted, so the
  // result is still true.
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

// Uses lstat so that a symbolic link is unlinked itself and a linked folder is not entered. A path
// that does not exist is ignored.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A case may have taken away the folder's permissions, which would block listing and emptying
    // it.
    chmod(path.c_str(), 0755);
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") remove_tree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends.
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Runs the script; returns its exit status, or -1 on a time-out.
int run_script(const std::string &root, const std::string &work, const std::vector<std::string> &envv) {
  // A failed fork gives -2, which no script can return, so run_case reports it as a wrong exit
  // status.
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    // A process group of its own lets the parent kill the script with its children. The parent
    // makes the same call, so the group exists whichever process runs first.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    // The captures lie beside work, not in it, so the script does not find them among its own
    // files.
    int out = open((root + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit, unlike exit, does not flush output buffers copied from the parent, which would print
    // pending text twice.
    if (chdir(work.c_str()) != 0) _exit(126);
    std::vector<char *> ev;
    for (auto &e : envv) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    std::string script = root + "/script.sh";
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>(script.c_str()), nullptr};
    // The script gets exactly the entries of envv, nothing else from the driver's environment.
    // execve returns only on failure, which ends as status 127.
    execve("/bin/sh", argv, ev.data());
    _exit(127);
  }
  setpgid(pid, pid);
  time_t start = time(nullptr);
  for (;;) {
    int status;
    // Polls without blocking so that the time limit below can be checked between attempts.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      kill(-pid, SIGKILL);  // stray children of the script
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The clock counts whole seconds, so with a limit of 20 the kill comes between 20 and 21
    // seconds after the start.
    if (time(nullptr) - start > CASE_TIMEOUT) {
      kill(-pid, SIGKILL);
      // Collects the killed shell, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

void show_diff(const char *what, const std::string &want, const std::string &got) {
  std::cout << "  " << what << " differs.\n  --- expected:\n" << want << (want.empty() || want.back() == '\n' ? "" : "\\no newline\n")
            << "  --- actual:\n" << got << (got.empty() || got.back() == '\n' ? "" : "\\no newline\n");
}

// Returns true on a pass; a case that cannot be set up counts as failed. Checks go on after the
// first mismatch, so one report shows them all.
bool run_case(const Case &c, const std::string &radad, const std::string &startup, const std::string &casefile) {
  char tmpl[] = "/tmp/radad-case-XXXXXX";
  const char *base = getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/radad-case-XXXXXX";
  // mkdtemp writes the chosen name into its argument, so it needs a writable buffer ending in a
  // null byte.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  char *rootp = mkdtemp(buf.data());
  if (!rootp) rootp = mkdtemp(tmpl);
  if (!rootp) {
    std::cout << "FAIL " << c.name << ": cannot make a temporary folder\n";
    return false;
  }
  char real[PATH_MAX];
  // Links are resolved so that @DIR@ matches the path a program gets when it asks for its working
  // folder.
  std::string root = realpath(rootp, real) ? real : rootp;
  std::string work = root + "/work", bin = root + "/bin", tmp = root + "/tmp";
  make_dirs(work);
  make_dirs(bin);
  make_dirs(tmp);
  bool ok = symlink(radad.c_str(), (bin + "/radad").c_str()) == 0;
  // One start moment serves all files, so the differences between their ages are exact.
  long long now = (long long)time(nullptr) * 1000000000LL;
  for (auto &f : c.files) {
    std::string p = work + "/" + f.path;
    ok = ok && (f.is_dir ? make_dirs(p) : write_file(p, f.text, now + f.age));
  }
  ok = ok && write_file(root + "/script.sh", c.run, now);
  if (!ok) {
    std::cout << "FAIL " << c.name << ": cannot set up the case folder\n";
    remove_tree(root);
    return false;
  }
  std::vector<std::string> envv = {"PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
                                   "HOME=" + root, "TMPDIR=" + tmp, "LC_ALL=C",
                                   "RAVAZURED=" + startup};
  // A sanitizer build's settings reach the program under test.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *v = getenv(name)) envv.push_back(std::string(name) + "=" + v);
  for (auto &e : c.env) envv.push_back(e);
  int status = run_script(root, work, envv);

  std::string out, err;
  read_file(root + "/stdout", out);
  read_file(root + "/stderr", err);
  bool pass = true;
  std::ostringstream why;
  auto expect_text = [&](const std::string &s) { return replace_all(s, "@DIR@", work); };
  if (status == -1) {
    pass = false;
    why << "  timed out after " << CASE_TIMEOUT << " s\n";
  } else if (status != c.exit_status) {
    pass = false;
    why << "  exit status " << status << ", expected " << c.exit_status << "\n";
  }
  std::cout.flush();
  bool out_ok = !c.check_out || out == expect_text(c.out);
  bool err_ok = !c.check_err || err == expect_text(c.err);
  std::vector<std::string> file_faults;
  for (auto &f : c.expects) {
    std::string got;
    if (!read_file(work + "/" + f.path, got))
      file_faults.push_back("  file " + f.path + " is missing\n");
    else if (got != expect_text(f.text))
      file_faults.push_back("  file " + f.path + " differs.\n  --- expected:\n" + expect_text(f.text) + "  --- actual:\n" + got);
  }
  for (auto &a : c.absent) {
    struct stat st;
    // lstat also finds a dangling link, which counts as existing.
    if (lstat((work + "/" + a).c_str(), &st) == 0) file_faults.push_back("  file " + a + " should not exist\n");
  }
  pass = pass && out_ok && err_ok && file_faults.empty();
  if (!pass) {
    std::cout << "FAIL " << c.name << " (" << casefile << ":" << c.line << ")\n" << why.str();
    if (!out_ok) show_diff("stdout", expect_text(c.out), out);
    if (!err_ok) show_diff("stderr", expect_text(c.err), err);
    for (auto &f : file_faults) std::cout << f;
  }
  if (pass || !getenv("KEEP_CASES"))
    remove_tree(root);
  else
    std::cout << "  kept in " << root << "\n";
  return pass;
}

}  // namespace

// Exits with 2 on wrong usage or an unreadable case file, 1 when a case failed and 0 otherwise.
int main(int argc, char **argv) {
  if (argc < 4) {
    std::cerr << "usage: case_driver RADAD STARTUP-DIR CASE-FILE [CASE-NAME]\n";
    return 2;
  }
  char real[PATH_MAX];
  // Made absolute because the script runs in another folder and the link in bin would resolve a
  // relative target from there.
  std::string radad = realpath(argv[1], real) ? real : argv[1];
  std::string startup = realpath(argv[2], real) ? real : argv[2];
  std::vector<Case> cases;
  if (!parse_cases(argv[3], cases)) return 2;
  int passed = 0, failed = 0;
  for (auto &c : cases) {
    if (argc > 4 && c.name != argv[4]) continue;
    if (run_case(c, radad, startup, argv[3]))
      passed++;
    else
      failed++;
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed ? 1 : 0;
}
