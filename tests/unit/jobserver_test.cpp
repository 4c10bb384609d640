// The jobserver: MAKEFLAGS words, the offer to sub-builds, and the tokens taken and given back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "radad.h"

namespace {

// The tests check the jobserver as text, by parsing and rebuilding MAKEFLAGS, and as bytes in a
// real pipe or fifo, where one byte is one token. Jobserver_use attaches to a jobserver, and take
// and give then move tokens between it and the module. The module keeps its limit and held tokens
// between calls, so tests that attach finish with Jobserver_stop. Waiting shows which bytes are
// left in the pipe, so a check covers the identity of the returned tokens as well as their number.
struct ParseCase {
  const char *flags;
  int found, kind, rfd, wfd;
  const char *path;
};

TEST(Jobserver, ParsesTheJobserverWordsOfMakeflags) {
  const ParseCase cases[] = {
      {"", 0, JA_NONE, -1, -1, ""},
      {"k", 0, JA_NONE, -1, -1, ""},
      {" -j4", 0, JA_NONE, -1, -1, ""},
      {" -j4 --jobserver-auth=3,4", 1, JA_PIPE, 3, 4, ""},
      {"ks -j --jobserver-fds=5,6", 1, JA_PIPE, 5, 6, ""},
      {"-j8 --jobserver-auth=fifo:/run/js", 1, JA_FIFO, -1, -1, "/run/js"},
      // the last word wins, as for GNU make
      {"--jobserver-fds=3,4 --jobserver-auth=7,8", 1, JA_PIPE, 7, 8, ""},
      {"--jobserver-auth=3", 1, JA_BAD, -1, -1, "--jobserver-auth=3"},
      {"--jobserver-auth=3,x", 1, JA_BAD, -1, -1, "--jobserver-auth=3,x"},
      {"--jobserver-auth=fifo:", 1, JA_BAD, -1, -1, "--jobserver-auth=fifo:"},
      // words after "--" are macro definitions
      {" -- X=--jobserver-auth=3,4", 0, JA_NONE, -1, -1, ""},
      {"--jobserver-authx=3,4", 0, JA_NONE, -1, -1, ""},
  };
  for (const ParseCase &c : cases) {
    // A new auth for each row keeps values of the row before from passing as results of this one.
    JOBSERVER_AUTH auth;
    EXPECT_EQ(Jobserver_parse_flags(c.flags, &auth), c.found) << c.flags;
    EXPECT_EQ(auth.ja_kind, c.kind) << c.flags;
    EXPECT_EQ(auth.ja_rfd, c.rfd) << c.flags;
    EXPECT_EQ(auth.ja_wfd, c.wfd) << c.flags;
    EXPECT_EQ(auth.ja_path, c.path) << c.flags;
  }
  JOBSERVER_AUTH auth;
  // NULL is what getenv returns when MAKEFLAGS is unset, and it counts as no jobserver.
  EXPECT_EQ(Jobserver_parse_flags(NULL, &auth), 0);
}

TEST(Jobserver, OfferKeepsTheOuterWordsAndReplacesTheirJobserver) {
  // Old -j and jobserver words are dropped, and the new ones go in before "--", because what
  // follows it is macro definitions: X=-j9 must survive. With no outer words the text starts with
  // a blank, as GNU make reads a first word without a dash as single-letter flags.
  const char *cases[][2] = {
      {NULL, " -j4 --jobserver-auth=3,4"},
      {"", " -j4 --jobserver-auth=3,4"},
      {"k", "k -j4 --jobserver-auth=3,4"},
      {"ks -j2 --jobserver-auth=5,6", "ks -j4 --jobserver-auth=3,4"},
      {" --no-print-directory -j --jobserver-fds=5,6", " --no-print-directory -j4 --jobserver-auth=3,4"},
      {"k -- CC=gcc X=-j9", "k -j4 --jobserver-auth=3,4 -- CC=gcc X=-j9"},
  };
  for (auto &c : cases) EXPECT_EQ(Jobserver_makeflags(c[0], 4, 3, 4), c[1]) << (c[0] ? c[0] : "(none)");
  // What is offered is read back as the same jobserver.
  JOBSERVER_AUTH auth;
  ASSERT_EQ(Jobserver_parse_flags(Jobserver_makeflags("k -- A=1", 6, 11, 12).c_str(), &auth), 1);
  EXPECT_EQ(auth.ja_kind, JA_PIPE);
  EXPECT_EQ(auth.ja_rfd, 11);
  EXPECT_EQ(auth.ja_wfd, 12);
}

// Returns the bytes waiting in the pipe read through fd, without taking them
// (they are written back through wfd).
std::string Waiting(int fd, int wfd) {
  // Without O_NONBLOCK, reading an empty pipe whose write end is open would hang. The flag belongs
  // to the open pipe end and is shared by copies of the descriptor, so the old flags are put back
  // right after the read.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  fcntl(fd, F_SETFL, flags);
  // On an empty pipe read returns -1, which becomes an empty string.
  std::string text(buf, n > 0 ? n : 0);
  if (n > 0) {
    // All waiting bytes were read, so writing them back keeps their order. This holds for up to 64
    // bytes; with more, the first 64 would move to the end.
    EXPECT_EQ(write(wfd, buf, n), n);
  }
  return text;
}

// Gives each test a pipe of its own holding three tokens. TearDown stops the jobserver before
// closing the pipe, so that the module is done with the descriptors while they are still open.
struct JobserverTokens : ::testing::Test {
  int fds[2] = {-1, -1};
  void SetUp() override {
    Pname = (char *)"radad";
    Glob_attr = 0;
    _warn = 1;
    ASSERT_EQ(pipe(fds), 0);
    // The bytes differ so that a test can tell which token was taken or given back.
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
  }
  void TearDown() override {
    Jobserver_stop();
    close(fds[0]);
    close(fds[1]);
  }
  // Builds directly what parsing "--jobserver-auth=R,W" would yield for this pipe.
  JOBSERVER_AUTH Auth() {
    JOBSERVER_AUTH auth;
    auth.ja_kind = JA_PIPE;
    auth.ja_rfd = fds[0];
    auth.ja_wfd = fds[1];
    return auth;
  }
};

TEST_F(JobserverTokens, TakenTokensAreGivenBackAsTheyCame) {
  JOBSERVER_AUTH auth = Auth();
  ASSERT_EQ(Jobserver_use(&auth, 4), 1);
  EXPECT_EQ(Jobserver_slots(), 4);
  EXPECT_EQ(Jobserver_take(), 1);
  EXPECT_EQ(Jobserver_take(), 1);
  EXPECT_EQ(Jobserver_held(), 2);
  EXPECT_EQ(Waiting(fds[0], fds[1]), "c");
  // The takes removed a and then b. The token taken last goes back first: b makes "cb", then a
  // makes "cba".
  Jobserver_give();
  EXPECT_EQ(Jobserver_held(), 1);
  EXPECT_EQ(Waiting(fds[0], fds[1]), "cb");
  Jobserver_give_all();
  EXPECT_EQ(Jobserver_held(), 0);
  EXPECT_EQ(Waiting(fds[0], fds[1]), "cba");
  Jobserver_give();  // nothing held: nothing written
  EXPECT_EQ(Waiting(fds[0], fds[1]), "cba");
}

TEST_F(JobserverTokens, AnEndedJobEndsTheWaitForAToken) {
  JOBSERVER_AUTH auth = Auth();
  ASSERT_EQ(Jobserver_use(&auth, 8), 1);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Jobserver_take(), 1);
  // The pipe is empty now; a job that ends, before or during the wait, ends it.
  pid_t pid = fork();
  // _exit keeps the child from running the exit handlers and flushing the output buffers it copied
  // from the test program.
  if (pid == 0) _exit(0);
  // 0 means that a job ended before a token came. The waitpid below must still find the child, so
  // the wait may notice its end but not reap it.
  EXPECT_EQ(Jobserver_take(), 0);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pid = fork();
  if (pid == 0) {
    // The delay lets the parent get into the wait first, so this child ends during it and not
    // before it.
    usleep(100 * 1000);
    _exit(0);
  }
  EXPECT_EQ(Jobserver_take(), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(Jobserver_held(), 3);
}

TEST_F(JobserverTokens, EveryJobBeyondTheFirstHoldsOneToken) {
  JOBSERVER_AUTH auth = Auth();
  ASSERT_EQ(Jobserver_use(&auth, 3), 1);
  // The argument is the number of jobs already running.
  EXPECT_EQ(Jobserver_slot_for_job(0), 1);  // the first job: no token
  EXPECT_EQ(Jobserver_held(), 0);
  EXPECT_EQ(Jobserver_slot_for_job(1), 1);
  EXPECT_EQ(Jobserver_slot_for_job(2), 1);
  EXPECT_EQ(Jobserver_held(), 2);
  EXPECT_EQ(Waiting(fds[0], fds[1]), "c");
  // Here the argument is the number of jobs still running: two jobs need one token, so one of the
  // two held goes back.
  Jobserver_job_ended(2);  // one of three ended
  EXPECT_EQ(Jobserver_held(), 1);
  Jobserver_job_ended(1);
  EXPECT_EQ(Jobserver_held(), 0);
  Jobserver_job_ended(0);
  EXPECT_EQ(Waiting(fds[0], fds[1]), "cba");
}

TEST(JobserverNone, WithoutAJobserverTheLimitIsRadadsOwn) {
  Jobserver_stop();
  JOBSERVER_AUTH none;
  EXPECT_EQ(Jobserver_use(&none, 2), 1);
  EXPECT_EQ(Jobserver_slot_for_job(0), 1);
  EXPECT_EQ(Jobserver_slot_for_job(1), 1);
  // Two jobs already fill the limit of 2, and there is no token to wait for.
  EXPECT_EQ(Jobserver_slot_for_job(2), 0);
  EXPECT_EQ(Jobserver_held(), 0);
  Jobserver_stop();
}

TEST_F(JobserverTokens, AForkedCopyGivesBackNothingOfItsParents) {
  JOBSERVER_AUTH auth = Auth();
  ASSERT_EQ(Jobserver_use(&auth, 4), 1);
  ASSERT_EQ(Jobserver_take(), 1);
  pid_t pid = fork();
  // The child inherits both the record of the held token and the pipe itself. If it wrote the
  // token back, the parent would later do so again and the pipe would gain a token.
  if (pid == 0) {
    Jobserver_give_all();
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The byte a is missing because the parent still holds it.
  EXPECT_EQ(Waiting(fds[0], fds[1]), "bc");
}

TEST_F(JobserverTokens, OneJobNeverAsksForAToken) {
  JOBSERVER_AUTH auth = Auth();
  ASSERT_EQ(Jobserver_use(&auth, 1), 1);
  EXPECT_EQ(Jobserver_slots(), 1);
  // -1 tells that no token can be had, unlike 0, which reports an ended job. The pipe must stay
  // untouched.
  EXPECT_EQ(Jobserver_take(), -1);
  EXPECT_EQ(Waiting(fds[0], fds[1]), "abc");
}

TEST_F(JobserverTokens, DescriptorsThatAreNoPipeAreRefused) {
  JOBSERVER_AUTH auth = Auth();
  auth.ja_wfd = 1000;  // not open
  EXPECT_EQ(Jobserver_use(&auth, 4), 0);
  // A refusal leaves a limit of one job, which needs no token.
  EXPECT_EQ(Jobserver_slots(), 1);
  EXPECT_EQ(Jobserver_take(), -1);

  int other[2];
  ASSERT_EQ(pipe(other), 0);
  auth = Auth();
  auth.ja_wfd = other[1];  // open, but another pipe
  EXPECT_EQ(Jobserver_use(&auth, 4), 0);
  auth.ja_rfd = fds[1];  // both ends of the wrong direction
  auth.ja_wfd = fds[0];
  EXPECT_EQ(Jobserver_use(&auth, 4), 0);
  // This descriptor can be read and written but is no pipe.
  int file = open("/dev/null", O_RDWR);
  auth.ja_rfd = auth.ja_wfd = file;
  EXPECT_EQ(Jobserver_use(&auth, 4), 0);
  close(file);
  close(other[0]);
  close(other[1]);
  // None of the refused attempts may have consumed or added a token.
  EXPECT_EQ(Waiting(fds[0], fds[1]), "abc");
}

TEST_F(JobserverTokens, ANamedPipeServesTokensToo) {
  std::string tmpl = testing::TempDir() + "radad-js-XXXXXX";  // the test's own scratch folder
  char *dir = &tmpl[0];
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  JOBSERVER_AUTH auth;
  auth.ja_kind = JA_FIFO;
  auth.ja_path = fifo;
  ASSERT_EQ(Jobserver_use(&auth, 3), 1);
  // A non-blocking open for writing fails on a fifo that nobody has open for reading, so this
  // works only after Jobserver_use has opened it.
  int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "xy", 2), 2);
  EXPECT_EQ(Jobserver_take(), 1);
  EXPECT_EQ(Jobserver_take(), 1);
  Jobserver_give_all();
  // The fifo is read while w is still open, since its bytes are lost once every descriptor is
  // closed.
  int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  char buf[4];
  EXPECT_EQ(read(r, buf, sizeof buf), 2);
  close(r);
  close(w);
  Jobserver_stop();
  auth.ja_path = std::string(dir) + "/missing";
  EXPECT_EQ(Jobserver_use(&auth, 3), 0);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(JobserverServe, MinusPServesOneTokenFewerThanItsJobs) {
  Pname = (char *)"radad";
  Glob_attr = 0;
  // These flags name no jobserver, so Jobserver_start has to make its own.
  ASSERT_EQ(setenv("MAKEFLAGS", "k", 1), 0);
  EXPECT_EQ(Jobserver_start(5), 5);
  JOBSERVER_AUTH auth;
  ASSERT_EQ(Jobserver_parse_flags(getenv("MAKEFLAGS"), &auth), 1);
  EXPECT_EQ(std::string(getenv("MAKEFLAGS")).substr(0, 5), "k -j5");
  EXPECT_GE(auth.ja_rfd, 3);
  EXPECT_NE(fcntl(auth.ja_rfd, F_GETFD) & FD_CLOEXEC, 0);  // only recipe commands inherit it
  // Five jobs need four tokens, as the first runs without one.
  EXPECT_EQ(Waiting(auth.ja_rfd, auth.ja_wfd), "++++");
  Jobserver_stop();
  unsetenv("MAKEFLAGS");

  // One job: nothing is offered, the environment is left alone.
  EXPECT_EQ(Jobserver_start(1), 1);
  EXPECT_EQ(getenv("MAKEFLAGS"), nullptr);
  Jobserver_stop();
}

TEST(JobserverServe, AnUnusableJobserverWarnsOnceAndRunsOneJob) {
  Pname = (char *)"radad";
  Glob_attr = 0;
  _warn = 1;
  ASSERT_EQ(setenv("MAKEFLAGS", " -j4 --jobserver-auth=998,999", 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Jobserver_start(4), 1);
  // Comparing the whole output also proves that the warning is printed just once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radad:  Warning -- Jobserver of MAKEFLAGS cannot be used (descriptors 998,999 are not open): "
            "running one job at a time\n");
  EXPECT_EQ(Jobserver_take(), -1);
  Jobserver_stop();
  // With one job the jobserver is never looked at.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Jobserver_start(1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  Jobserver_stop();
  unsetenv("MAKEFLAGS");
}

}  // namespace
