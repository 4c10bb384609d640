// The program's global switches saved and put back, for the unit tests and
// the fuzz targets, which change them to drive one module at a time.
#ifndef RADAD_GLOBALS_GUARD_H
#define RADAD_GLOBALS_GUARD_H

#include "radad.h"

// The command-line switches and the reader, parser and driver state: plain
// values that own no text, so that putting them back is always safe.
struct SWITCHES {
  int sw_continue, sw_force, sw_target, sw_if_expand, sw_listing, sw_readenv, sw_rules;
  int sw_trace, sw_touch, sw_check, sw_makemkf, sw_no_exec, sw_transitive;
  int sw_nest_level, sw_line_number, sw_suppress_temp, sw_skip_to_eof;
  int sw_def_targets, sw_state, sw_group, sw_wait, sw_doing_bang, sw_packed_shell, sw_error_count;
  char sw_comment, sw_get_env, sw_warn;
  uint16 sw_verbose;
  CELLPTR sw_current_target;
};

// The switches as they are now.
inline SWITCHES Save_switches() {
  return SWITCHES{Continue,  Force,       Target,      If_expand,          Listing,     Readenv,
                  Rules,     Trace,       Touch,       Check,              Makemkf,     No_exec,
                  Transitive, Nest_level, Line_number, Suppress_temp_file, Skip_to_eof, Def_targets,
                  State,     Group,       Wait_for_completion, Doing_bang, Packed_shell, Error_count,
                  Comment,   Get_env,     _warn,       Verbose,            Current_target};
}

// Puts the switches back as sw holds them.
inline void Restore_switches(const SWITCHES &sw) {
  Continue = sw.sw_continue;
  Force = sw.sw_force;
  Target = sw.sw_target;
  If_expand = sw.sw_if_expand;
  Listing = sw.sw_listing;
  Readenv = sw.sw_readenv;
  Rules = sw.sw_rules;
  Trace = sw.sw_trace;
  Touch = sw.sw_touch;
  Check = sw.sw_check;
  Makemkf = sw.sw_makemkf;
  No_exec = sw.sw_no_exec;
  Transitive = sw.sw_transitive;
  Nest_level = sw.sw_nest_level;
  Line_number = sw.sw_line_number;
  Suppress_temp_file = sw.sw_suppress_temp;
  Skip_to_eof = sw.sw_skip_to_eof;
  Def_targets = sw.sw_def_targets;
  State = sw.sw_state;
  Group = sw.sw_group;
  Wait_for_completion = sw.sw_wait;
  Doing_bang = sw.sw_doing_bang;
  Packed_shell = sw.sw_packed_shell;
  Error_count = sw.sw_error_count;
  Comment = sw.sw_comment;
  Get_env = sw.sw_get_env;
  _warn = sw.sw_warn;
  Verbose = sw.sw_verbose;
  Current_target = sw.sw_current_target;
}

// Every switch, the line buffer and the macro-bound variables a test points
// at values of its own: saved when the guard is made, put back when it goes.
// A test fixture holds one as a member, so that it spans SetUp to TearDown.
// (The fuzz targets put back the switches only: an input may free the texts
// and the buffer the other globals pointed at.)
struct Globals_guard {
  SWITCHES switches = Save_switches();
  char *pname = Pname, *buffer = Buffer;
  int buffer_size = Buffer_size, prep = Prep, name_max = NameMax, max_proc = Max_proc, max_proclmt = Max_proclmt;
  t_attr glob_attr = Glob_attr;
  char *escape_char = Escape_char, *notabs = Notabs, *dir_brk = DirBrkStr, *dir_sep = DirSepStr;
  char *augmake = Augmake, *use_dir_cache = UseDirCache;
  char *shell = Shell, *shell_flags = Shell_flags, *gshell = GShell, *shell_metas = Shell_metas;

  Globals_guard() = default;
  Globals_guard(const Globals_guard &) = delete;
  Globals_guard &operator=(const Globals_guard &) = delete;
  ~Globals_guard() {
    Restore_switches(switches);
    Pname = pname;
    Buffer = buffer;
    Buffer_size = buffer_size;
    Prep = prep;
    NameMax = name_max;
    Max_proc = max_proc;
    Max_proclmt = max_proclmt;
    Glob_attr = glob_attr;
    Escape_char = escape_char;
    Notabs = notabs;
    DirBrkStr = dir_brk;
    DirSepStr = dir_sep;
    Augmake = augmake;
    UseDirCache = use_dir_cache;
    Shell = shell;
    Shell_flags = shell_flags;
    GShell = gshell;
    Shell_metas = shell_metas;
  }
};

#endif
