// Built-in macros bound to program variables, and reading the built-in rules.
#include "radad.h"

#include <string>

// Built-in macros bound to program variables.
t_attr Glob_attr = 0;
char *DirSepStr = NULL;
char *DirBrkStr = NULL;
char *Escape_char = NULL;
char *Shell = NULL;
char *Shell_flags = NULL;
char *GShell = NULL;
char *GShell_flags = NULL;
char *Shell_metas = NULL;
char *Grp_suff = NULL;
char *Augmake = NULL;
char *Keep_state = NULL;
char *Notabs = NULL;
char *UseDirCache = NULL;
char *DcacheRespCase = NULL;
char *Makedir = NULL;
char *Pwd = NULL;
char *Tmd = NULL;
int Buffer_size = 0;
int Prep = 0;
int Max_proclmt = 0;
int Max_proc = 0;
int DynamicNestLevel = 0;
int NameMax = 0;

static char *switchar = NULL;  // value of SWITCHAR
static char *version = NULL;   // value of MAKEVERSION

// Defines a macro from a value that Def_macro may change in place.
static HASHPTR _define(const char *name, const char *val, int flags) {
  std::string v(val ? val : "");
  return Def_macro(name, &v[0], flags);
}

// Defines a macro bound to a string variable, which aliases the value.
static void _set_string_var(const char *name, const char *val, int flag, char **var) {
  HASHPTR hp = _define(name, val, flag | MF_NO_EXPAND);
  hp->ht_flag |= MF_BOUND_STR | MF_INITIAL | MF_QUIET_REDEF;
  hp->var.val.mv_svar = var;
  *var = hp->ht_value;
  Bound_strings_set++;
}

// Defines a macro bound to an int variable, which gets the decimal value.
static void _set_int_var(const char *name, const char *val, int flag, int *var) {
  HASHPTR hp = _define(name, val, flag | MF_NO_EXPAND);
  hp->ht_flag |= MF_BOUND_INT | MF_INITIAL | MF_QUIET_REDEF;
  hp->var.val.mv_ivar = var;
  *var = atoi(val);
}

// Defines a macro bound to bits of Glob_attr.
static void _set_bit_var(const char *name, const char *val, int mask) {
  HASHPTR hp = _define(name, val, MF_NO_EXPAND);
  hp->ht_flag |= MF_BOUND_MASK | MF_INITIAL | MF_QUIET_REDEF;
  hp->var.mv_mask = mask;
  hp->var.val.mv_bvar = &Glob_attr;
}

// Defines every built-in macro in its fixed order; this also allocates the
// line buffer.
void Create_macro_vars() {
  char swchar[2] = {(char)Get_switch_char(), '\0'};
  _set_string_var("SWITCHAR", swchar, MF_PROTECTED, &switchar);

  static char dirsep_back[] = "\\";
  static char dirsep_slash[] = "/";
  DirSepStr = (*swchar == '/') ? dirsep_back : dirsep_slash;
  _set_string_var("DIRSEPSTR", DirSepStr, 0, &DirSepStr);
  _set_string_var("DIRBRKSTR", "/\\:", 0, &DirBrkStr);
  _set_string_var(".ESCAPE_PREFIX", "\\", 0, &Escape_char);

  _set_bit_var(".SILENT", "", AT_SILENT);
  _set_bit_var(".IGNORE", "", AT_IGNORE);
  _set_bit_var(".PRECIOUS", "", AT_PRECIOUS);
  _set_bit_var(".EPILOG", "", AT_EPILOG);
  _set_bit_var(".PROLOG", "", AT_PROLOG);
  _set_bit_var(".NOINFER", "", AT_NOINFER);
  _set_bit_var(".SEQUENTIAL", "", AT_SEQUENTIAL);
  _set_bit_var(".USESHELL", "", AT_USESHELL);
  _set_bit_var(".SWAP", "", AT_SWAP);
  _set_bit_var(".MKSARGS", "", AT_MKSARGS);
  _set_bit_var(".IGNOREGROUP", "", AT_IGNOREGROUP);
  Glob_attr = 0;

  _set_string_var("SHELL", "", 0, &Shell);
  _set_string_var("SHELLFLAGS", " ", 0, &Shell_flags);
  _set_string_var("GROUPSHELL", "", 0, &GShell);
  _set_string_var("GROUPFLAGS", " ", 0, &GShell_flags);
  _set_string_var("SHELLMETAS", "", 0, &Shell_metas);
  _set_string_var("GROUPSUFFIX", "", 0, &Grp_suff);
  _set_string_var("AUGMAKE", "", 0, &Augmake);
  _set_string_var(".KEEP_STATE", "", 0, &Keep_state);
  _set_string_var(".NOTABS", "", 0, &Notabs);
  _set_string_var(".DIRCACHE", "y", 0, &UseDirCache);
  _set_string_var(".DIRCACHERESPECTCASE", "", 0, &DcacheRespCase);

  _set_string_var("MAKEDIR", Get_current_dir(), MF_PRIVATE | MF_PROTECTED, &Makedir);
  _set_string_var("MAKEVERSION", RADAD_VERSION, MF_PROTECTED, &version);
  _set_string_var("PWD", Makedir, MF_PRIVATE, &Pwd);
  _set_string_var("TMD", "", MF_PRIVATE, &Tmd);
  _define("NULL", "", MF_PRIVATE | MF_PROTECTED | MF_NO_EXPAND);

  _set_int_var("MAXLINELENGTH", "0", MF_PRIVATE, &Buffer_size);
  _set_int_var("PREP", "0", 0, &Prep);
  _define("MAXLINELENGTH", "1024", MF_NO_EXPAND);
  _set_int_var("MAXPROCESSLIMIT", "100", MF_PRIVATE, &Max_proclmt);
  _set_int_var("MAXPROCESS", "1", MF_PRIVATE, &Max_proc);
  _set_int_var("DYNAMICNESTINGLEVEL", "100", MF_PRIVATE, &DynamicNestLevel);
  char namemax[16];
  snprintf(namemax, sizeof(namemax), "%d", 255);
  _set_int_var("NAMEMAX", namemax, MF_PRIVATE, &NameMax);
}

// Parses the built-in rule table as the first makefile.
void Make_rules() { Parse(NULL); }
