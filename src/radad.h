// radad: the shared records, bit values, globals and module interfaces.
#ifndef RADAD_H
#define RADAD_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint32 t_attr;

// Time stamps at the file system's resolution: an unsigned 64-bit count of
// nanoseconds from 2^63 ns before 1970 (from 1677 to 2262), so that 0 still
// means missing or not yet read and is older than every real time, and 1 is
// older than every file.  Comparisons are unsigned.  Printed texts show whole
// seconds since 1970 (Ftime_seconds).
typedef uint64_t ftime_t;
#define FTIME_EPOCH 0x8000000000000000ull  // 1970-01-01 00:00:00 UTC
#define FTIME_STEP 1                        // the smallest step, one nanosecond

#define TRUE 1
#define FALSE 0

#define HASH_TABLE_SIZE 200   // buckets of Defs and Macs
#define MAX_INC_DEPTH 10      // open makefiles at most
#define MAX_COND_DEPTH 20     // conditional nesting (depth 19 usable)
#define MIN_BUFFER_SIZE 5120  // smallest line buffer

#define RADAD_VERSION "4.10"
#define RADAD_PATCHLEVEL 0

// ---------------------------------------------------------------- records

struct CELL;
struct HASH;
struct LINK;
struct STRING;
struct FILELIST;
typedef CELL *CELLPTR;
typedef HASH *HASHPTR;
typedef LINK *LINKPTR;
typedef STRING *STRINGPTR;
typedef FILELIST *FILELISTPTR;

// One name-table entry: a macro (table Macs) or a cell name (table Defs).
struct HASH {
  HASHPTR ht_next;   // next entry of the bucket chain
  HASHPTR ht_link;   // chains the macros pushed for one cell
  char *ht_name;     // owned name
  char *ht_value;    // owned value, NULL for no value
  uint32 ht_hash;    // full hash key
  int ht_flag;       // MF_ bits
  struct {
    int mv_mask;     // bits switched by an MF_BOUND_MASK macro
    union {
      char **mv_svar;
      char *mv_cvar;
      t_attr *mv_bvar;
      int *mv_ivar;
      struct {
        CELLPTR ht_owner;  // the cell that owns a Defs name
        CELLPTR ht_root;   // declared, never used
      } ht;
    } val;
  } var;
};

// One element of a prerequisite list or of a ce_all list.
struct LINK {
  CELLPTR cl_prq;
  LINKPTR cl_next;
  int cl_flag;       // LF_ bits
  int cl_order;      // under --shuffle: the place of the link in the written list, from 1; else 0
};

// One recipe line, conditional macro text or list element.
struct STRING {
  char *st_string;
  STRINGPTR st_next;
  t_attr st_attr;    // attributes from the line's prefix characters
};

// One temporary file of a target.
struct FILELIST {
  char *fl_name;     // owned path
  FILE *fl_file;     // open while being written, else NULL
  FILELISTPTR fl_next;
};

// One node of the dependency graph.
struct CELL {
  HASHPTR ce_name;       // entry in Defs; ht_name is the name text
  HASHPTR ce_pushed;     // macros pushed while this cell is made
  LINK ce_all;           // cells updated together; first is the cell itself
  CELLPTR ce_set;        // .UPDATEALL representative, NULL when none
  CELLPTR ce_setdir;     // .SETDIR root in force when reached
  CELLPTR ce_link;       // scratch list link
  CELLPTR ce_parent;     // cell whose making is making this one
  LINKPTR ce_prq;        // prerequisites in order
  LINKPTR ce_prqorg;     // prerequisites before dynamic expansion
  LINKPTR ce_indprq;     // indirect prerequisites of a %-rule sub-cell
  STRINGPTR ce_recipe;   // recipe lines (shared)
  FILELISTPTR ce_files;  // temporary files
  STRINGPTR ce_cond;     // conditional macro definitions, newest first
  char *ce_per;          // value of $*
  char *ce_fname;        // file name; initially the name text itself
  char *ce_lib;          // library file while made as a member
  char *ce_dir;          // .SETDIR= directory
  int ce_count;          // ordinal of a :: sub-cell
  int ce_index;          // number of :: sub-cells of a parent
  int ce_flag;           // CF_ bits
  t_attr ce_attr;        // AT_ bits
  ftime_t ce_time;       // modification time, 0 = missing or unknown
  ftime_t ce_ahead;      // time read ahead of the make (stat), 0 = none
};

// State of one token scan over a string.
typedef struct {
  char *tk_str;   // current position
  char tk_cchar;  // character overwritten by the last token's NUL
  int tk_quote;   // 1 when the next '"' opens a quoted token
} TKSTR, *TKSTRPTR;

// One element of a pattern-match result (percent-pattern automata).
struct DFALINK;
typedef DFALINK *DFALINKPTR;
typedef int16_t statecnt;
struct DFALINK {
  CELLPTR dl_meta;       // %-target cell whose pattern matched
  DFALINKPTR dl_next;
  DFALINKPTR dl_prev;
  DFALINKPTR dl_member;  // scratch for inference
  char dl_delete;        // deletion mark for inference
  char *dl_per;          // owned stem: dl_room, or a text of its own when too long for it
  statecnt dl_state;     // minus the accepting state's position
  int dl_prep;           // repetition count for inference
  char dl_room[24];      // the stem, when it fits
};

// ---------------------------------------------------------------- bits

// Keyword attributes; the bit number orders the listing table.
#define AT_PRECIOUS    0x1
#define AT_SILENT      0x2
#define AT_LIBRARY     0x4
#define AT_EPILOG      0x8
#define AT_PROLOG      0x10
#define AT_IGNORE      0x20
#define AT_SYMBOL      0x40
#define AT_NOINFER     0x80
#define AT_UPDATEALL   0x100
#define AT_SEQUENTIAL  0x200
#define AT_SETDIR      0x400
#define AT_USESHELL    0x800
#define AT_SWAP        0x1000
#define AT_MKSARGS     0x2000
#define AT_PHONY       0x4000
#define AT_NOSTATE     0x8000
#define AT_IGNOREGROUP 0x10000
#define AT_EXECUTE     0x20000
#define AT_ERRREMOVE   0x40000
#define AT_GROUP       0x2000000
#define AT_FIRST       0x20000000

// Attributes without keyword, kept by the engine.
#define AT_LIB_MEMBER        0x80000
#define AT_GOAL_ENTRY        0x100000
#define AT_MEMBER_SYNTAX_LIB 0x200000
#define AT_OWNS_FNAME        0x400000
#define AT_REMADE            0x800000
#define AT_TOP_GOAL          0x1000000
#define AT_PRETEND_NEW       0x4000000
#define AT_POOLED_DIR        0x8000000
#define AT_CMD_FAILED        0x10000000
#define AT_AUTO_PRECIOUS     0x40000000  // AT_PRECIOUS given only because the file existed before the run

// Attributes an inferred cell takes over from its %-meta-rule.
#define AT_INFER_MASK 0x9e3f

// Cell flags.
#define CF_TEMP_MARK      0x1
#define CF_MULTI_PARENT   0x2
#define CF_EACH_PRQ       0x4
#define CF_IS_TARGET      0x8
#define CF_RULES_BOUND    0x10
#define CF_GROUP_RECIPE   0x20
#define CF_TIME_KNOWN     0x40
#define CF_SEEN           0x80
#define CF_SPECIAL_TARGET 0x100
#define CF_IN_NFA         0x200
#define CF_RULE_TARGET    0x400
#define CF_PERCENT_RULE   0x800
#define CF_REMOVABLE      0x1000
#define CF_NOT_PREREQ     0x2000
#define CF_INFERRED       0x4000
#define CF_DONE           0x8000
#define CF_CYCLE_FREE     0x10000     // scratch of Test_circle: no cycle below this cell
#define CF_MAKING         0x20000     // a call of Make on this cell is in progress
#define CF_STAT_AHEAD     0x40000     // scratch of Stat_read_ahead: cell already visited
#define CF_FAILED         0x80000     // under -k: its recipe failed, or it depends on one that did; not made
#define CF_WAITING        0x100000    // its Make stopped for a prerequisite whose job runs; entered before
#define CF_ASSUMED        0x200000    // done without being made: a missing intermediate, as old as its user
#define CF_REMAKE_MASK    0xffdf7f3f  // clears CF_SEEN, CF_TIME_KNOWN, CF_DONE, CF_ASSUMED

// Link flags.
#define LF_RECIPE_PRQ      0x8
#define LF_FROM_PLAIN_RULE 0x80
#define LF_ORDER_ONLY      0x100  // made before the target, but its time and name are not the target's

// Macro flags.
#define MF_EXPANDING   0x1
#define MF_PROTECTED   0x2
#define MF_QUIET_REDEF 0x4
#define MF_NO_EXPAND   0x8
#define MF_REFERENCED  0x10
#define MF_KEEP_SPACE  0x20
#define MF_PRIVATE     0x40
#define MF_OVERRIDE    0x80
#define MF_STACKED     0x100
#define MF_INITIAL     0x200
#define MF_STARTUP     0x400  // the value is the start-up makefile's; cleared by the next definition
#define MF_BOUND_MASK  0x1000
#define MF_BOUND_CHAR  0x2000
#define MF_BOUND_STR   0x4000
#define MF_BOUND_INT   0x8000
#define MF_BOUND_ANY   0xf000

// Verbosity bits of Verbose.
#define VB_KEEP_TEMP  0x1
#define VB_DIR_CHANGE 0x2
#define VB_DIR_CACHE  0x4
#define VB_INFER      0x8
#define VB_MAKE       0x10
#define VB_FILE_IO    0x20
#define VB_WARN       0x40

// Rule operator bits.
#define RO_COLON        0x01
#define RO_DOUBLE       0x02
#define RO_EACH         0x04
#define RO_PREPEND      0x08
#define RO_CLEAR        0x10
#define RO_PERCENT_EACH 0x20

// ---------------------------------------------------------------- allocation

// Zero-filled allocation that never returns NULL.
void *Radad_calloc(size_t n, size_t size);
void *Radad_realloc(void *p, size_t size);  // resized block that never returns NULL
void *Radad_lasting(size_t size, size_t align);  // zero-filled, never released
char *Radad_lasting_text(size_t size);  // the same for text
// Calls each for every text cut by Radad_lasting_text so far, in the order
// they were cut; each returns the text's length.  Empty texts are passed over.
void Radad_lasting_texts(size_t (*each)(const char *text));

// Memory for large tables, on huge pages from some MiB on; the allocator
// gives it to a std::vector.
void *Radad_table_alloc(size_t size);
void Radad_table_free(void *p, size_t size);
template <class T>
struct Table_allocator {
  typedef T value_type;
  Table_allocator() = default;
  template <class U>
  Table_allocator(const Table_allocator<U> &) {}
  T *allocate(size_t n) { return (T *)Radad_table_alloc(n * sizeof(T)); }
  void deallocate(T *p, size_t n) { Radad_table_free(p, n * sizeof(T)); }
  bool operator==(const Table_allocator &) const { return true; }
  bool operator!=(const Table_allocator &) const { return false; }
};
#define TALLOC(p, n, type) ((p) = (type *)Radad_calloc((n), sizeof(type)))

// ---------------------------------------------------------------- globals

// Name tables.
extern HASHPTR Defs[HASH_TABLE_SIZE];  // cell names
extern HASHPTR Macs[HASH_TABLE_SIZE];  // macros

// Switches set from the command line and shared state of the driver.
extern int Continue;  // -k: a failed command does not stop the run
extern char Comment;  // -c: a # in a recipe line starts a comment too
extern char Get_env;  // -e or -E: read the environment after ('e') or before ('E') the user's makefiles
extern int Force;  // -u: every target is out of date
extern int Target;  // a goal has been seen (command line or first target)
extern int If_expand;  // an .IF expression is being expanded
extern int Listing;  // -p: print the listing after reading
extern int Readenv;  // the environment is being read as makefile lines
extern int Rules;  // 0 under -r: the built-in rules are not read
extern int Trace;  // -n: commands are printed, not run
extern int Touch;  // -t: targets are touched, not made
extern int Check;  // -q: only tell whether the goals are up to date
extern int Explain;              // --explain: say why each target is made
extern int Shuffle;              // --shuffle: 0 off, 1 an order drawn from Shuffle_seed, 2 reverse order
extern uint32 Shuffle_seed;      // --shuffle=SEED: the seed of the orders
extern int Check_deps;           // --check-deps: name the dependencies only the dependency files give
extern int Makemkf;  // makefiles named for reading are being made (TryFiles)
extern int No_exec;  // -X: a #! first line of the makefile is not run
extern uint16 Verbose;  // -v: VB_ bits
extern int Transitive;  // 0 under -T: inference makes no chains through intermediate files
extern int Nest_level;  // depth of the open .IF blocks
extern int Line_number;  // line of the current makefile
extern int Suppress_temp_file;  // inline temporary files are not created (state check, -n echo)
extern int Skip_to_eof;  // .EXIT read: the rest of the makefile is skipped
extern char *Pname;  // the program name in messages

extern CELLPTR Root;             // .ROOT
extern CELLPTR Targets;          // .TARGETS
extern CELLPTR Current_target;   // target whose recipe runs
extern char *Buffer;             // the line buffer
extern int Def_targets;          // rule parser is reading targets
extern int State;                // parser state: 0 normal, 1 recipe
extern int Group;                // a group recipe is open
extern char *LastMacName;        // name last defined by Parse_macro; NULL after a stacked call that pushed nothing
extern int Wait_for_completion;  // run recipes synchronously
extern int Doing_bang;           // a :! recipe is being run
extern int Packed_shell;         // the last command went through the shell
extern int Error_count;          // commands that failed under -k without being ignored (counted by Handle_result)
extern int In_job;               // this process is the copy of radad that runs one target's job
extern int Hold_jobs;            // while above 0, recipes run in radad itself, one at a time
extern char _warn;               // warnings enabled at all

// Built-in macros bound to program variables.
extern t_attr Glob_attr;  // attributes set for all targets (.SILENT, .IGNORE, ...)
extern char *DirSepStr;  // DIRSEPSTR: joins path components
extern char *DirBrkStr;  // DIRBRKSTR: characters that end a directory part
extern char *Escape_char;  // .ESCAPE_PREFIX
extern char *Shell;  // SHELL
extern char *Shell_flags;  // SHELLFLAGS
extern char *GShell;  // GROUPSHELL
extern char *GShell_flags;  // GROUPFLAGS
extern char *Shell_metas;  // SHELLMETAS: characters that send a command through the shell
extern char *Grp_suff;  // GROUPSUFFIX: suffix of group script files
extern char *Augmake;  // AUGMAKE (-A)
extern char *Keep_state;  // .KEEP_STATE: the state file
extern char *Notabs;  // .NOTABS (-B): recipe lines may start with blanks
extern char *UseDirCache;  // .DIRCACHE
extern char *DcacheRespCase;  // .DIRCACHERESPECTCASE: read by nothing on this platform
extern char *Makedir;  // MAKEDIR: the directory the run started in
extern char *Pwd;  // PWD: the current directory
extern char *Tmd;  // TMD: MAKEDIR relative to the current directory
extern int Buffer_size;  // MAXLINELENGTH
extern int Prep;  // PREP: extra depth of inference chains
extern int Max_proclmt;  // MAXPROCESSLIMIT
extern int Defer_proc_limit;  // while set, MAXPROCESS is not yet held to MAXPROCESSLIMIT (start-up)
void Check_proc_limit();      // ends the deferral: fatal when MAXPROCESS exceeds MAXPROCESSLIMIT
extern int Max_proc;  // MAXPROCESS (-P): recipes run at once
extern int DynamicNestLevel;  // DYNAMICNESTINGLEVEL: depth of nested expansion
extern int NameMax;  // NAMEMAX: longest file-name component
extern const char **Rule_tab;    // built-in rule lines, NULL-terminated

// ---------------------------------------------------------------- interfaces

// quit: diagnostics and quitting.
void Fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // always stops the run
void Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // stops the run unless -k
// Reports a warning unless warnings are off or .SILENT is global.
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reports a warning about an earlier line of a makefile.
void Warning_at(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Reports an error about an earlier line of a makefile; stops the run unless -k.
void Error_at(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Out of memory: "No more memory", exit 255 through Quit; in a helper
// thread it throws std::bad_alloc for the thread to catch.
[[noreturn]] void No_ram();
void Prepare_no_ram();  // sets aside room for No_ram to give back; a failed operator new calls No_ram
void Check_ram();  // No_ram when a helper thread ran out of memory (called where their work is taken up)
void Report(const char *label, const char *fmt, ...) __attribute__((format(printf, 2, 3)));  // a line in the same layout, never stops
// Gives the next message an indented line below it, shown only with it.
void Hint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Reason_text(int err);  // strerror(err) as a message states it, in lower case
void Quit(int sig = 0);  // tears the run down, exit 255; the handler of the interrupt signals
int in_quit();  // .ERROR has started to be made

// radad: command line, start-up and the makefile stack.
// Opens a makefile (mode 0) or a file for writing (1) and pushes it on the file stack.
FILE *Openfile(const char *name, int mode, int err);
FILE *Closefile();  // pops the current file; returns the new current one or NULL
char *Filename();  // name of the current file, NULL when none
int Nestlevel();  // number of open files
FILE *Search_file(const char *macname, char **rname);  // opens the file a macro or environment variable names
FILE *TryFiles(LINKPTR lp);  // opens the first candidate that exists or can be made
// Why the file name, which exists, cannot be read ("is a directory"); "" when
// it can be read or does not exist.
std::string Unreadable_reason(const char *name);

// Starts reading, beside the parser, the makefiles named (in the order they
// are opened); returns the number that ends them, for Read_files_ahead_skip.
size_t Read_files_ahead(const std::vector<std::string> &names);
void Read_files_ahead_skip(size_t end);  // the files up to end will not be opened from here
void Read_files_ahead_end();             // stop those readers and drop what they read
// The next line (with its newline) of fil when it is the current file and
// was read ahead, at most most characters of it (a longer line is taken as
// that many, the rest left unread): 1 with *line and *len set, 0 at its end,
// -1 when fil is to be read as a stream.
int Next_line_read_ahead(FILE *fil, const char **line, size_t *len, size_t most);

// listing: the -p listing.
void Dump();  // writes the whole listing
void Dump_recipe(STRINGPTR sp);  // one recipe line with its prefix characters

// reader: line reader, token scanner and conditionals.
int Get_line(char *buf, FILE *fil);  // next logical line into buf; 1 at the end of input
char *Do_comment(char *str, char **pend, int keep);  // cuts the comment off a line; where it began, or NULL
// Returns the next token of the scan, terminated in place; "" when nothing is left.
char *Get_token(TKSTRPTR string, const char *brk, int anchor);
std::vector<std::string> Token_words(const char *text);  // the words Get_token yields, quotes honoured
extern int Include_line;  // the last line read began with the word include, read as .INCLUDE
std::string Open_if_place();  // "file:  line N" of the innermost open .IF; "" when it was read from no file

// parser: the parser state machine.
void Parse(FILE *fil);  // reads a whole makefile (Rule_tab when fil is NULL)

// macro_lines: macro definition lines.
int Macro_op(const char *op);  // operator code of an assignment operator, else 0
int Parse_macro(char *buffer, int flag);  // performs a macro line; 0 when it is none
void Check_conditional_definitions();  // warns about ?= lines that define nothing
extern int In_startup;  // the start-up makefile is being read: its definitions get MF_STARTUP
// The line that gives name a default value: "name *= value", or "name = value"
// over a value of the start-up makefile, which *= would keep.
std::string Default_definition(const char *name, const char *value);
// The makefile and line of a stored "target ?= text" whose text is no
// definition; 0 when it has none (given on the command line, say).
int Conditional_origin(const STRING *sp, const char **file, int *line);
void Copy_conditional_origin(const STRING *from, const STRING *to);  // a copy of a ?= text keeps its origin

// strings: heap-string helpers.
char *QvStrJoin(char *src, const char *data, int n, int fr);  // fresh src + n chars of data (-1: all)
char *QvStrAdd(char *src, char *data, int fr);  // fresh src, blank, data
char *QvStrApp(char *src1, const char *src2);  // appends a word to a word list (freed)
char *QvStrDup(const char *str);  // fresh copy, NULL for NULL
char *QvStrDup2(const char *str);  // fresh name="value" with quotes escaped
char *QvStrPbrk(char *s1, const char *s2);  // first char of s1 in s2, else its end
char *QvStrSpn(char *s1, const char *s2);  // first char of s1 not in s2, else its end
char *QvStrStr(char *s1, const char *s2);  // first occurrence of s2, or NULL
char *QvSubStr(const char *s, const char *e);  // fresh copy of s up to e

// path: path helpers.
char *Get_suffix(char *name);  // the last "." and what follows, else ".NULL"
char *Basename(char *path);  // last component of path
char *Build_path(const char *dir, const char *name);  // dir/name cleaned, in a shared buffer
int If_root_path(const char *name);  // src/unix/paths.cpp: 1 when name is rooted

// hash: the name hash.
uint16 Hash(const char *id, uint32 *phv);  // bucket of id; the full key to *phv
uint32 Hash_key(const char *id, size_t n);  // the full key of n bytes
// Hash's key over n bytes at p, going on from h, the length not added: the
// key of a text a b is Hash_fold(a, |a|, 0) * Hash_shift(|b|) + Hash_fold(b, |b|, 0) + |a b|.
inline uint32 Hash_fold(const char *p, size_t n, uint32 h) {
  for (const signed char *q = (const signed char *)p, *e = q + n; q < e; q++) h = h + (h << 7) + (uint32)(int32_t)*q;
  return h;
}
uint32 Hash_shift(size_t n);  // 129 to the power n
// The tail of a name: its text from its last dot but one, from its only dot,
// or nothing when it has none, and whether it is the whole name (".s" is,
// that of "x.s" is not).  Equal names have equal tails, so a set of the
// tails of some names rules out every name whose tail it lacks.  A tail's key
// is Tail_key(Hash_fold of its text, its length, whether it is the whole
// name); Name_tail gives it for a name.
inline uint32 Tail_key(uint32 fold, size_t len, bool whole) {  // never 0
  uint32 k = fold + (uint32)len + (whole ? 0x9E3779B9u : 0);
  return k ? k : 1;
}
uint32 Name_tail(const char *name, size_t len);
// Where the tail of a name of n bytes begins, its dots counted (the last at
// d1, the one before at d2), and the key of the tail of the n bytes at p
// that begins at from.
inline size_t Tail_start(size_t n, int dots, size_t d1, size_t d2) { return dots >= 2 ? d2 : dots == 1 ? d1 : n; }
inline uint32 Tail_key_from(const char *p, size_t n, size_t from) {
  return Tail_key(Hash_fold(p + from, n - from, 0), n - from, from == 0);
}
// What the tail of a name made of parts needs of one part: its dots, up to 2,
// and the Hash_fold and length of its text from its last dot, and from its
// last dot but one (nothing when it has fewer).
struct TAILPART {
  int tp_dots;
  uint32 tp_fold1, tp_fold2;
  uint32 tp_len1, tp_len2;
};
void Tail_part(const char *p, size_t n, TAILPART *tp);
// The same for a text whose dots are counted already: dots of them, the last
// at d1 and the one before at d2 (n where there is none).
void Tail_part_at(const char *p, size_t n, int dots, size_t d1, size_t d2, TAILPART *tp);
uint32 Tail_of_part(const TAILPART &tp, size_t n);  // Name_tail of the text of n bytes tp is the part of
// A set of tail keys; past TAIL_SET_MAX of them it is too big to help and
// lacks nothing.
const size_t TAIL_SET_MAX = 4096;
struct TailSet {
  std::vector<uint32> slots;  // open addressing, 0 empty
  size_t count = 0;
  bool full = false;
};
void Tail_add(TailSet &ts, uint32 key);
inline size_t Tail_home(const TailSet &ts, uint32 key) {
  return (size_t)((uint64_t)key * 0x9E3779B97F4A7C15ull >> 40) & (ts.slots.size() - 1);
}
// Whether key is surely not in ts.
inline bool Tail_lacks(const TailSet &ts, uint32 key) {
  if (ts.full) return false;
  if (ts.slots.empty()) return true;
  size_t mask = ts.slots.size() - 1;
  for (size_t i = Tail_home(ts, key);; i = (i + 1) & mask) {
    if (ts.slots[i] == key) return false;
    if (ts.slots[i] == 0) return true;
  }
}

// tables: name tables, macros, cells, prerequisites and recipes.
// The visible entry of name in tab, or NULL; its bucket and full key go to *phv, *phkey.
HASHPTR Search_table(HASHPTR *tab, const char *name, uint16 *phv, uint32 *phkey);
// Whether no name of Defs has key as the full key Hash gives it: then a name
// of that key has no entry.
bool Defs_key_absent(uint32 key);
size_t Defs_names();  // the names Defs holds
void Defs_key_prefetch(uint32 key);  // asks for the memory Defs_key_absent(key) will read
// The tails (Name_tail) of the names of Defs without % or /: a name without
// % or / whose tail they lack has no entry.  Gathered when first asked for.
extern const TailSet *Defs_tails_kept;  // once gathered
const TailSet &Defs_tails_gather();
inline const TailSet &Defs_tails() { return Defs_tails_kept != NULL ? *Defs_tails_kept : Defs_tails_gather(); }
extern unsigned long Source_lists_added;  // names .SOURCE... ever added to Defs
// Bumped for every makefile line read and every change to the prerequisites
// of a %-rule's cell: the rules are as they were while it stays.
extern unsigned long Rules_changed;
extern unsigned long Walk_steps;  // table slots, chain entries and list links visited: the tests bound its growth
HASHPTR Get_name(const char *name, HASHPTR *tab, int define);  // the entry of name; made when define
const char *Prefetch_cell_names(const char *text, int words);  // a hint: loads where words of text go in Defs
HASHPTR Def_macro(const char *name, char *value, int flags);  // defines or redefines a macro
HASHPTR Append_macro(const char *name, char *text, int flags);  // Def_macro of old value, blank, text; amortised linear
HASHPTR Push_macro(HASHPTR hp);  // hides the visible entry of hp's name behind hp
HASHPTR Pop_macro(HASHPTR hp);  // unlinks hp and restores what it hid
void set_macro_value(HASHPTR hp);  // copies a bound macro's value into its variable
extern unsigned long Bound_strings_set;  // values given to variables bound to macros as text (Pwd, UseDirCache, ...)
CELLPTR Def_cell(char *name);  // the cell of name, made when new
// Adds prq to cell's prerequisites once (first when head); returns the link that holds it.
LINKPTR Add_prerequisite(CELLPTR cell, CELLPTR prq, int head, int force);
// The same for an order-only prerequisite: a cell already listed keeps its link as it is.
LINKPTR Add_order_only(CELLPTR cell, CELLPTR prq);
void Clear_prerequisites(CELLPTR cell);  // frees cell's prerequisite links
LINKPTR New_link();  // a zero-filled link from the pool
void Free_link(LINKPTR lp);  // back to the pool
int Test_circle(CELLPTR cp, int fail);  // 1 when a cycle is reachable (fatal when fail)
STRINGPTR Def_recipe(char *rcp, STRINGPTR sp, int white_too, int no_check);  // appends a recipe line after sp
t_attr Rcp_attribute(const char *rp);  // attributes of the prefix characters of a line

// builtin_macros: built-in macros and rules.
void Create_macro_vars();  // defines the built-in macros; allocates the line buffer
void Make_rules();  // reads the built-in rule table
int getswitchar();  // src/unix/paths.cpp: SWITCHAR, else '-'

// expand: expansion, modifiers and edits.
char *Expand(const char *src);  // fresh expansion of src
unsigned long Expand_sensitive();  // count of steps that depend on settings (functions, USESHELL)
char *ScanToken(char *s, char **ps, int doexpand);  // fresh expanded token at s; *ps past it
char *Apply_modifiers(int mod, char *src);  // src (consumed) after the letter modifiers
char *Apply_edit(char *src, char *pat, char *subst, int fr, int anchor);  // replaces pat by subst
char *Tokenize(char *src, char *separator, char op, int mapesc);  // words of src joined by separator
void Map_esc(char *tok);  // replaces an escape sequence in place
char *_scan_ballanced_parens(char *p, char delim);  // where a scan for delim or past one group stops

// function: macro functions.
char *Exec_function(char *buf);  // fresh result of a function call
int In_shell_function();  // a $(shell ...) command is being run

// rule_lines: rule lines, recipe binding, special targets and meta-rules.
t_attr _is_attribute(const char *name);  // attribute bit of a keyword, else 0
int Parse_rule_def(int *state);  // reads the rule line in Buffer; 0 when it is none
int Rule_op(const char *op);  // operator bits of a rule operator, else 0
void Add_recipe_to_list(char *rule, int white_too, int no_check);  // appends to the pending recipe
int Set_group_attributes(char *list);  // 1 when the line opens a group recipe
void Bind_rules_to_targets(int flag);  // gives the pending recipe to the pending targets

// patterns: percent-pattern automata.
void Add_nfa(char *name);  // compiles a %-target pattern
bool Percent_rules();  // whether a %-target pattern exists
DFALINKPTR Match_dfa(char *buf);  // the patterns that match buf, with stems
// A pattern that matches a name, with its stem: the m_len characters at m_stem in the name.
struct MATCH {
  CELLPTR m_meta;  // %-target cell of the pattern
  const char *m_stem;
  size_t m_len;
};
// The patterns that match name of len characters, in the order of Match_dfa,
// *count of them; valid until the next call.
const MATCH *Match_patterns(const char *name, size_t len, size_t *count);
void Free_dfa_matches(DFALINKPTR dl);  // a list Match_dfa gave, with its stems
void Free_dfa_match(DFALINKPTR dl);  // one element Match_dfa gave, with its stem
// An element as Match_dfa makes them, for meta with the len characters at stem.
DFALINKPTR New_dfa_match(CELLPTR meta, const char *stem, size_t len, statecnt state);
void Append_dfa_match(DFALINKPTR *head, DFALINKPTR *tail, DFALINKPTR el);  // links el after *tail
extern unsigned long Patterns_added;  // automata compiled so far
// A word: the text of a name before its first dot, of WORD_MIN or more
// characters without . / $ or %.  Names alike: w + rest for every word w.
inline bool Word_char(char c) { return c != '.' && c != '/' && c != '$' && c != '%' && c != '\0'; }
const size_t WORD_MIN = 3;
// Whether every automaton either matches all
// of them (a pattern of one % with nothing before it, whose text after the %
// ends rest: the stem is w and the rest up to that text) or none.
bool Patterns_alike_after(const char *rest, size_t rn);
// Whether May_infer_from_name refuses every name head + w + tail (w any word)
// of ndots dots for dmax.
bool Never_infer_from(const char *head, size_t hn, const char *tail, size_t tn, int ndots, int dmax);
// What inference needs to know of a %-rule's target and first prerequisite
// patterns.
struct RULE_NAMES {
  CELLPTR rn_rule;     // the rule's cell
  CELLPTR rn_prq;      // its first prerequisite's cell, NULL for none
  int rn_tdots, rn_tstems;  // dots and % of the target pattern
  int rn_pdots, rn_pstems;  // dots and % of the prerequisite pattern
  int rn_allowance;    // the dots the prerequisite pattern adds to the target's, at least 0
  bool rn_pdollar;     // the prerequisite pattern holds a $
  bool rn_pslash;      // the prerequisite pattern holds a /
  // A prerequisite pattern of one %: the lengths of the text before and after
  // it, their Hash_fold keys and Hash_shift of the text after; the suffix the
  // pattern gives every name (the last "." of the text after the % and what
  // follows, in the pattern's text), or NULL when it depends on the stem.
  size_t rn_pre_len, rn_post_len;
  uint32 rn_pre_fold, rn_post_fold, rn_post_shift;
  TAILPART rn_pre_tail, rn_post_tail;  // Tail_part of the text before and after the %
  // Where the tail of a name lies: 2 in the text after the % (which has two
  // dots), 1 there for a stem without a dot and from the stem's last dot on
  // for one with a dot (that text has one dot, the text before the % none),
  // else 0.
  int rn_tail_fixed;
  const char *rn_suffix;
  // Rule_source_list's answer for rn_suffix, and Source_lists_added + 1 when it was given
  mutable CELLPTR rn_source_list;
  mutable unsigned long rn_source_lists;
};
// The rules of the %-target cell meta (its :: sub-rules in their order, or
// the cell itself), *count of them, worked out once: compared with the
// cell's rules again only once Rules_changed has moved; valid until then.
const RULE_NAMES *Meta_rules(CELLPTR meta, size_t *count);
// The first of the rules of %-target meta, linked through cl_next: its
// sub-rules, the shared rule of the .UPDATEALL group it is a further member
// of, or the cell itself; *self is the room for the last two.
LINKPTR Meta_rule_links(CELLPTR meta, LINK *self);
// A stem of a match, with what building names from it needs.
struct STEM {
  const char *st_text;
  size_t st_len;
  int st_dots;
  bool st_plain;             // no $ in it
  bool st_slash;             // a / in it
  bool st_percent;           // a % in it
  TAILPART st_tail;
  // Hash_fold and Hash_shift of the text, once st_keyed: worked out by
  // Stem_keys when a key is first needed (most candidates need none)
  mutable bool st_keyed;
  mutable uint32 st_fold, st_shift;
};
void Stem_facts(const char *stem, size_t len, STEM *st);  // st for the len characters at stem, which it points to
void Stem_key_parts(const STEM *st);
inline void Stem_keys(const STEM *st) {
  if (!st->st_keyed) Stem_key_parts(st);
}
// The length of the name the prerequisite pattern of rn (a rule with one)
// gives for stem st, each % replaced by the stem, nothing expanded.
size_t Rule_name_length(const RULE_NAMES *rn, const STEM *st);
// Writes that name and its NUL at out; returns the full key Hash gives it.
uint32 Rule_name(const RULE_NAMES *rn, const STEM *st, char *out);
void Rule_name_text(const RULE_NAMES *rn, const STEM *st, char *out);  // the name alone, for a pattern of one %
// The key Rule_name gives, for a prerequisite pattern of one %, without the name.
inline uint32 Rule_name_key(const RULE_NAMES *rn, const STEM *st) {
  Stem_keys(st);
  return (rn->rn_pre_fold * st->st_shift + st->st_fold) * rn->rn_post_shift + rn->rn_post_fold +
         (uint32)(rn->rn_pre_len + st->st_len + rn->rn_post_len);
}
// Name_tail of that name, for a prerequisite pattern of one %, without the name.
uint32 Rule_name_tail_parts(const RULE_NAMES *rn, const STEM *st);
inline uint32 Rule_name_tail(const RULE_NAMES *rn, const STEM *st) {
  int fixed = rn->rn_tail_fixed;
  if (fixed == 0) return Rule_name_tail_parts(rn, st);
  const size_t total = rn->rn_pre_len + st->st_len + rn->rn_post_len;
  if (fixed == 1 && st->st_tail.tp_dots != 0) {
    // from the stem's last dot on, then the text after the %
    size_t len = st->st_tail.tp_len1 + rn->rn_post_len;
    return Tail_key(st->st_tail.tp_fold1 * rn->rn_post_shift + rn->rn_post_fold, len, len == total);
  }
  const TAILPART &post = rn->rn_post_tail;
  uint32 len = fixed == 2 ? post.tp_len2 : post.tp_len1;
  return Tail_key(fixed == 2 ? post.tp_fold2 : post.tp_fold1, len, len == total);
}
// Whether some %-rule may offer name a prerequisite of at most dmax dots
// (plus the rule's allowance); false only when none surely can.
bool May_infer_from(const char *name, int dmax);
bool May_infer_from_name(const char *name, size_t len, int ndots, int dmax);  // the same, for name of len characters and ndots dots
void Check_circle_dfa();  // fatal when %-rules form a circle

// infer: the inference engine.
void Infer_recipe(CELLPTR cp, CELLPTR setdirroot);  // gives cp the shortest chain of %-rules that makes it
// What a %-rule does for every name alike (of one class) that inference
// derives in the current directory.
enum RULE_KIND : char {
  RK_NONE = 0,  // nothing: a name of too many dots, or one no file and no cell has that inference would not take further
  RK_NEXT = 1,  // a name no file and no cell has: at most a node of the next level while no chain ends at this one
  RK_TRY = 2,   // tried as for any name: it may find a file or a cell
};
// For name (len characters), inferred in the current directory: the
// matches with a rule of RK_TRY, and the RULE_KIND of each rule of
// Meta_rules of match i in tries[i], worked out from the first name alike;
// valid until the next call.  NULL when inference derives the name as any
// other.
const MATCH *Infer_class_matches(const char *name, size_t len, size_t *count, const char *const **tries);

// make: the update driver, recipes, directories and target macros.
int Make_targets();  // makes .ROOT; the exit status
int Make(CELLPTR cp, CELLPTR setdirroot);  // makes cp after its prerequisites; -1 when abandoned
void Release_waiting(CELLPTR cp);  // cp's job has ended: the targets waiting for it are walked again
void Forget_waits();  // made cells were made undone: every waiting target is walked again in full
int Exec_commands(CELLPTR cp);  // runs cp's recipe; result of the last command
// Echoes cmnd when asked, then joins its continuations; map does nothing on this
// platform (no escape sequences to map).
void Print_cmnd(char *cmnd, int echo, int map);
// Echoes a group line and writes it to the group file; map does nothing on this platform.
void Append_line(char *cmnd, int newline, FILE *tmpfile, const char *name, int printit, int map);
int Push_dir(char *dir, const char *name, int ignore);  // enters dir for target name; 1 when pushed
void Pop_dir(int ignore);  // back to the directory before the last push

// explain: why a target is made (--explain), one line each.
void Explain_target(CELLPTR cp, int state_changed, int unfinished, ftime_t otime);  // cp was decided out of date
void Explain_recipe_start();              // Check_state begins to expand a recipe
void Explain_recipe_line(const char *cmnd);  // one expanded line of the target's own recipe
std::string Explain_newer_by(ftime_t newer, ftime_t older);  // how much newer, in readable units
std::string Explain_reason(CELLPTR cp, int state_changed, int unfinished, ftime_t otime);  // the text --explain prints

// progress: the status line on a terminal while jobs run (--progress).
enum { PROGRESS_AUTO, PROGRESS_ALWAYS, PROGRESS_NEVER };
extern int Progress_mode;          // --progress: auto (a status line on a terminal), always (a line per job), never
void Progress_erase();             // takes the status line off the screen before other output
void Progress_known(CELLPTR cp);   // cp's recipe is to run: one more in the total
void Progress_start(CELLPTR cp);   // cp's job begins
void Progress_end(CELLPTR cp);     // cp's job has ended
void Progress_redraw();            // puts the status line back after output, while jobs run

// compdb: --compdb, the compile commands of every target under the goals as JSON.
extern int Compdb;                       // --compdb: commands are looked at, not printed nor run
void Compdb_command(const char *cmnd);   // a command the recipe would run
void Compdb_print();                     // prints the database on standard output

// trace_file: --trace=FILE, each recipe run as a timed event of a JSON trace.
int Tracing();                          // whether --trace was given
void Trace_open(const char *path);      // begins the trace file; fatal when it cannot be written
void Trace_reason(CELLPTR cp, const std::string &why);    // why cp is made, kept for its event
void Trace_run_start(CELLPTR cp, const char *dir);  // cp's recipe begins
void Trace_job_copy(CELLPTR cp);        // cp's recipe is to run in a copy of radad, which reports its commands
void Trace_flush();                     // writes the events kept so far
void Trace_in_job(CELLPTR cp);          // in the copy of radad running cp's job: where its commands go
void Trace_command(CELLPTR cp, const char *cmd);  // a command of cp's recipe is run
void Trace_run_end(CELLPTR cp, int status);       // cp's recipe has ended with exit status status

// check_deps: dependencies that only the compiler's dependency files (x.d) declare (--check-deps).
void Note_rule_prerequisite(CELLPTR target, CELLPTR prq);  // a rule line read now gives target prerequisite prq
void Note_missing_depfile(const char *name);  // an .INCLUDE of name found no file: a dependency file is read after the build
// Reports each dependency of the dependency files on a file a recipe makes
// that the rest of the graph does not reach; returns how many there were.
int Check_dependency_files();

// timestamps: time stamps and search paths.
void Stat_target(CELLPTR cp, int setfname, int force);  // gives cp its time stamp through .SOURCE; force: read afresh
// For names without / that inference looks for in the current directory:
// the listing of the directory that Stat_listing_has consults, when listings
// are used and Stat_target of a bare cell (no attributes, directory or time
// yet) of such a name looks at that name and no other (the .SOURCE list holds
// .NULL and nothing else); NULL otherwise.  It stays while the times are
// remembered (Stat_cache_clear forgets it).
const void *Stat_flat_listing();
// Whether the listing holds the name whose Hash key is key: 0 when it surely
// does not, and then Stat_target of a bare cell of the name (of a suffix
// without a .SOURCE list) finds no file and reads none; 1 when it may; -1
// while the directory has not been listed.
int Stat_listing_has(const void *listing, uint32 key);
void Stat_listing_prefetch(const void *listing, uint32 key);  // asks for the memory Stat_listing_has will read
// The tails (Name_tail) of the names in the listing once the directory has
// been listed, else NULL: Stat_listing_has is 0 for a name whose tail they lack.
const TailSet *Stat_listing_tails(const void *listing);
extern unsigned long Stat_listings_dropped;  // times every listing was forgotten (Stat_cache_clear)
// Whether the time of the name without / in the current directory, whose
// Hash key is key, is remembered (read ahead, or read by inference since
// commands last ran); the time, waited for or read now as Stat_target would,
// goes to *t.  It is then the time Stat_target of a bare cell of the name, of
// a suffix without a .SOURCE list, gives where Stat_flat_listing gives a
// listing that does not rule the name out.
void Stat_remembered_prefetch(uint32 key);  // asks for the memory Stat_remembered_time of key will read first
bool Stat_remembered_time(const char *name, uint32 key, ftime_t *t);
// The cell of the .SOURCE list of rn's rn_suffix, or NULL, remembered in rn
// while no .SOURCE list is added.
CELLPTR Rule_source_list_anew(const RULE_NAMES *rn);  // works it out and remembers it
inline CELLPTR Rule_source_list(const RULE_NAMES *rn) {
  return rn->rn_source_lists == Source_lists_added + 1 ? rn->rn_source_list : Rule_source_list_anew(rn);
}
void Stat_cache_clear();  // forget remembered file times: commands may have changed files
// Starts reading the listing of the current directory beside the reading of
// the makefiles, when it is large and the %-rules read so far will have its
// names try others of their own; the make takes it up unless files may have
// changed meanwhile (Stat_cache_clear, Stat_file_made).
void Stat_listing_early();
void Stat_file_made();  // radad made a file (a temporary one) outside any command
void Stat_read_ahead();   // start reading, in parallel, the file times the make will ask for
void Stat_read_ahead_end();  // stop those readers and wait for them
unsigned Reader_threads();  // threads for reading ahead: one processor is left to the caller, at most 8
// Starts n threads running fn with every signal blocked in them, so that an
// interrupt reaches the main thread; fewer when no more can be had.
void Start_threads(std::vector<std::thread> &pool, unsigned n, void (*fn)());
// quit: set in the threads Start_threads starts, whose No_ram throws for the
// main line of work to end the run (Check_ram); not in a thread that carries
// the main line itself on a fresh stack (Call_on_new_stack).
extern thread_local bool In_helper_thread;
ftime_t Stat_ahead_settled(CELLPTR cp);  // cp's ce_ahead, once no reader is reading it

// state_file: the state file.
void Read_state();  // loads the state file, if any
int Check_state(CELLPTR cp, STRINGPTR *recipes, int maxrcp);  // TRUE when cp's expanded recipe changed
void Commit_state(CELLPTR cp);    // cp is current: the key Check_state found for it is kept
void Write_state();  // saves the records when some changed
void Forget_state(CELLPTR cp);  // cp's recipe did not complete: its record stays as it was
void Clear_state();  // forget the records and the file name (fuzz targets)
int Journal_pending(CELLPTR cp);  // TRUE when the journal says cp's recipe started and did not complete
void Journal_start(CELLPTR cp);   // cp's recipe starts for real: the journal records it
void Journal_done(CELLPTR cp);    // cp's recipe completed or cp was touched: the journal records it

// completion: results and the error policy, new time stamps, intermediate files.
// Judges a finished command: reports a failure, applies -k and ignores, removes half-made files.
void Handle_result(int status, int ignore, int abort_flg, CELLPTR target);
void Update_time_stamp(CELLPTR cp);  // after a recipe: new times, done marks, intermediates removed
void Note_recipe_start(CELLPTR cp);  // the state of cp's file before its recipe runs, for a failure to judge
void Remove_prq(CELLPTR tcp);  // makes .REMOVE on a scratch copy

// system: commands, files, environment and temporary files.
int Remove_file(const char *name);  // unlinks a file (never a directory); 0 when removed
// Runs one command of target's recipe; when not do_it, only stamps the target after the last.
int Do_cmnd(char *cmd, int group, int do_it, CELLPTR target, int ignore, int shell, int last);
void Catch_signals(void (*fn)(int));  // fn handles the interrupt signals not ignored at start
void Clear_signals();  // back to the default handlers
// Time of a file or library member, 0 when missing; force does nothing on this
// platform (no directory cache); a member symbol is fatal (not supported).
ftime_t Do_stat(const char *name, const char *lib, char **member, int force);
ftime_t Stat_file_at(int dirfd, const char *name, int dirs_missing);  // safe in threads
int Stat_dirs_missing();  // directories count as missing files (AUGMAKE)
int Stat_name_fits(const char *name);  // the name's last component fits NAMEMAX, or .DIRCACHE is set
int Do_touch(const char *name, const char *lib, char **member);  // sets a file's time to now; 0 when done
// Does nothing on this platform: archive members are read afresh, no cache to void.
void Void_lib_cache(const char *lib_name, const char *member_name);
ftime_t Do_time();  // now
ftime_t Ftime_of(const struct timespec &ts);  // a time of the system, never 0 or 1
ftime_t Ftime_from_seconds(long long secs);   // the start of a second since 1970
long Ftime_seconds(ftime_t t);                // whole seconds since 1970; 0 and 1 stay
char *Read_env_string(const char *ename);  // getenv
int Write_env_string(const char *ename, const char *value);  // sets an environment variable
void ReadEnvironment();  // reads the environment as macro lines
void Prolog(int argc, char **argv);  // makes .ROOT and .TARGETS, sets Pname
[[noreturn]] void Epilog(int ret_code);  // writes the state, removes temp files, exits
char *Get_current_dir();  // the current directory, in a static buffer
int Set_dir(const char *path);  // changes directory; 0 when done
int Get_switch_char();  // the switch character (SWITCHAR, else '-')
int Create_temp(const char *tmpdir, char **path, const char *suff);  // a new file in tmpdir; its descriptor
FILE *Get_temp(char **path, const char *suff, const char *mode);  // a new temporary file, also $(TMPFILE)
FILE *Start_temp(const char *suffix, CELLPTR cp, char **fname);  // a temporary file owned by cp
// Stops the run: the temporary file tmpname for target name cannot be made.
[[noreturn]] void Open_temp_error(const char *tmpname, const char *name);
void Link_temp(CELLPTR cp, FILE *fp, char *fname);  // gives cp (Root when NULL) a temp file
void Close_temp(CELLPTR cp, FILE *file);  // closes one of cp's temp files
void Unlink_temp_files(CELLPTR cp);  // removes cp's temp files (not under -vt)

// src/unix: the platform layer.
// processes: runs one command (echo built in), or starts it as a job; judges its result.
int runargv(CELLPTR target, int ignore, int group, int last, int shell, char *cmd);
char **Pack_argv(int group, int shell, char *cmd);  // processes: the argument vector of a command
int Wait_for_child(int abort_flg, int pid);                             // processes: 0 when no job ran
void Start_job(CELLPTR cp, const char *dir);  // processes: runs cp's recipe in a child; dir: where its name is read after
int Jobs_running();  // processes: jobs started and not reaped
int Job_needs(CELLPTR c, CELLPTR except);  // processes: a job not yet finished, or being started, of a target other than except has prerequisite c
[[noreturn]] void Job_quit();  // processes: a job's copy of radad stops; the radad that started it goes on
void Clean_up_processes();  // processes: at the teardown, waits for the jobs (signals them after an interrupt)
void Check_interrupt();  // processes: ends the run when an interrupt signal arrived; call where the teardown may run
int Interrupt_pending();  // processes: an interrupt signal arrived and the run has not yet ended for it
extern unsigned Interrupt_polls;  // processes: calls of Poll_interrupt so far
// Check_interrupt now and then, from long loops whose steps are cheap: every 256th call.
inline void Poll_interrupt() {
  if ((++Interrupt_polls & 255) == 0) Check_interrupt();
}
ftime_t seek_arch(const char *name, const char *lib);  // archives: a member's time in the library
// archives: members cannot be touched on this platform: touches the library, warning once.
int touch_arch(const char *name, const char *lib);
int _dchdir(const char *path);  // paths: chdir; no drive letters on this platform
int Make_dirs(const char *path);  // paths: creates the folder path with its parents; 0, else the errno
char *Default_startup();  // builtin_rules: the start-up makefile of this copy of the program (fresh)
size_t Stack_room(size_t *total);  // stack: bytes left below the caller; *total the whole stack (0 if unknown)
void Call_on_new_stack(void (*fn)(void *), void *arg, size_t size);  // stack: fn(arg) on a thread with a stack of size bytes, the caller waiting

// jobserver: job tokens shared through GNU make's protocol with the builds of a tree.
#define JA_NONE 0  // no jobserver
#define JA_PIPE 1  // --jobserver-auth=R,W or --jobserver-fds=R,W: inherited descriptors
#define JA_FIFO 2  // --jobserver-auth=fifo:PATH: a named pipe
#define JA_BAD 3   // a jobserver word that is not understood (ja_path holds it)
struct JOBSERVER_AUTH {
  int ja_kind = JA_NONE;  // one of JA_
  int ja_rfd = -1;        // descriptor tokens are read from
  int ja_wfd = -1;        // descriptor tokens are written back to
  std::string ja_path;    // the named pipe (JA_FIFO) or the word not understood (JA_BAD)
};
int Jobserver_parse_flags(const char *makeflags, JOBSERVER_AUTH *auth);  // finds the last jobserver of a MAKEFLAGS text; 0 when none
std::vector<std::string> Makeflags_words(const char *text);  // the blank-separated words of a MAKEFLAGS text
std::string Jobserver_makeflags(const char *inherited, int slots, int rfd, int wfd);  // MAKEFLAGS offering a pipe of slots jobs
int Jobserver_start(int max_proc);  // joins the jobserver of the environment, or serves max_proc-1 tokens; returns the jobs allowed
int Jobserver_use(const JOBSERVER_AUTH *auth, int max_proc);  // joins the given jobserver; returns whether it can be used
void Jobserver_stop();     // gives back every token and forgets the jobserver
int Jobserver_slots();     // the jobs radad may run at once: max_proc, or 1 when the jobserver cannot be used
int Jobserver_take();      // waits for a token for one more job: 1 taken, 0 a child ended or a signal came first, -1 none will come
void Jobserver_give();     // gives back one token taken for a job that has ended
void Jobserver_give_all(); // gives back every token held (every exit path)
int Jobserver_slot_for_job(int running);  // before a job starts beside `running` others: 1 it may start, 0 not yet (reap an ended job, or wait)
void Jobserver_job_ended(int running);    // after a job ended, `running` still running: gives back the token it no longer needs
int Jobserver_held();      // the tokens held now
int Jobserver_fds(int fds[2]);  // the descriptors recipe commands inherit; returns their count (0 or 2)

#endif
