// Scratch folder, exit interception and file-system guards for the fuzz targets.
#include "harness.h"

#include "../tests/unit/globals_guard.h"

#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <sanitizer/lsan_interface.h>

int Fuzz_active = 0;
static std::string _scratch;  // absolute path of the scratch folder
static std::vector<std::string> _artifacts;  // where the fuzzer writes its findings
static SWITCHES _start_switches;  // the switches as set up, put back after each input

// The program ends a run with exit(), and what its frames still point at
// stays reachable from the stack.  Here exit() unwinds those frames, so
// before it does, every block the stack points at is exempted from leak
// reports; what nothing points at any more is still reported.
static char *_stack_base = NULL;  // a frame address just above the input's frames

// Exempts the blocks pointed at by the words between here and the base.
// The stack holds redzones, so this read is not instrumented.
__attribute__((noinline, no_sanitize("address"))) static void _exempt_stack() {
  __builtin_unwind_init();  // callee-saved registers go to the stack
  uintptr_t lo = (uintptr_t)__builtin_frame_address(0) & ~(uintptr_t)(sizeof(void *) - 1);
  for (uintptr_t a = lo; a + sizeof(void *) <= (uintptr_t)_stack_base; a += sizeof(void *)) {
    void *p = *(void *const volatile *)a;
    if (p != NULL) __lsan_ignore_object(p);
  }
}

// Returns true when path names something inside the scratch folder, or
// when no input is being processed (the fuzzer's own files).
static bool _inside(const char *path) {
  if (!Fuzz_active) return true;
  if (path == NULL) return false;
  std::string p(path);
  for (const std::string &a : _artifacts)
    if (p.compare(0, a.size(), a) == 0) return true;  // a finding, written as the input fails
  if (p.find("..") != std::string::npos) return false;
  if (p[0] != '/') return true;  // relative: the working folder is the scratch folder
  return p.compare(0, _scratch.size() + 1, _scratch + "/") == 0;
}

extern "C" {
[[noreturn]] void __real_exit(int status);
int __real_open(const char *path, int flags, ...);
FILE *__real_fopen(const char *path, const char *mode);
int __real_mkstemp(char *tmpl);
int __real_rename(const char *from, const char *to);
int __real_unlink(const char *path);
int __real_chdir(const char *path);
int __real_utimensat(int dirfd, const char *path, const struct timespec times[2], int flags);

// The program's exit() returns to the fuzzer while an input runs.
void __wrap_exit(int status) {
  if (Fuzz_active) {
    _exempt_stack();
    throw Fuzz_exit{status};
  }
  __real_exit(status);
}

// No command is ever started.
int __real_posix_spawnp(pid_t *, const char *, const posix_spawn_file_actions_t *,
                        const posix_spawnattr_t *, char *const[], char *const[]);
int __real_posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[]);
int __wrap_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                        const posix_spawnattr_t *at, char *const argv[], char *const envp[]) {
  if (Fuzz_active) return EAGAIN;
  return __real_posix_spawnp(pid, file, fa, at, argv, envp);
}
int __wrap_posix_spawn(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                       const posix_spawnattr_t *at, char *const argv[], char *const envp[]) {
  if (Fuzz_active) return EAGAIN;
  return __real_posix_spawn(pid, file, fa, at, argv, envp);
}

// Files are changed only inside the scratch folder.
int __wrap_open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int mode = (flags & O_CREAT) ? va_arg(ap, int) : 0;
  va_end(ap);
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) && !_inside(path)) {
    errno = EACCES;
    return -1;
  }
  return __real_open(path, flags, mode);
}
FILE *__wrap_fopen(const char *path, const char *mode) {
  if (strpbrk(mode, "wa+") && !_inside(path)) {
    errno = EACCES;
    return NULL;
  }
  return __real_fopen(path, mode);
}
int __wrap_mkstemp(char *tmpl) {
  if (!_inside(tmpl)) {
    errno = EACCES;
    return -1;
  }
  return __real_mkstemp(tmpl);
}
int __wrap_rename(const char *from, const char *to) {
  if (!_inside(from) || !_inside(to)) {
    errno = EACCES;
    return -1;
  }
  return __real_rename(from, to);
}
int __wrap_unlink(const char *path) {
  if (!_inside(path)) {
    errno = EACCES;
    return -1;
  }
  return __real_unlink(path);
}
int __wrap_chdir(const char *path) {
  if (!_inside(path)) {
    errno = EACCES;
    return -1;
  }
  return __real_chdir(path);
}
int __wrap_utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
  if (!_inside(path)) {
    errno = EACCES;
    return -1;
  }
  return __real_utimensat(dirfd, path, times, flags);
}
}

// Removes one entry of the scratch tree.
static int _remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

// Removes the scratch folder when the fuzzer ends.
static void _remove_scratch() {
  if (__real_chdir("/") == 0) nftw(_scratch.c_str(), _remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void Fuzz_init(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    for (const char *flag : {"-artifact_prefix=", "-exact_artifact_path="})
      if (strncmp(argv[i], flag, strlen(flag)) == 0 && argv[i][strlen(flag)] != '\0')
        _artifacts.push_back(argv[i] + strlen(flag));
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/radad-fuzz-XXXXXX";
  const char *dir = mkdtemp(&tmpl[0]);
  if (dir == NULL || __real_chdir(dir) != 0) abort();
  atexit(_remove_scratch);
  char *cwd = getcwd(NULL, 0);
  _scratch = cwd;
  free(cwd);
  setenv("TMPDIR", _scratch.c_str(), 1);
  unsetenv("MAKESTARTUP");
  unsetenv(".KEEP_STATE");

  static char name[] = "radad";
  char *args[] = {name, NULL};
  Prolog(1, args);
  Create_macro_vars();
  Verbose = 0;
  Transitive = 1;
  Rules = 0;  // as with -r: no start-up makefile
  _start_switches = Save_switches();
  Fuzz_run([] { Make_rules(); });
}

void Fuzz_write_file(const char *name, const uint8_t *data, size_t size) {
  FILE *fp = __real_fopen(name, "wb");
  if (fp == NULL) abort();
  if (size) fwrite(data, 1, size, fp);
  fclose(fp);
}

// Longest macro value kept for the next input: longer ones were built by
// expansion, and an input referring to such a name left by an earlier one
// would spend its time on text it did not make.
static const size_t _MAX_KEPT_VALUE = 4096;

void Fuzz_reset() {
  while (Closefile() != NULL) {
  }
  for (int i = 0; i < HASH_TABLE_SIZE; i++)
    for (HASHPTR hp = Macs[i]; hp != NULL; hp = hp->ht_next)
      if (!(hp->ht_flag & MF_BOUND_ANY) && hp->ht_value != NULL && strlen(hp->ht_value) > _MAX_KEPT_VALUE) {
        free(hp->ht_value);
        hp->ht_value = NULL;
      }
  Restore_switches(_start_switches);
  if (__real_chdir(_scratch.c_str()) != 0) abort();
}

void Fuzz_begin(char *stack_base) {
  _stack_base = stack_base;
  Fuzz_active = 1;
}

void Fuzz_end() {
  Fuzz_active = 0;
  Fuzz_reset();
}
