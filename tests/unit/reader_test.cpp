// Unit tests of the line reader, the token scanner and the operator lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "globals_guard.h"
#include "radad.h"

namespace {

// Writable arrays, since the globals they are assigned to are plain char pointers, which cannot
// take a string literal in C++.
static char kName[] = "radad";
static char kBackslash[] = "\\";
static char kYes[] = "y";

// Fresh reader globals and a line buffer of the smallest size; the guard
// brings the program's own buffer and switches back afterwards.
class InputTest : public ::testing::Test {
 protected:
  Globals_guard guard_;
  std::vector<char> buf_;
  void SetUp() override {
    Pname = kName;
    Continue = 0;
    Comment = 0;
    No_exec = 0;
    // State, Group, Notabs and Comment together decide whether a # starts a comment, so each test
    // starts with them off and the recipe tests switch them on one by one.
    State = 0;
    Group = 0;
    Notabs = nullptr;
    Escape_char = kBackslash;
    Line_number = 0;
    Skip_to_eof = 0;
    Readenv = 0;
    Verbose = 0;
    Resize(MIN_BUFFER_SIZE);
  }
  // Buffer points into buf_, so the vector must not be resized anywhere else without setting
  // Buffer and Buffer_size again.
  void Resize(int n) {
    buf_.assign(n, '\0');
    Buffer = buf_.data();
    Buffer_size = n;
  }
  // All logical lines that Get_line delivers for the given file text.
  std::vector<std::string> Lines(const std::string &text) {
    // Get_line returns nonzero at the end of the input, with no line to store; each line is copied
    // out because the next call reuses Buffer.
    std::vector<std::string> out;
    // The size is passed explicitly, so a NUL byte inside text reaches the reader too.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // fmemopen may refuse a size of zero, so an empty text is read from an empty temporary file.
    if (text.empty()) f = tmpfile();
    while (!Get_line(Buffer, f)) out.push_back(Buffer);
    fclose(f);
    return out;
  }
};

// Tokens of s scanned with the given break set and anchors, one per entry
// of anchors; brk_null selects the "rest of the line" scan.
struct TokenCase {
  const char *text;
  const char *brk;
  std::vector<int> anchors;  // -1: scan with a NULL break set
  // Needs an entry for each anchor, as the loop below indexes both lists together.
  std::vector<std::string> want;
};

// For "A +:= x y " the first scan gives "A", anchor 2 takes the operator "+:=" whole, and the NULL
// set gives the rest, "x y ", with its trailing blank. In "A+B=1" anchor 2 gives "+B", so a +
// alone does not make an operator. A scan past the end gives an empty token.
TEST_F(InputTest, TokensForEveryBreakAndAnchor) {
  const std::vector<TokenCase> cases = {
      {"\"a b\" c", "", {0, 0, 0}, {"a b", "c", ""}},
      {"a=b", "=+:*!?", {0, 2, -1}, {"a", "=", "b"}},
      {"A +:= x y ", "=+:*!?", {0, 2, -1}, {"A", "+:=", "x y "}},
      {"A+B=1", "=+:*!?", {0, 2}, {"A", "+B"}},
      {"A B = 1", "=+:*!?", {0, 2}, {"A", "B"}},
      {"A : b", "=+:*!?", {0, 2}, {"A", ":"}},
      {"A=+b", "=+:*!?", {0, 2, -1}, {"A", "=", "+b"}},
      {"a:b", "=+:*!?", {0, 0, 0}, {"a", ":", "b"}},
      {"a-b c :: d e", ":-^!|", {1, 1, 1, 0}, {"a-b", "c", "::", "d"}},
      {"x:y", ":-^!|", {1, 1, 1}, {"x", ":", "y"}},
      {"-x :-", ":-^!|", {1, 1}, {"-x", ":-"}},
      {"\"a:b\" : c", ":-^!|", {1, 1}, {"a:b", ":"}},
      {"\"x y\" z", nullptr, {-1}, {"\"x y\" z"}},
      {"\"\" a", "", {0, 0}, {"a", ""}},
      {"  \t\r\n ", "", {0}, {""}},
      {"\"q\"", "", {0, 0}, {"q", ""}},
  };
  for (const auto &c : cases) {
    // The scanner ends each token in place, so every case works on a writable copy.
    std::string text = c.text;
    TKSTR tk;
    tk.tk_str = &text[0];
    // tk_cchar holds the character that belongs at tk_str; before the first scan that is the first
    // one of the text.
    tk.tk_cchar = text[0];
    tk.tk_quote = 1;
    for (size_t i = 0; i < c.anchors.size(); i++) {
      const char *brk = c.anchors[i] < 0 ? nullptr : c.brk;
      int anchor = c.anchors[i] < 0 ? 0 : c.anchors[i];
      EXPECT_EQ(Get_token(&tk, brk, anchor), c.want[i]) << "text [" << c.text << "] token " << i;
    }
  }
}

// The second scan puts back the blank after "a" and ends its own token after "=". That last cut is
// still open, so the test closes it from tk_cchar before comparing.
TEST_F(InputTest, TokenScanRestoresTheString) {
  char text[] = "a = b";
  TKSTR tk;
  tk.tk_str = text;
  tk.tk_cchar = *text;
  tk.tk_quote = 1;
  Get_token(&tk, "=+:*!?", 0);
  Get_token(&tk, "=+:*!?", 2);
  *tk.tk_str = tk.tk_cchar;
  EXPECT_STREQ(text, "a = b");
}

TEST_F(InputTest, UnmatchedQuoteIsFatal) {
  char text[] = "\"abc";
  TKSTR tk;
  tk.tk_str = text;
  tk.tk_cchar = *text;
  tk.tk_quote = 1;
  EXPECT_DEATH(Get_token(&tk, "", 0), "Error -- Unmatched quote in token");
}

// Each character adds its own bit: = 0x01, : 0x02, + 0x04, * 0x08, ? 0x10, ! 0x20, so "!+:=" is
// 0x27. Zero means no operator: a missing or doubled =, a doubled prefix, a mix such as "+*=" or
// "?:=", or a trailing blank.
TEST_F(InputTest, MacroOperators) {
  const std::vector<std::pair<const char *, int>> ops = {
      {"=", 0x01}, {":=", 0x03}, {"+=", 0x05}, {"+:=", 0x07}, {"*=", 0x09},
      {"*:=", 0x0b}, {"?=", 0x11}, {"!=", 0x21}, {"!+:=", 0x27}, {"!?=", 0x31},
      {"", 0}, {"!", 0}, {"==", 0}, {":", 0}, {"+", 0}, {"?:=", 0}, {"!!=", 0},
      {"::=", 0}, {"+*=", 0}, {"= ", 0},
  };
  for (const auto &o : ops) EXPECT_EQ(Macro_op(o.first), o.second) << "[" << o.first << "]";
}

TEST_F(InputTest, TableLines) {
  // With a NULL file the lines come from Rule_tab up to its NULL entry, and are delivered as they
  // stand: neither the # nor the final backslash has a meaning here.
  const char *tab[] = {"A = 1", "  # not a comment here \\", "ifeq a b", nullptr};
  // tab and env are locals, so Rule_tab must point elsewhere again before the test returns.
  const char **old = Rule_tab;
  Rule_tab = tab;
  std::vector<std::string> got;
  while (!Get_line(Buffer, nullptr)) got.push_back(Buffer);
  EXPECT_EQ(got, (std::vector<std::string>{"A = 1", "  # not a comment here \\", "ifeq a b"}));
  // The end of the table starts it over.
  ASSERT_EQ(Get_line(Buffer, nullptr), 0);
  EXPECT_STREQ(Buffer, "A = 1");
  // Reads to the end once more, so that the next table is not entered halfway.
  while (!Get_line(Buffer, nullptr)) {
  }

  // Under Readenv an entry without = or with a leading ~ is passed over; further = signs belong to
  // the value.
  const char *env[] = {"HOME=/h", "NOEQUALS", "~X=1", "A=b=c", nullptr};
  Rule_tab = env;
  Readenv = 1;
  got.clear();
  while (!Get_line(Buffer, nullptr)) got.push_back(Buffer);
  EXPECT_EQ(got, (std::vector<std::string>{"HOME=/h", "A=b=c"}));
  Readenv = 0;
  Rule_tab = old;
}

TEST_F(InputTest, ContinuationsAndComments) {
  // A continued line keeps its backslash and newline inside the logical line; a doubled backslash
  // becomes one and ends the line.
  EXPECT_EQ(Lines("A = x\\\ny\n"), (std::vector<std::string>{"A = x\\\ny"}));
  EXPECT_EQ(Lines("A = x\\\\\nB = y\n"), (std::vector<std::string>{"A = x\\", "B = y"}));
  // The continued comment swallows "more", and a line that is only a comment yields no empty line,
  // unlike a blank one.
  EXPECT_EQ(Lines("# c \\\nmore\nB = 1\n"), (std::vector<std::string>{"B = 1"}));
  EXPECT_EQ(Lines("A = 1 # c\n\n# only\nB = 2\n"),
            (std::vector<std::string>{"A = 1 ", "", "B = 2"}));
  EXPECT_EQ(Lines("A = a\\#b # c\n"), (std::vector<std::string>{"A = a#b "}));
  EXPECT_EQ(Lines("A = 1\r\nB = 2\x1a\r\nC = 3\x1a\x1a"),
            (std::vector<std::string>{"A = 1", "B = 2", "C = 3"}));
  EXPECT_EQ(Lines("A = 1\nB = 2"), (std::vector<std::string>{"A = 1", "B = 2"}));
  EXPECT_EQ(Lines("A = 1\nB = 2\\\n"), (std::vector<std::string>{"A = 1"}));
  // The length of 15 keeps the embedded NUL. What follows it up to the newline is lost, but the
  // next line is read whole.
  EXPECT_EQ(Lines(std::string("A = x\0yz\nB = 1\n", 15)), (std::vector<std::string>{"A = x", "B = 1"}));
  EXPECT_EQ(Lines(""), (std::vector<std::string>{}));
}

TEST_F(InputTest, LineNumbersCountPhysicalLines) {
  FILE *f = tmpfile();
  fputs("A = 1\\\n2\n# c\n\nB = 3\n", f);
  rewind(f);
  ASSERT_EQ(Get_line(Buffer, f), 0);
  EXPECT_EQ(Line_number, 2);
  ASSERT_EQ(Get_line(Buffer, f), 0);
  EXPECT_EQ(Line_number, 4);
  ASSERT_EQ(Get_line(Buffer, f), 0);
  EXPECT_EQ(Line_number, 5);
  EXPECT_EQ(Get_line(Buffer, f), 1);
  fclose(f);
}

// Were the open comment carried over into the next file, "B = 2" would be swallowed.
TEST_F(InputTest, CommentContinuationEndsWithItsFile) {
  EXPECT_EQ(Lines("A = 1\n# c \\\n"), (std::vector<std::string>{"A = 1"}));
  EXPECT_EQ(Lines("B = 2\n"), (std::vector<std::string>{"B = 2"}));
}

TEST_F(InputTest, RecipeLinesKeepTheirHash) {
  // Inside a recipe the tab line keeps # and \# untouched, while the line without a tab still
  // loses its comment.
  State = 1;
  EXPECT_EQ(Lines("\techo a # b\\#c\nx # y\n"),
            (std::vector<std::string>{"\techo a # b\\#c", "x "}));
  Comment = 1;
  EXPECT_EQ(Lines("\techo a \\# b # c\n"), (std::vector<std::string>{"\techo a # b "}));
  Comment = 0;
  Notabs = kYes;
  EXPECT_EQ(Lines(" echo # a\n"), (std::vector<std::string>{" echo # a"}));
  Notabs = nullptr;
  // In a group no tab is needed, and "include x" stays recipe text instead of becoming a
  // directive.
  Group = 1;
  EXPECT_EQ(Lines("echo # a\ninclude x\n"), (std::vector<std::string>{"echo # a", "include x"}));
}

TEST_F(InputTest, LowerCaseDirectivesAreRewritten) {
  // Only the lower-case word followed by a blank and an argument is rewritten; leading blanks go,
  // the separator stays.
  EXPECT_EQ(Lines("include a.mk\n  include\tb.mk\nincludes x\ninclude\nINCLUDE x\n"),
            (std::vector<std::string>{".INCLUDE: a.mk", ".INCLUDE:\tb.mk", "includes x", "include",
                                      "INCLUDE x"}));
  State = 1;
  EXPECT_EQ(Lines("\tinclude x\n"), (std::vector<std::string>{".INCLUDE: x"}));
}

TEST_F(InputTest, OverlongLineIsFatal) {
  std::string longline(MIN_BUFFER_SIZE + 10, 'a');
  EXPECT_DEATH(Lines("A = " + longline + "\n"), "Error -- Input line too long, increase MAXLINELENGTH");
  // The two halves add up to more than MIN_BUFFER_SIZE, so the limit holds for the joined line,
  // not just for each physical one.
  std::string half(MIN_BUFFER_SIZE / 2 + 10, 'a');
  EXPECT_DEATH(Lines("A = " + half + "\\\n" + half + "\n"), "Input line too long, increase MAXLINELENGTH");
  // A line that just fits is read.
  std::string fits(MIN_BUFFER_SIZE - 2, 'b');
  // MIN_BUFFER_SIZE - 2 characters, the newline and the closing NUL fill the buffer exactly.
  EXPECT_EQ(Lines(fits + "\n"), (std::vector<std::string>{fits}));
}

// A stream of endless NUL bytes that ends the process (status 3) once more
// than max bytes were asked of it.
struct EndlessStream {
  size_t given = 0, max = 0;
  static ssize_t Read(void *cookie, char *buf, size_t size) {
    EndlessStream *s = (EndlessStream *)cookie;
    s->given += size;
    // Status 3 differs from the expected 255, so a reader that goes on forever fails the test
    // instead of hanging it.
    if (s->given > s->max) _exit(3);
    memset(buf, 0, size);
    return (ssize_t)size;
  }
  FILE *Open() {
    // The stream only borrows this object, which must outlive the FILE.
    cookie_io_functions_t io = {Read, nullptr, nullptr, nullptr};
    return fopencookie(this, "r", io);
  }
};

// NUL bytes bring no newline and leave the text length at zero, so the limit has to count bytes
// read, not the length of the string.
TEST_F(InputTest, LineOfNulBytesIsRefusedAtTheLimitNotReadOn) {
  EndlessStream s;
  s.max = 16 * MIN_BUFFER_SIZE;  // the stream's buffer and the line buffer, with room to spare
  FILE *f = s.Open();
  ASSERT_NE(f, nullptr);
  // The read runs in a child process, so the parent's stream is still unread when it is closed.
  EXPECT_EXIT(Get_line(Buffer, f), ::testing::ExitedWithCode(255),
              "Error -- Input line too long, increase MAXLINELENGTH");
  fclose(f);
}

// A stream that gives its text after one read that fails as interrupted.
struct InterruptedStream {
  std::string text;
  size_t at = 0;
  bool interrupted = true;
  static ssize_t Read(void *cookie, char *buf, size_t size) {
    InterruptedStream *s = (InterruptedStream *)cookie;
    if (s->interrupted) {
      s->interrupted = false;
      // To stdio the -1 is a read error; EINTR is what tells it from a real failure.
      errno = EINTR;
      return -1;
    }
    // Once the text is used up n is 0, which stdio takes as the end of the file.
    size_t n = std::min(size, s->text.size() - s->at);
    memcpy(buf, s->text.data() + s->at, n);
    s->at += n;
    return (ssize_t)n;
  }
};

// If the failed first read passed for the end of the file, got would stay empty.
TEST_F(InputTest, InterruptedReadGoesOnWithTheLine) {
  InterruptedStream s;
  s.text = "A = 1\nB = 2\n";
  cookie_io_functions_t io = {InterruptedStream::Read, nullptr, nullptr, nullptr};
  FILE *f = fopencookie(&s, "r", io);
  ASSERT_NE(f, nullptr);
  std::vector<std::string> got;
  while (!Get_line(Buffer, f)) got.push_back(Buffer);
  fclose(f);
  EXPECT_EQ(got, (std::vector<std::string>{"A = 1", "B = 2"}));
}

}  // namespace
