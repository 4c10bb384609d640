// make: the update driver, recipe execution, the directory stack and the target macros.
#include "radad.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

CELLPTR Current_target = NULL;
int Error_count = 0;
int Shuffle = 0;
uint32 Shuffle_seed = 0;

// Indexes into _recipes.
#define RP_GROUP_PROLOG 0
#define RP_RECIPE 1
#define RP_GROUP_EPILOG 2

// Recipes of the group prolog, the target being made and the group epilog.
static STRINGPTR _recipes[3];

// ---------------------------------------------------------------- string pool

// One pooled directory string; equal texts share one copy.
struct POOL {
  char *string;
  uint32 keyval;
  POOL *next;
};

#define POOL_BUCKETS 20
static POOL *strings[POOL_BUCKETS];
static std::unordered_map<std::string, char *> _pool_index;

// .SETDIR texts replaced by pooled ones, kept to the end (never destroyed).
static std::vector<char *> &_replaced_dirs = *new std::vector<char *>;

// Returns the pooled copy of str (the empty string for NULL), made on first use.
static char *_pool_lookup(const char *str) {
  if (str == NULL) str = "";
  auto it = _pool_index.find(str);
  if (it != _pool_index.end()) return it->second;

  uint32 key;
  uint16 bucket = Hash(str, &key) % POOL_BUCKETS;
  POOL *p;
  TALLOC(p, 1, POOL);
  p->string = QvStrDup(str);
  p->keyval = key;
  p->next = strings[bucket];
  strings[bucket] = p;
  _pool_index.emplace(p->string, p->string);
  return p->string;
}

// ---------------------------------------------------------------- growing strings

// A list of prerequisite names for $&, $<, $? or $^, joined by single
// blanks.  Each is built after the prerequisites are made and read at once,
// so one buffer per list serves every target.
struct NAMELIST {
  char *text;
  size_t len, cap;
};
static NAMELIST _names_all, _names_imm, _names_ood, _names_inf;

// Appends str to s after a blank; empty strings are left out.
static void list_add(NAMELIST &s, const char *str) {
  if (str == NULL || *str == '\0') return;
  size_t l = strlen(str);
  if (s.len + l + 2 > s.cap) {
    s.cap = std::max(2 * s.cap, s.len + l + 2);
    s.text = (char *)Radad_realloc(s.text, s.cap);
  }
  if (s.len != 0) s.text[s.len++] = ' ';
  memcpy(s.text + s.len, str, l + 1);
  s.len += l;
}

// The text of s, NULL when empty.
static const char *list_string(const NAMELIST &s) { return s.len != 0 ? s.text : NULL; }

// ---------------------------------------------------------------- target macros

// Frees the value of hp, leaving the macro defined without value.
static void _drop_mac(HASHPTR hp) {
  if (hp != NULL && hp->ht_value != NULL) {
    free(hp->ht_value);
    hp->ht_value = NULL;
  }
}

// Defines macro name as a copy of value (NULL for none).  Def_macro stores
// its own copy and writes to the text only to join a backslash-newline, so
// only such a text is copied first.
static HASHPTR _def_copy(const char *name, const char *value, int flags) {
  if (value == NULL || strchr(value, '\n') == NULL || strstr(value, "\\\n") == NULL)
    return Def_macro(name, (char *)value, flags);
  char *v = QvStrDup(value);
  HASHPTR hp = Def_macro(name, v, flags);
  free(v);
  return hp;
}

// Defines $@ as the file name of cp.
static void _def_at(CELLPTR cp) { _def_copy("@", cp->ce_fname, MF_QUIET_REDEF); }

// Whether $@ currently has a value.
static int _at_has_value() {
  HASHPTR hp = Get_name("@", Macs, FALSE);
  return hp != NULL && hp->ht_value != NULL;
}

// Drops the values of the automatic macros in their fixed order.
static void _drop_auto_macros() {
  static const char *names[] = {">", "?", "<", "&", "*", "^", "@"};
  for (const char *n : names) _drop_mac(Get_name(n, Macs, FALSE));
}

// Returns a new list with the same cells and link flags as lp, in order.
static LINKPTR _dup_prq(LINKPTR lp) {
  LINKPTR head = NULL, *tail = &head;
  for (; lp != NULL; lp = lp->cl_next) {
    LINKPTR n = New_link();
    n->cl_prq = lp->cl_prq;
    n->cl_flag = lp->cl_flag;
    n->cl_order = lp->cl_order;
    *tail = n;
    tail = &n->cl_next;
  }
  return head;
}

// How many links of one prerequisite list refer to each cell; built on the
// first dynamic expansion of a target, so that the duplicate test of every
// later expansion does not walk the whole list again.
struct PRQ_INDEX {
  bool built = false;
  std::unordered_map<CELLPTR, int> count;
};

// Whether a link of the list indexed by ix has cell c.
static int _listed(PRQ_INDEX *ix, CELLPTR c) {
  auto it = ix->count.find(c);
  return it != ix->count.end() && it->second > 0;
}

// Records that a link of the indexed list changed its cell from was to now.
static void _reindex(PRQ_INDEX *ix, CELLPTR was, CELLPTR now) {
  if (!ix->built || was == now) return;
  if (was != NULL) ix->count[was]--;
  if (now != NULL) ix->count[now]++;
}

// Splices the expansion name of the dynamic prerequisite lp into the list
// head: new cells replace lp's cell in order, names already listed are
// skipped, and lp loses its cell when nothing new came out (an empty
// expansion, like one of blanks, names nothing).
static LINKPTR _expand_dynamic_prq(LINKPTR head, LINKPTR lp, char *name, PRQ_INDEX *ix) {
  CELLPTR cur = lp->cl_prq;
  if (!ix->built) {
    for (LINKPTR l = head; l != NULL; l = l->cl_next)
      if (l->cl_prq != NULL) ix->count[l->cl_prq]++;
    ix->built = true;
  }

  if (*name == '\0') {
    // nothing to splice in
  } else if (strpbrk(name, " \t\n") == NULL) {
    CELLPTR prq = Def_cell(name);
    if (!_listed(ix, prq)) {
      lp->cl_prq = prq;
      _reindex(ix, cur, prq);
    }
  } else {
    LINKPTR after = lp->cl_next;
    LINKPTR prev = NULL;
    TKSTR tk;
    tk.tk_str = name;
    tk.tk_cchar = *name;
    tk.tk_quote = 1;
    char *tok;
    while (*(tok = Get_token(&tk, "", 0)) != '\0') {
      CELLPTR prq = Def_cell(tok);
      if (_listed(ix, prq)) continue;
      if (prev == NULL) {
        lp->cl_prq = prq;
        _reindex(ix, cur, prq);
        prev = lp;
      } else {
        LINKPTR n = New_link();
        n->cl_prq = prq;
        n->cl_flag = LF_RECIPE_PRQ | (lp->cl_flag & LF_ORDER_ONLY);
        n->cl_order = lp->cl_order;  // the written place of the name it came from
        n->cl_next = after;
        prev->cl_next = n;
        prev = n;
        _reindex(ix, NULL, prq);
      }
    }
    *tk.tk_str = tk.tk_cchar;
  }

  if (lp->cl_prq == cur) {
    lp->cl_prq = NULL;
    lp->cl_flag = 0;
    _reindex(ix, cur, NULL);
  }
  return lp;
}

// Conditional definitions pushed by the calls of Make in progress; an entry
// is popped and freed only by the call that created it.
static std::unordered_set<HASHPTR> _cond_pushed;

// Returns the entry that hp hides (the next visible one of its name), or NULL.
static HASHPTR _hidden_by(HASHPTR hp) {
  for (HASHPTR h = hp->ht_next; h != NULL; h = h->ht_next)
    if (h->ht_hash == hp->ht_hash && strcmp(h->ht_name, hp->ht_name) == 0) return h;
  return NULL;
}

// Unlinks and frees a stacked entry made for a conditional definition.
static void _free_pushed(HASHPTR hp) {
  _cond_pushed.erase(hp);
  if (Pop_macro(hp) == NULL) return;
  free(hp->ht_name);
  free(hp->ht_value);
  free(hp);
}

// Applies the conditional definitions of cell and links the entries they
// pushed into its ce_pushed chain.
static void _push_cond(CELLPTR cell) {
  for (STRINGPTR sp = cell->ce_cond; sp != NULL; sp = sp->st_next) {
    char *line = QvStrDup(sp->st_string);
    int ok = Parse_macro(line, MF_STACKED | MF_QUIET_REDEF);
    free(line);
    if (!ok) {
      const char *file;
      int lineno;
      if (Conditional_origin(sp, &file, &lineno))
        Error_at(file, lineno, "Invalid conditional macro expression [%s]", sp->st_string);
      else
        Error("Invalid conditional macro expression [%s]", sp->st_string);
      continue;
    }
    if (LastMacName == NULL) continue;
    HASHPTR hp = Get_name(LastMacName, Macs, FALSE);
    if (hp == NULL || _cond_pushed.count(hp)) continue;
    HASHPTR below = _hidden_by(hp);
    if (below == NULL) continue;  // not a definition stacked by this line
    if ((hp->ht_flag & MF_PROTECTED) && hp->ht_value == NULL && below->ht_value != NULL) {
      // refused redefinition of a protected macro: keep its value visible
      if (Pop_macro(hp) != NULL) {
        free(hp->ht_name);
        free(hp);
      }
      continue;
    }
    _cond_pushed.insert(hp);
    hp->ht_link = cell->ce_pushed;
    cell->ce_pushed = hp;
  }
}

// Pops the conditional definitions of cell down to the chain head saved.
static void _pop_cond(CELLPTR cell, HASHPTR saved) {
  while (cell->ce_pushed != NULL && cell->ce_pushed != saved) {
    HASHPTR hp = cell->ce_pushed;
    cell->ce_pushed = hp->ht_link;
    hp->ht_link = NULL;
    _free_pushed(hp);
  }
}

// ---------------------------------------------------------------- directory stack

static STRINGPTR dir_stack = NULL;

// Splits path into its components, runs of DirBrkStr characters separating them.
static std::vector<std::string> _components(const char *path, bool *rooted) {
  std::vector<std::string> out;
  const char *brk = DirBrkStr ? DirBrkStr : "/";
  if (rooted) *rooted = path && *path && strchr(brk, *path);
  if (path == NULL) return out;
  const char *p = path;
  while (*p) {
    while (*p && strchr(brk, *p)) p++;
    const char *s = p;
    while (*p && !strchr(brk, *p)) p++;
    if (p > s) out.emplace_back(s, p - s);
  }
  return out;
}

// Defines TMD as the relative way from the current directory back to MAKEDIR.
static void _set_tmd() {
  bool r1, r2;
  std::vector<std::string> cur = _components(Pwd, &r1);
  std::vector<std::string> home = _components(Makedir, &r2);
  std::string tmd;
  if (r1 != r2) {
    tmd = Makedir ? Makedir : "";
  } else {
    size_t i = 0;
    while (i < cur.size() && i < home.size() && cur[i] == home[i]) i++;
    for (size_t k = i; k < cur.size(); k++) tmd = Build_path(tmd.c_str(), "..");
    for (size_t k = i; k < home.size(); k++) tmd = Build_path(tmd.c_str(), home[k].c_str());
  }
  _def_copy("TMD", tmd.c_str(), MF_QUIET_REDEF | MF_NO_EXPAND);
}

// Changes into dir (the current directory when empty) for target name;
// returns 1 when the change was made and pushed.
int Push_dir(char *dir, const char *name, int ignore) {
  if (dir == NULL || *dir == '\0') dir = Pwd ? Pwd : (char *)".";

  size_t n = strlen(dir);
  char *d;
  if (n >= 2 && dir[0] == '\'' && dir[n - 1] == '\'')
    d = QvSubStr(dir + 1, dir + n - 1);
  else if (strchr(dir, '$'))
    d = Expand(dir);
  else
    d = QvStrDup(dir);

  if (Set_dir(d) != 0) {
    if (!ignore) Fatal("Unable to change to directory '%s', target is [%s]", d, name);
    free(d);
    return 0;
  }
  if (Verbose & VB_DIR_CHANGE) printf("%s:  Changed to directory [%s]\n", Pname, d);

  STRINGPTR sp;
  TALLOC(sp, 1, STRING);
  sp->st_string = QvStrDup(Pwd ? Pwd : "");
  sp->st_next = dir_stack;
  dir_stack = sp;

  char *cwd = Get_current_dir();
  _def_copy("PWD", cwd ? cwd : d, MF_QUIET_REDEF | MF_NO_EXPAND);
  free(d);
  _set_tmd();
  return 1;
}

// Returns to the directory of the most recent push.
void Pop_dir(int ignore) {
  if (dir_stack == NULL) {
    if (!ignore) Error("Directory stack empty for return from .SETDIR");
    return;
  }
  char *dir = dir_stack->st_string;
  if (Set_dir(dir) != 0) Fatal("Could not change to directory '%s'", dir);
  _def_copy("PWD", dir, MF_QUIET_REDEF | MF_NO_EXPAND);
  if (Verbose & VB_DIR_CHANGE) printf("%s:  Changed back to directory [%s]\n", Pname, dir);

  STRINGPTR sp = dir_stack;
  dir_stack = sp->st_next;
  free(sp->st_string);
  free(sp);
  _set_tmd();
}

// Returns a new relative path that leads from directory pfx to directory pat.
static char *_prefix(const char *pfx, const char *pat) {
  std::vector<std::string> a = _components(pfx, NULL);
  std::vector<std::string> b = _components(pat, NULL);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  std::string res;
  for (size_t k = i; k < a.size(); k++) {
    res += "..";
    res += DirSepStr ? DirSepStr : "/";
  }
  for (size_t k = i; k < b.size(); k++) res = Build_path(res.c_str(), b[k].c_str());
  return QvStrDup(res.c_str());
}

// ---------------------------------------------------------------- recipe execution

static int _exec_started = 0;   // USESHELL and COMMAND have been looked at
static int _have_command = 0;   // COMMAND was defined at the first recipe

// Points _recipes[ind] at the recipe of the cell named target, if any.
static void _set_recipe(const char *target, int ind) {
  HASHPTR hp = Get_name(target, Defs, FALSE);
  CELLPTR cp = hp ? hp->var.val.ht.ht_owner : NULL;
  _recipes[ind] = cp ? cp->ce_recipe : NULL;
}

// Whether s holds nothing but blanks and tabs.
static int _blank(const char *s) { return s[strspn(s, " \t")] == '\0'; }

// Removes the leading characters of s that belong to set.
static void _strip_lead(char *s, const char *set) {
  size_t n = strspn(s, set);
  if (n) memmove(s, s + n, strlen(s + n) + 1);
}

// Echoes cmnd when asked, then joins its backslash-newline continuations.
void Print_cmnd(char *cmnd, int echo, int map) {
  (void)map;
  if (echo) {
    printf("%s\n", cmnd);
    fflush(stdout);
  }
  if (Escape_char == NULL || *Escape_char == '\0') return;
  char set[3] = {*Escape_char, '\\', '\0'};
  char *p = cmnd;
  while (*(p += strcspn(p, set)) != '\0') {
    if (p[0] == '\\' && p[1] == '\n')
      memmove(p, p + 2, strlen(p + 2) + 1);
    else
      p++;
  }
}

// Echoes a group line and writes it to the group file (not under -n).
void Append_line(char *cmnd, int newline, FILE *tmpfile, const char *name, int printit, int map) {
  Print_cmnd(cmnd, printit, map);
  if (Trace || tmpfile == NULL) return;
  fputs(cmnd, tmpfile);
  if (newline) fputc('\n', tmpfile);
  fflush(tmpfile);
  if (ferror(tmpfile)) Fatal("Write error on temporary file, while processing '%s'", name);
}

// Appends the expanded lines of rp to the group file.
static void _append_file(STRINGPTR rp, FILE *tmpfile, const char *name, int printit) {
  for (; rp != NULL; rp = rp->st_next) {
    char *e = Expand(rp->st_string);
    Append_line(e, TRUE, tmpfile, name, printit, FALSE);
    free(e);
  }
}

// Attributes produced by the leading prefixes of a line's expansion.  The
// text goes to *same when expanding the line again can only give it once
// more (no function call, no reference to USESHELL), else NULL.
static t_attr _expanded_prefixes(const char *line, char **same) {
  t_attr sv_attr = Glob_attr;
  int sv_supp = Suppress_temp_file;
  Glob_attr |= AT_SILENT;
  Suppress_temp_file = TRUE;
  unsigned long sensitive = Expand_sensitive();
  char *t = Expand(line);
  Glob_attr = sv_attr;
  Suppress_temp_file = sv_supp;
  t_attr a = Rcp_attribute(t);
  if (Expand_sensitive() == sensitive) {
    *same = t;
  } else {
    *same = NULL;
    free(t);
  }
  return a;
}

// Rewrites cmnd through the COMMAND macro; returns the new text.
static char *_rewrite_command(char *cmnd) {
  size_t n = strcspn(cmnd, " \t\n");
  char *args = cmnd + n;
  args += strspn(args, " \t\n");
  _def_copy("CMNDARGS", args, MF_QUIET_REDEF | MF_NO_EXPAND);
  std::string cname(cmnd, n);
  _def_copy("CMNDNAME", cname.c_str(), MF_QUIET_REDEF | MF_NO_EXPAND);
  char *res = Expand("$(COMMAND)");
  free(cmnd);
  return res;
}

// Looks at USESHELL and COMMAND once, before the first recipe runs.
static void _exec_init() {
  if (_exec_started) return;
  _exec_started = 1;
  Def_macro("USESHELL", NULL, MF_QUIET_REDEF | MF_NO_EXPAND);
  _have_command = Get_name("COMMAND", Macs, FALSE) != NULL;
}

// Expands one recipe line of cp and runs it, or appends it to the group file;
// returns the result of the command.  *may_run is set when a line runs under -n.
static int _exec_line(CELLPTR cp, STRINGPTR rp, t_attr attr, int group, FILE *tmpfile, int trace, int *may_run) {
  int rval = 0;
  const char *line = rp->st_string ? rp->st_string : "";
  t_attr a_attr = 0;
  int strip = 0;
  char *expanded = NULL;
  Current_target = cp;

  if (!group && line[0] == '$') {
    a_attr = _expanded_prefixes(line, &expanded);
    strip = 1;
  }
  t_attr l_attr = attr | a_attr | rp->st_attr;
  int shell = (l_attr & AT_USESHELL) != 0;
  _def_copy("USESHELL", (group || shell) ? "yes" : "no", MF_QUIET_REDEF | MF_NO_EXPAND);

  char *cmnd = expanded != NULL ? expanded : Expand(line);
  if (strip) _strip_lead(cmnd, " \t\n+-@%");

  // Blank lines (such as the root cells' empty recipe) are never rewritten.
  if (_have_command && !group && !_blank(cmnd)) {
    cmnd = _rewrite_command(cmnd);
    l_attr |= Rcp_attribute(cmnd);
    shell = (l_attr & AT_USESHELL) != 0;
    _strip_lead(cmnd, " \t\n+-@%");
  }

  int do_it = !Trace;
  if (Compdb) Compdb_command(cmnd);
  if (Trace && !Compdb && ((l_attr & AT_EXECUTE) || (!group && strstr(line, "$(MAKE)")))) {
    Wait_for_completion = TRUE;
    do_it = TRUE;
    *may_run = TRUE;
    Stat_cache_clear();
  }

  if (group) {
    Append_line(cmnd, TRUE, tmpfile, cp->ce_name->ht_name, trace, FALSE);
  } else {
    // A command that an earlier failure under -k skips is not shown either.
    int skipped = do_it && (cp->ce_attr & AT_CMD_FAILED);
    if (!_blank(cmnd))
      Print_cmnd(cmnd, !Compdb && !skipped && !(do_it && (l_attr & AT_SILENT)), FALSE);
    else
      do_it = FALSE;
    rval = Do_cmnd(cmnd, FALSE, do_it, cp, (l_attr & AT_IGNORE) != 0, shell, rp->st_next == NULL);
  }
  free(cmnd);
  return rval;
}

// Ends the group file of cp with the epilog and runs it as one script;
// returns the result of the command.
static int _run_group(CELLPTR cp, t_attr attr, FILE *tmpfile, char *groupfile, int trace) {
  if (cp->ce_attr & AT_CMD_FAILED) {
    // a failure under -k while the script was written
    Update_time_stamp(cp);
    return 0;
  }
  if (attr & AT_EPILOG) _append_file(_recipes[RP_GROUP_EPILOG], tmpfile, cp->ce_name->ht_name, trace);
  if (trace) {
    fputs("]\n", stdout);
    fflush(stdout);
  }
  int do_it = !Trace;
  if (do_it) Close_temp(cp, tmpfile);
  char none[1] = "";
  return Do_cmnd(groupfile ? groupfile : none, TRUE, do_it, cp, (attr & AT_IGNORE) != 0, TRUE, TRUE);
}

// Runs the recipe of cp line by line, or as one group script; returns the
// result of the last command.
// With .MKDIRS set, creates the folders of the files of cp's group before
// its recipe runs, relative to the directory the recipe runs in.  A folder
// that cannot be made fails the recipe as a failed command does; returns 0
// then.
static int _make_target_dirs(CELLPTR cp, t_attr attr) {
  HASHPTR hp = Get_name(".MKDIRS", Macs, FALSE);
  if (hp == NULL || hp->ht_value == NULL || _blank(hp->ht_value) || (cp->ce_attr & AT_PHONY)) return 1;
  if (strchr(hp->ht_value, '$') != NULL) {
    char *v = Expand(hp->ht_value);
    int off = _blank(v);
    free(v);
    if (off) return 1;
  }
  for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next) {
    CELLPTR c = lp->cl_prq;
    const char *file = (c->ce_attr & AT_LIB_MEMBER) && c->ce_lib != NULL ? c->ce_lib : c->ce_fname;
    if (file == NULL) continue;
    // the folder above the last component (a target out/ is the folder out itself)
    std::string dir = file;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) continue;
    dir.resize(slash);
    int err = Make_dirs(dir.c_str());
    if (err == 0) continue;
    Report("Error -- ", "Cannot create folder '%s' for '%s': %s", dir.c_str(), c->ce_fname, Reason_text(err).c_str());
    Handle_result(1 << 8, (attr & AT_IGNORE) != 0, FALSE, cp);
    return (attr & AT_IGNORE) != 0;
  }
  return 1;
}

int Exec_commands(CELLPTR cp) {
  int rval = 0;
  t_attr attr = Glob_attr | cp->ce_attr;
  int trace = !Compdb && (Trace || !(attr & AT_SILENT));
  int group = (cp->ce_flag & CF_GROUP_RECIPE) != 0;
  FILE *tmpfile = NULL;
  char *groupfile = NULL;

  STRINGPTR saved = _recipes[RP_RECIPE];
  _recipes[RP_RECIPE] = cp->ce_recipe;
  // The commands may create or remove files: remembered times are forgotten
  // whenever one may run (under -n only the lines that run all the same).
  int may_run = !Trace;
  if (may_run) Stat_cache_clear();
  if (!Trace && !_make_target_dirs(cp, attr)) {
    _recipes[RP_RECIPE] = saved;
    if (cp->ce_attr & AT_CMD_FAILED) cp->ce_flag |= CF_FAILED;
    cp->ce_attr &= ~AT_CMD_FAILED;
    return 1;
  }

  if (group) {
    Current_target = cp;
    if (!Trace) tmpfile = Start_temp(Grp_suff ? Grp_suff : "", cp, &groupfile);
    if (trace) {
      fputs("[\n", stdout);
      fflush(stdout);
    }
    if (attr & AT_PROLOG) _append_file(_recipes[RP_GROUP_PROLOG], tmpfile, cp->ce_name->ht_name, trace);
  }

  _exec_init();
  for (STRINGPTR rp = cp->ce_recipe; rp != NULL; rp = rp->st_next)
    rval = _exec_line(cp, rp, attr, group, tmpfile, trace, &may_run);
  if (group) rval = _run_group(cp, attr, tmpfile, groupfile, trace);

  if (may_run) Stat_cache_clear();
  Wait_for_completion = FALSE;
  _recipes[RP_RECIPE] = saved;
  if (cp->ce_attr & AT_CMD_FAILED) cp->ce_flag |= CF_FAILED;
  cp->ce_attr &= ~AT_CMD_FAILED;
  return rval;
}

// ---------------------------------------------------------------- --shuffle

// The cells whose prerequisite list was put in the order of making that
// --shuffle draws; each link keeps its written place in cl_order, which the
// automatic macros are built in.
static std::unordered_set<CELLPTR> _shuffled;

// The next number of the generator whose state is s (splitmix64: the same
// numbers on every system, so that a seed gives the same orders everywhere).
static uint64_t _next_random(uint64_t &s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Under --shuffle, puts cp's prerequisites in the order they are made: drawn
// from the seed and the target's name, so that the order does not hang on
// which target was reached first, or reversed.  A .SEQUENTIAL target and the
// rules of a :: target keep their written order.
static void _shuffle_prerequisites(CELLPTR cp) {
  if (cp->ce_prq == NULL || cp->ce_prq->cl_next == NULL) return;
  if ((cp->ce_attr & AT_SEQUENTIAL) || (cp->ce_flag & CF_MULTI_PARENT)) return;
  if (!_shuffled.insert(cp).second) return;
  std::vector<LINKPTR> links;
  bool placed = false;
  for (LINKPTR dp = cp->ce_prq; dp != NULL; dp = dp->cl_next) {
    links.push_back(dp);
    placed = placed || dp->cl_order != 0;
  }
  // A copy of a list already drawn is first put back in the written order.
  if (placed)
    std::stable_sort(links.begin(), links.end(), [](LINKPTR a, LINKPTR b) { return a->cl_order < b->cl_order; });
  else
    for (size_t i = 0; i < links.size(); i++) links[i]->cl_order = (int)i + 1;
  if (Shuffle == 2) {
    std::reverse(links.begin(), links.end());
  } else {
    uint32 key;
    Hash(cp->ce_name->ht_name, &key);
    uint64_t s = ((uint64_t)Shuffle_seed << 32) ^ key;
    for (size_t i = links.size() - 1; i > 0; i--) std::swap(links[i], links[_next_random(s) % (i + 1)]);
  }
  cp->ce_prq = links[0];
  for (size_t i = 1; i < links.size(); i++) links[i - 1]->cl_next = links[i];
  links.back()->cl_next = NULL;
}

// The prerequisite links of cp in their written order.
static std::vector<LINKPTR> _written_order(CELLPTR cp) {
  std::vector<LINKPTR> links;
  for (LINKPTR dp = cp->ce_prq; dp != NULL; dp = dp->cl_next) links.push_back(dp);
  std::stable_sort(links.begin(), links.end(), [](LINKPTR a, LINKPTR b) { return a->cl_order < b->cl_order; });
  return links;
}

// ---------------------------------------------------------------- re-making

// Decides whether cp, met again through link parent, must be made again in
// the directory context setdirroot; returns 1 (the link's cell to be made) or 0.
static int _explode_graph(CELLPTR cp, LINKPTR parent, CELLPTR setdirroot) {
  static CELLPTR removecell = NULL;
  if (removecell == NULL && setdirroot != NULL) {
    HASHPTR hp = Get_name(".REMOVE", Defs, FALSE);
    if (hp != NULL) removecell = hp->var.val.ht.ht_owner;
  }
  if (removecell != NULL && setdirroot == removecell) return 0;

  if (cp->ce_setdir == setdirroot && !((cp->ce_attr & AT_LIB_MEMBER) && cp->ce_lib)) return 0;

  if (cp->ce_setdir && setdirroot && setdirroot->ce_dir) {
    const char *was = cp->ce_dir ? cp->ce_dir : cp->ce_setdir->ce_dir;
    if (was && strcmp(was, setdirroot->ce_dir) == 0) return 0;
  }

  if (Max_proc > 1) {
    CELLPTR tcp;
    TALLOC(tcp, 1, CELL);
    *tcp = *cp;
    tcp->ce_flag &= ~CF_MAKING;
    if (cp->ce_attr & AT_OWNS_FNAME) tcp->ce_fname = QvStrDup(cp->ce_fname);
    if (cp->ce_lib == cp->ce_fname) tcp->ce_lib = tcp->ce_fname;
    tcp->ce_files = NULL;
    tcp->ce_pushed = NULL;
    tcp->ce_prq = _dup_prq(cp->ce_prqorg ? cp->ce_prqorg : cp->ce_prq);
    if (cp->ce_set == cp) tcp->ce_set = tcp;
    tcp->ce_all.cl_prq = tcp;
    tcp->ce_all.cl_next = NULL;
    LINKPTR *tail = &tcp->ce_all.cl_next;
    for (LINKPTR lp = cp->ce_all.cl_next; lp != NULL; lp = lp->cl_next) {
      CELLPTR m;
      TALLOC(m, 1, CELL);
      *m = *lp->cl_prq;
      if (m->ce_attr & AT_OWNS_FNAME) m->ce_fname = QvStrDup(m->ce_fname);
      if (lp->cl_prq->ce_lib == lp->cl_prq->ce_fname) m->ce_lib = m->ce_fname;
      m->ce_files = NULL;
      m->ce_pushed = NULL;
      m->ce_flag &= CF_REMAKE_MASK;
      m->ce_set = tcp;
      m->ce_all.cl_prq = m;
      m->ce_all.cl_next = NULL;
      LINKPTR nl = New_link();
      nl->cl_prq = m;
      nl->cl_flag = lp->cl_flag;
      *tail = nl;
      tail = &nl->cl_next;
    }
    parent->cl_prq = tcp;
    cp = tcp;
  } else if (cp->ce_prqorg != NULL) {
    // Dynamic prerequisites are expanded again in the new directory.
    cp->ce_prq = _dup_prq(cp->ce_prqorg);
    _shuffled.erase(cp);
  }
  cp->ce_flag &= CF_REMAKE_MASK;
  return 1;
}

// ---------------------------------------------------------------- update driver

// Touches cp (option -t) and records its new time stamp.
static void _touch(CELLPTR cp) {
  char *name = cp->ce_fname;
  char *lib = cp->ce_lib;
  int phony = (cp->ce_attr & AT_PHONY) != 0;
  int show = !phony && !((Glob_attr & AT_SILENT) && Trace);
  if (show) {
    if (lib == NULL)
      printf("touch(%s)", name);
    else if (cp->ce_attr & AT_SYMBOL)
      printf("touch(%s((%s)))", lib, name);
    else
      printf("touch(%s(%s))", lib, name);
  }
  if (!Trace && !phony) {
    char *member = NULL;
    if (Do_touch(name, lib, (cp->ce_attr & AT_SYMBOL) ? &member : NULL) != 0)
      printf("  not touched - non-existant");
  }
  if (show) printf("\n");
  fflush(stdout);
  Update_time_stamp(cp);
}

// Runs a :! recipe once for each out-of-date prerequisite in ood.
static int _exec_each(CELLPTR cp, const char *ood) {
  int rval = 0;
  _drop_mac(Get_name("?", Macs, FALSE));
  if (ood != NULL) {
    char *copy = QvStrDup(ood);
    TKSTR tk;
    tk.tk_str = copy;
    tk.tk_cchar = *copy;
    tk.tk_quote = 1;
    Doing_bang = TRUE;
    char *tok;
    while (*(tok = Get_token(&tk, "", 0)) != '\0') {
      _def_copy("?", tok, MF_QUIET_REDEF | MF_NO_EXPAND);
      Wait_for_completion = TRUE;
      rval = Exec_commands(cp);
      Unlink_temp_files(cp);
    }
    Doing_bang = FALSE;
    free(copy);
  }
  Update_time_stamp(cp);
  _drop_mac(Get_name("?", Macs, FALSE));
  return rval;
}

// Whether AUGMAKE is switched on (a value starting with y).
static int _augmake() { return Augmake != NULL && (*Augmake == 'y' || *Augmake == 'Y'); }

// Whether a missing file named on a rule line without prerequisites or recipe
// counts as made (the macro .EMPTYRULES expands to a non-empty text), as the
// empty rules written for headers into compiler dependency files want.
// Looked at only where the run would otherwise stop.
static int _empty_rules_made() {
  HASHPTR hp = Get_name(".EMPTYRULES", Macs, FALSE);
  if (hp == NULL || hp->ht_value == NULL) return 0;
  char *v = Expand(hp->ht_value);
  int on = *v != '\0';
  free(v);
  return on;
}

// Reads the time stamps of cp's .UPDATEALL group, or a :: part's from its parent.
static void _stat_group(CELLPTR cp) {
  ftime_t itime = cp->ce_time;
  if (cp->ce_parent != NULL && (cp->ce_parent->ce_flag & CF_MULTI_PARENT)) {
    cp->ce_time = cp->ce_parent->ce_time;
    cp->ce_flag |= CF_TIME_KNOWN;
    if (!(cp->ce_attr & AT_PRECIOUS)) cp->ce_attr |= cp->ce_parent->ce_attr & (AT_PRECIOUS | AT_AUTO_PRECIOUS);
    return;
  }
  for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next) {
    CELLPTR c = lp->cl_prq;
    Stat_target(c, 1, FALSE);
    // A file that existed before this run is never removed as an intermediate.
    if (c->ce_time != 0) {
      if (!(c->ce_attr & AT_PRECIOUS)) c->ce_attr |= AT_PRECIOUS | AT_AUTO_PRECIOUS;
    }
    else if (c->ce_flag & CF_INFERRED)
      c->ce_time = itime;
    if (Verbose & VB_MAKE)
      printf("%s:  Time stamp of [%s] is %ld\n", Pname, c->ce_name->ht_name, Ftime_seconds(c->ce_time));
  }
}

// ---------------------------------------------------------------- waiting for jobs

// While jobs run, a target whose prerequisites are not all made waits
// (CF_WAITING) and each walk of the graph enters it again.  A walk of a
// waiting target can only do something new when a cell it found not made
// has changed since, so each cell found not made records the target whose
// walk found it so, and an ended job marks the targets that wait for its
// target, and those waiting for them in turn; the walk passes over the
// others at once.  A waiting target also keeps its first prerequisite that
// was not made, so that its next walk goes on from there instead of passing
// its made prerequisites again.
struct WAITREC {
  std::vector<CELLPTR> waiters;  // the targets whose walk found this cell not made
  LINKPTR from = NULL;           // the first prerequisite not made at the last walk; NULL: none kept
  LINKPTR before = NULL;         // the link before it, NULL when it is the first
  ftime_t ttime = 1;             // the newest time of the prerequisites before it
  CELLPTR setdirroot = NULL;     // the directory context of that walk
  unsigned epoch = 0;            // _wait_epoch at that walk
  bool changed = false;          // something it waits for has changed since that walk
};
static std::unordered_map<CELLPTR, WAITREC> _waits;
static unsigned _wait_epoch = 1;  // moves on when made cells are made undone

void Forget_waits() { _wait_epoch++; }

// Records that the walk of target found prerequisite tcp not made.
static void _wait_for(CELLPTR target, CELLPTR tcp) {
  if (tcp->ce_set != NULL) tcp = tcp->ce_set;  // Make makes the group's representative
  std::vector<CELLPTR> &w = _waits[tcp].waiters;
  if (w.empty() || w.back() != target) w.push_back(target);
}

void Release_waiting(CELLPTR cp) {
  std::vector<CELLPTR> todo;
  // The cells of the ended job: their waiters are taken, and a made cell's record goes.
  auto ended = [&todo](CELLPTR c) {
    auto it = _waits.find(c);
    if (it == _waits.end()) return;
    todo.insert(todo.end(), it->second.waiters.begin(), it->second.waiters.end());
    if (c->ce_flag & CF_DONE)
      _waits.erase(it);
    else
      it->second.waiters.clear();
  };
  if (cp->ce_set != NULL) ended(cp->ce_set);
  for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next) ended(lp->cl_prq);
  // A waiter may be in the middle of its first walk, before it has a record.
  while (!todo.empty()) {
    WAITREC &r = _waits[todo.back()];
    todo.pop_back();
    r.changed = true;
    todo.insert(todo.end(), r.waiters.begin(), r.waiters.end());
    r.waiters.clear();
  }
}

// The state of one call of Make, shared by its steps.
struct MAKEFRAME {
  CELLPTR cp;            // the target (the representative of its group)
  CELLPTR setdirroot;    // innermost target that changed directory, this one included
  CELLPTR nsetdirroot;   // the caller's setdir root
  const char *name;      // the target's name
  int rval = 0;          // the result of Make
  int push = 0;          // this call changed directory
  int made = CF_DONE;    // every prerequisite walked so far is done
  int mark_made = 0;     // the target was up to date
  int ignore = 0;        // errors of the target are ignored
  ftime_t otime = 1, ttime = 1;
  CELLPTR failed = NULL; // a prerequisite that failed under -k
  char *s_ood = NULL;    // the out-of-date prerequisites, a copy of $?
  std::vector<std::pair<CELLPTR, HASHPTR>> pushed_cond;
  PRQ_INDEX prq_index;
  LINKPTR resume = NULL, resume_before = NULL;  // where the walk of a waiting target goes on
  ftime_t resume_ttime = 1;
  LINKPTR unmade = NULL, unmade_before = NULL;  // the first prerequisite found not made
  ftime_t unmade_ttime = 1;
  int light = 0;         // a waiting target walked again: $@ only defined where it is read
  int at_defined = 0;    // in light mode: this call has defined automatic macros
};

// Whether the waiting target can be walked again in light mode: nothing of
// its own reads $@ before its prerequisites are made (no conditional macros,
// no directory to change to), and no trace shows the walk.
static int _light_walk(CELLPTR cp) {
  if (!(cp->ce_flag & CF_WAITING) || Verbose || (cp->ce_attr & AT_SETDIR)) return 0;
  for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next)
    if (lp->cl_prq->ce_cond != NULL) return 0;
  return 1;
}

// Whether the walk of the waiting target can be passed over: nothing it
// waits for has changed since its last walk, in the same directory context.
// Otherwise takes where that walk stopped, for this one to go on from.
// Under -v every walk is made, for the traces it prints.
static int _nothing_new(MAKEFRAME &f) {
  auto it = _waits.find(f.cp);
  if (it == _waits.end()) return 0;
  WAITREC &r = it->second;
  int kept = r.from != NULL && r.epoch == _wait_epoch && r.setdirroot == f.setdirroot;
  if (kept && !r.changed && !Verbose) return 1;
  if (kept && (r.before != NULL ? r.before->cl_next : f.cp->ce_prq) == r.from) {
    f.resume = r.from;
    f.resume_before = r.before;
    f.resume_ttime = r.ttime;
  }
  r.changed = false;
  r.from = NULL;
  return 0;
}

// Keeps, for a target left waiting, where its walk found the first
// prerequisite not made.
static void _remember_walk(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  int waiting = (cp->ce_flag & CF_WAITING) && !(cp->ce_flag & CF_SEEN) && f.rval == 0 && f.unmade != NULL;
  if (!waiting) {
    auto it = _waits.find(cp);
    if (it != _waits.end()) it->second.from = NULL;
    return;
  }
  WAITREC &r = _waits[cp];
  r.from = f.unmade;
  r.before = f.unmade_before;
  r.ttime = f.unmade_ttime;
  r.setdirroot = f.nsetdirroot;
  r.epoch = _wait_epoch;
}

// Notes that the walk found the prerequisite of link dp not made.
static void _found_unmade(MAKEFRAME &f, LINKPTR dp, LINKPTR prev, ftime_t ttime) {
  _wait_for(f.cp, dp->cl_prq);
  if (f.unmade != NULL) return;
  f.unmade = dp;
  f.unmade_before = prev;
  f.unmade_ttime = ttime;
}

// Enters the target: its directory, a recipe by inference, the directories of
// its group, its time stamp and the checks before its prerequisites are made;
// returns 0 when making must stop here.
static int _enter_target(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  f.nsetdirroot = f.setdirroot;
  f.ignore = ((cp->ce_attr | Glob_attr) & AT_IGNORE) != 0;
  if (!f.light) _def_at(cp);

  if ((cp->ce_attr & AT_SETDIR) && !(f.setdirroot != NULL && f.setdirroot->ce_dir == cp->ce_dir)) {
    f.push = Push_dir(cp->ce_dir, f.name, f.ignore);
    if (f.push) f.setdirroot = cp;
  }

  // Entered again after waiting for a job: inference and time stamps are done.
  if (cp->ce_flag & CF_WAITING) {
    for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next) lp->cl_prq->ce_setdir = f.nsetdirroot;
    return 1;
  }

  if (cp->ce_recipe == NULL) {
    if (Verbose & VB_MAKE) printf("%s:  Inferring prerequisite(s) and recipe for [%s]\n", Pname, f.name);
    char *odir = cp->ce_dir;
    Infer_recipe(cp, f.setdirroot);
    if (cp->ce_dir != odir) {
      if (f.push) Pop_dir(FALSE);
      f.push = Push_dir(cp->ce_dir, f.name, f.ignore);
      f.setdirroot = cp;
    }
  }

  for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next) {
    CELLPTR c = lp->cl_prq;
    if (f.push) {
      // The text it replaces may be shared by sibling cells; it is kept.
      if (c->ce_dir != NULL && !(c->ce_attr & AT_POOLED_DIR)) _replaced_dirs.push_back(c->ce_dir);
      c->ce_dir = _pool_lookup(Pwd);
      c->ce_attr |= AT_POOLED_DIR | AT_SETDIR;
    }
    c->ce_setdir = f.nsetdirroot;
  }

  if (!(cp->ce_flag & CF_TIME_KNOWN) && !(cp->ce_attr & AT_PHONY)) _stat_group(cp);

  if (!(cp->ce_flag & CF_IS_TARGET) && cp->ce_time == 0) {
    if (Makemkf) {
      f.rval = -1;
      return 0;
    } else if (cp->ce_prq != NULL || ((cp->ce_flag & CF_RULE_TARGET) && (_augmake() || _empty_rules_made()))) {
      cp->ce_flag |= CF_RULES_BOUND;
    } else {
      Fatal("'%s' not found, and can't be made", f.name);
      f.rval = -1;
      return 0;
    }
  }

  // One shared text: ce_per is only read, and a copy per cell adds up.
  static char at_stem[] = "$(@:db)";
  if (cp->ce_per == NULL) cp->ce_per = at_stem;

  if (cp->ce_prqorg == NULL) {
    for (LINKPTR dp = cp->ce_prq; dp != NULL; dp = dp->cl_next)
      if (dp->cl_prq && strchr(dp->cl_prq->ce_name->ht_name, '$')) {
        cp->ce_prqorg = _dup_prq(cp->ce_prq);
        break;
      }
  }
  if (Shuffle) _shuffle_prerequisites(cp);
  return 1;
}

// Pushes the conditional macros of every cell of the target's group.
static void _push_group_cond(MAKEFRAME &f) {
  for (LINKPTR lp = &f.cp->ce_all; lp != NULL; lp = lp->cl_next) {
    CELLPTR c = lp->cl_prq;
    if (c->ce_cond == NULL) continue;
    f.pushed_cond.emplace_back(c, c->ce_pushed);
    _push_cond(c);
  }
}

// Makes the prerequisites in list order, expanding dynamic ones on the way;
// returns 0 when making must stop here.
static int _make_prerequisites(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  LINKPTR prev = f.resume_before, next;
  if (f.resume != NULL) f.ttime = f.resume_ttime;
  for (LINKPTR dp = f.resume != NULL ? f.resume : cp->ce_prq; dp != NULL; dp = next) {
    next = dp->cl_next;
    CELLPTR tcp = dp->cl_prq;
    if (!f.light) {
      if (!_at_has_value()) _def_at(cp);
    } else if (tcp != NULL && strchr(tcp->ce_name->ht_name, '$') && (!f.at_defined || !_at_has_value())) {
      _def_at(cp);
      f.at_defined = 1;
    }
    // The recipes of the :: rules of one target run one after another.
    int seq = ((cp->ce_attr | Glob_attr) & AT_SEQUENTIAL) != 0 || (cp->ce_flag & CF_MULTI_PARENT) != 0;

    // Dynamic prerequisites are expanded first, so that the cells they name
    // are checked for having been made already like any other.
    int count = 0;
    while (tcp != NULL && strchr(tcp->ce_name->ht_name, '$')) {
      if (count > DynamicNestLevel) {
        Fatal("Dynamic Macro nesting level exceeded [%s]", f.name);
        f.rval = -1;
        return 0;
      }
      count++;
      char *ename = Expand(tcp->ce_name->ht_name);
      if (strcmp(ename, f.name) == 0) {
        Fatal("Detected circular dynamic dependency; generated '%s'", ename);
        free(ename);
        f.rval = -1;
        return 0;
      }
      dp = _expand_dynamic_prq(cp->ce_prq, dp, ename, &f.prq_index);
      free(ename);
      tcp = dp->cl_prq;
      if (tcp != NULL) next = dp->cl_next;
    }

    if (tcp == NULL) {
      if (prev == NULL)
        cp->ce_prq = dp->cl_next;
      else
        prev->cl_next = dp->cl_next;
      Free_link(dp);
      continue;
    }

    ftime_t ttime = f.ttime;
    if (tcp->ce_flag & CF_SEEN) {
      if (_explode_graph(tcp, dp, f.setdirroot)) {
        _reindex(&f.prq_index, tcp, dp->cl_prq);
        tcp = dp->cl_prq;
      } else if (tcp->ce_flag & CF_DONE) {
        if (tcp->ce_time > f.ttime && !(dp->cl_flag & LF_ORDER_ONLY)) f.ttime = tcp->ce_time;
        prev = dp;
        continue;
      } else {
        _found_unmade(f, dp, prev, ttime);
        return 0;
      }
    }

    if (seq && !f.made) return 0;

    if (cp->ce_attr & AT_LIBRARY) {
      tcp->ce_attr |= AT_LIB_MEMBER;
      tcp->ce_lib = cp->ce_fname;
    }
    if ((tcp->ce_flag & CF_INFERRED) && !(tcp->ce_flag & CF_TIME_KNOWN) && f.ttime <= cp->ce_time)
      tcp->ce_time = cp->ce_time;
    if (!(dp->cl_flag & LF_ORDER_ONLY)) tcp->ce_flag |= cp->ce_flag & (CF_INFERRED | CF_REMOVABLE);
    if ((cp->ce_flag & CF_MULTI_PARENT) && (cp->ce_attr & AT_TOP_GOAL)) tcp->ce_attr |= AT_TOP_GOAL;

    tcp->ce_parent = cp;
    f.rval |= Make(tcp, f.setdirroot);
    if (cp->ce_attr & AT_LIBRARY) tcp->ce_attr &= ~AT_LIB_MEMBER;

    if (f.rval == -1 || (seq && f.rval == 1)) return 0;

    if (tcp->ce_time > f.ttime && !(dp->cl_flag & LF_ORDER_ONLY)) f.ttime = tcp->ce_time;
    f.made &= tcp->ce_flag & CF_DONE;
    if (!(tcp->ce_flag & CF_DONE)) _found_unmade(f, dp, prev, ttime);
    prev = dp;
  }
  return 1;
}

// Whether every prerequisite may be made: those before the first one found
// not made were made when the walk passed them, so only the rest is looked at
// (the collection below checks them all).
static int _all_made(MAKEFRAME &f) {
  if (f.made) return 1;
  for (LINKPTR dp = f.unmade; dp != NULL; dp = dp->cl_next)
    if (dp->cl_prq != NULL && !(dp->cl_prq->ce_flag & CF_DONE)) return 0;
  return 1;
}

// Collects the names of the prerequisites, all done, into the lists of the
// automatic macros and takes the newest time among them; returns 0 when a
// prerequisite is not done yet.
static int _collect_prerequisites(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  _names_all.len = _names_imm.len = _names_ood.len = _names_inf.len = 0;
  std::vector<LINKPTR> written;
  if (Shuffle && _shuffled.count(cp)) written = _written_order(cp);
  size_t at = 0;
  for (LINKPTR dp = written.empty() ? cp->ce_prq : written[0]; dp != NULL;
       dp = written.empty() ? dp->cl_next : ++at < written.size() ? written[at] : NULL) {
    CELLPTR tcp = dp->cl_prq;
    char *fname = tcp->ce_fname;
    if (!(tcp->ce_flag & CF_DONE)) return 0;
    if ((tcp->ce_flag & CF_FAILED) && f.failed == NULL) f.failed = tcp;
    if (dp->cl_flag & LF_ORDER_ONLY) continue;  // made first, and nothing more
    if ((cp->ce_attr & AT_LIBRARY) && tcp->ce_time < cp->ce_time) {
      // The archive records whole seconds (the member file's own, truncated):
      // the file is newer than its record only in a later second.
      ftime_t mtime = Do_stat(fname, tcp->ce_lib, NULL, FALSE);
      if (Ftime_seconds(tcp->ce_time) > Ftime_seconds(mtime)) tcp->ce_time = cp->ce_time + FTIME_STEP;
    }
    if (tcp->ce_time > f.otime) f.otime = tcp->ce_time;
    list_add(_names_all, fname);
    if (dp->cl_flag & LF_RECIPE_PRQ) list_add(_names_imm, fname);
    if (tcp->ce_time > cp->ce_time || (Force && (tcp->ce_flag & CF_IS_TARGET))) {
      list_add(_names_ood, fname);
      if (dp->cl_flag & LF_RECIPE_PRQ) list_add(_names_inf, fname);
    }
  }
  return 1;
}

// The -vm trace of a target whose prerequisites are all made.
static void _trace_making(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  if ((Verbose & VB_MAKE) && !(cp->ce_flag & CF_MULTI_PARENT)) {
    printf("%s:  >>>> Making ", Pname);
    if (cp->ce_count != 0)
      printf("[%s::{%d}]\n", f.name, cp->ce_count);
    else
      printf("[%s]\n", f.name);
  }
}

// Defines the automatic macros of the target from the collected lists.
static void _define_auto_macros(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  // $? is read again when the recipe runs, so it keeps a copy of its own.
  f.s_ood = QvStrDup(list_string(_names_ood));
  f.at_defined = 1;
  _def_at(cp);
  _def_copy(">", cp->ce_lib, MF_QUIET_REDEF | MF_NO_EXPAND);
  _def_copy("?", f.s_ood, MF_QUIET_REDEF | MF_NO_EXPAND);
  _def_copy("<", list_string(_names_imm), MF_QUIET_REDEF | MF_NO_EXPAND);
  _def_copy("&", list_string(_names_all), MF_QUIET_REDEF | MF_NO_EXPAND);
  _def_copy("^", list_string(_names_inf), MF_QUIET_REDEF | MF_NO_EXPAND);
  _def_copy("*", cp->ce_per, MF_QUIET_REDEF);

  _recipes[RP_RECIPE] = cp->ce_recipe;
}

// Whether the target is out of date: its recipe changed since the state file
// was written, its recipe did not complete in an earlier run, a prerequisite
// is newer, or -u asks for it.
static int _out_of_date(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  int state_changed = Check_state(cp, _recipes, 3);
  int unfinished = !state_changed && Journal_pending(cp);
  int ood = state_changed || unfinished;
  if (!ood) ood = f.otime > cp->ce_time;
  if (!ood) ood = (cp->ce_flag & CF_IS_TARGET) && Force;
  if (!ood) ood = Compdb && cp->ce_recipe != NULL;  // every recipe is looked at
  // Under -q the root cells only gather their goals: they are out of date
  // through a goal, which has already answered -1.
  if (ood && Check && (cp == Root || cp == Targets)) ood = 0;
  if (ood && Explain) Explain_target(cp, state_changed, unfinished, f.otime);
  if (ood && cp->ce_recipe != NULL) Progress_known(cp);
  if (ood && Tracing()) Trace_reason(cp, Explain_reason(cp, state_changed, unfinished, f.otime));
  if (!ood) Commit_state(cp);  // an out-of-date target's key waits until it is made
  return ood;
}

// Whether a command of the recipe rp may run: a recipe of empty lines (the
// root cells') runs nothing.
static int _has_commands(STRINGPTR rp) {
  for (; rp != NULL; rp = rp->st_next)
    if (rp->st_string != NULL && rp->st_string[0] != '\0') return 1;
  return 0;
}

// Whether cp's recipe runs as a job, beside others: MAXPROCESS is above 1
// and nothing asks for commands to be waited for (-n, .SEQUENTIAL for the
// whole makefile, the making of makefiles, .ERROR, .REMOVE, :!).
static int _as_job(CELLPTR cp) {
  return Max_proc > 1 && !Trace && !Wait_for_completion && !Makemkf && !in_quit() && Hold_jobs == 0 &&
         !(Glob_attr & AT_SEQUENTIAL) && _has_commands(cp->ce_recipe);
}

// The number of edits (a character added, dropped or changed, two neighbours
// swapped) that turn a into b, or k + 1 when it takes more than k.  Equal
// leading characters are passed over; the rest tries each edit, so a call
// costs a few passes over the names for the k of 2 it is asked for.
static int _edits(const char *a, size_t na, const char *b, size_t nb, int k) {
  while (na > 0 && nb > 0 && *a == *b) a++, b++, na--, nb--;
  if (na == 0 || nb == 0) return na + nb <= (size_t)k ? (int)(na + nb) : k + 1;
  if (k == 0) return 1;
  int best = _edits(a + 1, na - 1, b + 1, nb - 1, k - 1);
  best = std::min(best, _edits(a + 1, na - 1, b, nb, k - 1));
  best = std::min(best, _edits(a, na, b + 1, nb - 1, k - 1));
  if (na >= 2 && nb >= 2 && a[0] == b[1] && a[1] == b[0])
    best = std::min(best, _edits(a + 2, na - 2, b + 2, nb - 2, k - 1));
  return best + 1;
}

// The target of the makefile that name is most likely a misspelling of: one
// or two edits away (one for names of fewer than four characters), the
// fewest, then the first in byte order; "" for none.  One pass over the
// names, each compared only when the lengths allow it: run once, before the
// run stops.
static std::string _similar_target(CELLPTR cp) {
  const char *name = cp->ce_name->ht_name;
  size_t n = strlen(name);
  int most = (int)std::min<size_t>(2, n / 2);
  std::string best;
  int best_edits = most + 1;
  for (int i = 0; i < HASH_TABLE_SIZE; i++)
    for (HASHPTR hp = Defs[i]; hp != NULL; hp = hp->ht_next) {
      CELLPTR c = hp->var.val.ht.ht_owner;
      if (c == NULL || c == cp || !(c->ce_flag & CF_RULE_TARGET) ||
          (c->ce_flag & (CF_SPECIAL_TARGET | CF_PERCENT_RULE)))
        continue;
      size_t m = strlen(hp->ht_name);
      if (m > n + best_edits || n > m + best_edits) continue;  // the lengths alone take too many
      int k = std::min(most, best_edits);
      int d = _edits(name, n, hp->ht_name, m, k);
      if (d > k) continue;
      if (d < best_edits || strcmp(hp->ht_name, best.c_str()) < 0) {
        best = hp->ht_name;
        best_edits = d;
      }
    }
  return best;
}

// Whether the recipe line writes its target with "-o $@".
static bool _writes_target(const char *line) {
  for (const char *p = line; (p = strstr(p, "-o")) != NULL; p += 2) {
    if (p > line && p[-1] != ' ' && p[-1] != '\t') continue;
    const char *q = p + 2;
    while (*q == ' ' || *q == '\t') q++;
    if (q[0] == '$' && q[1] == '@') return true;
  }
  return false;
}

// The words of a list of names.
static int _word_count(const char *s) {
  int n = 0;
  for (const char *p = s; *p;) {
    while (*p == ' ') p++;
    if (*p) n++;
    while (*p && *p != ' ') p++;
  }
  return n;
}

// Warns when a recipe line writes the target (-o $@) from $^ while $^ names
// only some of the recipe's prerequisites: $^ is those out of date, and the
// file would be made from them alone.  GNU make's $^, every prerequisite, is
// $& here.
static void _check_out_of_date_list(MAKEFRAME &f) {
  for (STRINGPTR rp = f.cp->ce_recipe; rp != NULL; rp = rp->st_next) {
    const char *line = rp->st_string;
    if (line == NULL || strstr(line, "$^") == NULL || !_writes_target(line)) continue;
    HASHPTR ood = Get_name("^", Macs, FALSE), all = Get_name("<", Macs, FALSE);
    const char *some = ood != NULL && ood->ht_value != NULL ? ood->ht_value : "";
    const char *every = all != NULL && all->ht_value != NULL ? all->ht_value : "";
    if (strcmp(some, every) == 0) return;
    Warning("'%s' is made from $^, its out-of-date prerequisites only (%d of %d); every prerequisite is $&",
            f.name, _word_count(some), _word_count(every));
    return;
  }
}

// Brings the out-of-date target up to date: touches it, runs its recipe or
// records its new time; returns 0 when making must stop here.
static int _update_target(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  if (Check) {
    f.rval = -1;
    return 0;
  }
  if (Verbose & VB_MAKE)
    printf("%s:  Updating [%s], (%ld > %ld)\n", Pname, f.name, Ftime_seconds(f.otime), Ftime_seconds(cp->ce_time));
  if (Touch) {
    _touch(cp);
  } else if (cp->ce_recipe != NULL) {
    _check_out_of_date_list(f);
    if (cp->ce_flag & CF_EACH_PRQ) {
      f.rval = _exec_each(cp, f.s_ood);
    } else if (_as_job(cp)) {
      _exec_init();
      // After the job the target's name is read where this call's caller reads it.
      Start_job(cp, f.push ? (f.nsetdirroot ? f.nsetdirroot->ce_dir : Makedir) : Pwd);
    } else {
      Trace_run_start(cp, Pwd);
      Progress_erase();  // the commands write to the screen themselves
      if (Progress_mode == PROGRESS_ALWAYS) Progress_start(cp);
      f.rval = Exec_commands(cp);
      Trace_run_end(cp, f.rval == -1 ? 1 : 0);
      Progress_end(cp);
    }
  } else if (!(cp->ce_flag & (CF_RULES_BOUND | CF_TIME_KNOWN)) &&
             !((cp->ce_attr & AT_TOP_GOAL) && (cp->ce_flag & CF_RULE_TARGET))) {
    std::string near = _similar_target(cp);
    if (!near.empty()) Hint("did you mean '%s'?", near.c_str());
    Fatal("Don't know how to make '%s'", f.name);
    f.rval = -1;
    return 0;
  } else {
    Update_time_stamp(cp);
  }
  return 1;
}

// The names of the targets reported not made under -k: each is named once,
// whichever of its :: rules, or of its copies for other directories, gave up.
static std::unordered_set<HASHPTR> _named_not_made;

// Under -k, gives up the target because its prerequisite failed: it is
// reported (the root cells excepted) and counts as failed itself.  A ::
// target given up because of one of its own rules is not reported: that
// rule has named it already.
static void _not_made(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  if (cp != Root && cp != Targets && f.failed->ce_name != cp->ce_name && _named_not_made.insert(cp->ce_name).second)
    Error("'%s' not made, because '%s' failed", f.name, f.failed->ce_name->ht_name);
  for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next) lp->cl_prq->ce_flag |= CF_DONE | CF_FAILED;
}

// Marks every cell of the group seen (and done when it was up to date) and
// rewrites file names made in a .SETDIR directory relative to the caller's.
static void _finish_target(MAKEFRAME &f) {
  for (LINKPTR lp = &f.cp->ce_all; lp != NULL; lp = lp->cl_next) {
    CELLPTR c = lp->cl_prq;
    if (!(c->ce_flag & CF_IS_TARGET) && Force) c->ce_time = Do_time();
    if (f.mark_made) {
      c->ce_flag |= CF_DONE;
      // No file was found and none made: an intermediate as old as its user.
      if ((c->ce_flag & CF_INFERRED) && !(c->ce_flag & CF_TIME_KNOWN) && !(c->ce_attr & AT_PHONY))
        c->ce_flag |= CF_ASSUMED;
      if (c->ce_flag & CF_MULTI_PARENT)
        for (LINKPTR dp = c->ce_prq; dp != NULL; dp = dp->cl_next)
          if (dp->cl_prq) c->ce_attr |= dp->cl_prq->ce_attr & AT_REMADE;
    }
    c->ce_flag |= CF_SEEN;
    c->ce_flag &= ~CF_WAITING;
    if (f.push && c->ce_fname != NULL && !If_root_path(c->ce_fname)) {
      const char *dir = f.nsetdirroot ? f.nsetdirroot->ce_dir : Makedir;
      char *pre = _prefix(dir, c->ce_dir);
      char *nf = QvStrDup(Build_path(pre, c->ce_fname));
      free(pre);
      char *old = c->ce_fname;
      if (c->ce_lib == old) c->ce_lib = nf;
      if (c->ce_attr & AT_OWNS_FNAME) free(old);
      c->ce_fname = nf;
      c->ce_attr |= AT_OWNS_FNAME;
    }
  }
}

// Targets found out of date whose recipe waits for missing intermediates to
// be made: their next walk goes on to the recipe without deciding again.
static std::unordered_set<CELLPTR> _decided;

// Makes, for the out-of-date target whose recipe is about to run, every
// prerequisite that is a missing intermediate taken as made: the recipe
// reads its file.  Not for .REMOVE, whose recipe removes such files.
// Returns 0 when the target must wait for them (its next walk goes on from
// here) or the make is abandoned; 1 when the recipe may run, the
// prerequisites collected again (a failure under -k in f.failed).
static int _make_assumed(MAKEFRAME &f) {
  CELLPTR cp = f.cp;
  if (Check || Touch || !_has_commands(cp->ce_recipe) || strcmp(f.name, ".REMOVE") == 0) return 1;
  int seq = ((cp->ce_attr | Glob_attr) & AT_SEQUENTIAL) != 0;
  int any = 0, waits = 0;
  for (LINKPTR dp = cp->ce_prq; dp != NULL; dp = dp->cl_next) {
    CELLPTR tcp = dp->cl_prq;
    if (tcp == NULL || !(tcp->ce_flag & CF_ASSUMED)) continue;
    if (seq && waits) break;
    any = 1;
    CELLPTR rep = tcp->ce_set != NULL ? tcp->ce_set : tcp;
    for (LINKPTR lp = &rep->ce_all; lp != NULL; lp = lp->cl_next) {
      lp->cl_prq->ce_flag &= ~(CF_ASSUMED | CF_DONE | CF_SEEN);
      lp->cl_prq->ce_time = 0;
    }
    if (cp->ce_attr & AT_LIBRARY) {
      tcp->ce_attr |= AT_LIB_MEMBER;
      tcp->ce_lib = cp->ce_fname;
    }
    tcp->ce_parent = cp;
    f.rval |= Make(tcp, f.setdirroot);
    if (cp->ce_attr & AT_LIBRARY) tcp->ce_attr &= ~AT_LIB_MEMBER;
    if (f.rval == -1) return 0;
    if (!(tcp->ce_flag & CF_DONE)) {
      _wait_for(cp, tcp);
      waits = 1;
    }
  }
  if (!any) return 1;
  // Making them may have started jobs, or made other prerequisites undone.
  free(f.s_ood);
  f.s_ood = NULL;
  if (waits || !_collect_prerequisites(f)) {
    _decided.insert(cp);
    return 0;
  }
  if (f.failed == NULL) _define_auto_macros(f);
  return 1;
}

// Decides whether the target, whose prerequisites are all made, is out of
// date, and brings it up to date when it is.
static void _decide(MAKEFRAME &f) {
  int decided = !_decided.empty() && _decided.erase(f.cp) != 0;
  if (!decided) _trace_making(f);
  _define_auto_macros(f);
  if (!decided && !_out_of_date(f)) {
    f.mark_made = 1;
    _finish_target(f);
  } else if (_make_assumed(f) && f.failed == NULL && _update_target(f)) {
    _finish_target(f);
  }
}

// Whether the target must be walked again at once: making a prerequisite
// removed the file of another as an intermediate, which the target needs
// too, and none of those not made is being made (a job, a walk in progress).
static int _walk_again(MAKEFRAME &f, unsigned epoch) {
  CELLPTR cp = f.cp;
  if (f.rval != 0 || (cp->ce_flag & CF_SEEN) || epoch == _wait_epoch) return 0;
  int removed = 0;
  for (LINKPTR dp = cp->ce_prq; dp != NULL; dp = dp->cl_next) {
    CELLPTR c = dp->cl_prq;
    if (c == NULL || (c->ce_flag & CF_DONE)) continue;
    if (c->ce_flag & (CF_SEEN | CF_WAITING | CF_MAKING)) return 0;
    removed = 1;
  }
  return removed;
}

// Starts the walk of the target's prerequisites afresh.
static void _restart_walk(MAKEFRAME &f) {
  f.made = CF_DONE;
  f.otime = f.ttime = 1;
  f.failed = NULL;
  f.resume = f.resume_before = f.unmade = f.unmade_before = NULL;
  free(f.s_ood);
  f.s_ood = NULL;
}

// A chain of prerequisites is as deep as it is long: when the stack runs
// short, Make goes on on a thread with a fresh stack while this one waits.
// What is left of the stack then still serves the guards of expansion.
static const size_t MAKE_STACK_LOW = (size_t)4 << 20;
static const size_t MAKE_STACK_SIZE = (size_t)32 << 20;

struct MAKECALL {
  CELLPTR cp, setdirroot;
  int rval;
};

static void _make_call(void *p) {
  MAKECALL *mc = (MAKECALL *)p;
  mc->rval = Make(mc->cp, mc->setdirroot);
}

// Makes cp and, first, its prerequisites; returns 0 when done or nothing more
// can be done now, -1 when making must be abandoned.
int Make(CELLPTR cp, CELLPTR setdirroot) {
  if (Stack_room(NULL) < MAKE_STACK_LOW) {
    MAKECALL mc{cp, setdirroot, 0};
    Call_on_new_stack(_make_call, &mc, MAKE_STACK_SIZE);
    return mc.rval;
  }
  Check_interrupt();
  if (cp->ce_set != NULL && cp->ce_set != cp) {
    if (Verbose & VB_MAKE)
      printf("%s:  Building .UPDATEALL representative [%s]\n", Pname, cp->ce_set->ce_name->ht_name);
    cp = cp->ce_set;
  }

  // A dynamic prerequisite may close a cycle that the graph check could not see.
  // The cells on the current path of recursion carry CF_MAKING.
  if (cp->ce_flag & CF_MAKING) {
    Fatal("Detected circular dependency in graph at [%s]", cp->ce_name->ht_name);
    return -1;
  }
  cp->ce_flag |= CF_MAKING;

  MAKEFRAME f;
  f.cp = cp;
  f.setdirroot = setdirroot;
  f.name = cp->ce_name->ht_name;
  if ((cp->ce_flag & CF_WAITING) && _nothing_new(f)) {
    cp->ce_flag &= ~CF_MAKING;
    return 0;
  }

  f.light = _light_walk(cp);
  int entered = _enter_target(f);
  if (entered) {
    if (!f.light) _def_at(cp);
    _push_group_cond(f);
    for (unsigned epoch = _wait_epoch;; epoch = _wait_epoch) {
      if (_make_prerequisites(f) && _all_made(f) && _collect_prerequisites(f)) {
        if (f.failed == NULL) _decide(f);
        if (f.failed != NULL) {
          if (!_decided.empty()) _decided.erase(cp);
          _not_made(f);
          _finish_target(f);
        }
      }
      if (!_walk_again(f, epoch)) break;
      _restart_walk(f);
    }
  }

  // The clean-up below is skipped when an error while .ERROR is made throws
  // through this call (quit.cpp): the run then only tears down and exits.
  // A prerequisite's job still runs: this target is entered again later.
  if (entered && f.rval == 0 && !(cp->ce_flag & CF_SEEN) && Jobs_running()) cp->ce_flag |= CF_WAITING;
  if (entered) _remember_walk(f);
  cp->ce_flag &= ~CF_MAKING;
  if (!f.light || f.at_defined) _drop_auto_macros();
  for (auto it = f.pushed_cond.rbegin(); it != f.pushed_cond.rend(); ++it) _pop_cond(it->first, it->second);
  while (f.push-- > 0) Pop_dir(FALSE);
  free(f.s_ood);
  return f.rval;
}

// Makes the goals: loads the state, fixes the group recipes and makes .ROOT;
// returns the exit status (1 when -q found a goal out of date or a command
// failed under -k).
int Make_targets() {
  Read_state();
  _set_recipe(".GROUPPROLOG", RP_GROUP_PROLOG);
  _set_recipe(".GROUPEPILOG", RP_GROUP_EPILOG);

  CELLPTR roots[] = {Root, Targets};
  for (CELLPTR c : roots) {
    if (c->ce_recipe != NULL) continue;
    STRINGPTR sp;
    TALLOC(sp, 1, STRING);
    sp->st_string = QvStrDup("");
    c->ce_recipe = sp;
  }

  for (LINKPTR lp = Targets->ce_prq; lp != NULL; lp = lp->cl_next) lp->cl_prq->ce_attr |= AT_TOP_GOAL;
  Stat_read_ahead();

  // Each pass starts what can start; while jobs run, one is waited for and
  // the graph walked again, entering only the waiting targets that an ended
  // job concerns.  Without jobs one pass normally finishes the run; a
  // second is allowed for anything left waiting, and no more.
  for (int pass = 0;; pass++) {
    int rval = Make(Root, NULL);
    if (rval == -1) {
      while (Wait_for_child(FALSE, -1)) {
      }
      Stat_read_ahead_end();
      return 1;
    }
    if (Root->ce_flag & CF_DONE) break;
    if (!Wait_for_child(FALSE, -1) && pass >= 1) break;
  }
  while (Wait_for_child(FALSE, -1)) {
  }
  Stat_read_ahead_end();

  for (LINKPTR lp = Targets->ce_prq; lp != NULL; lp = lp->cl_next)
    if (!(lp->cl_prq->ce_attr & AT_REMADE) && !(lp->cl_prq->ce_flag & CF_FAILED))
      printf("'%s' is up to date\n", lp->cl_prq->ce_name->ht_name);
  fflush(stdout);

  return Error_count > 0 ? 1 : 0;
}
