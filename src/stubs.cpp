// Temporary weak stand-ins for module functions not yet written; each real
// definition in its module replaces the stand-in at link time.
#include "radad.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Gives the program's functions and globals weak definitions, so it links before all of its
// modules exist. A call that reaches one of the function bodies ends in _missing, which prints the
// function's name to stderr and aborts. Globals start as zero or null, and the two allocators at
// the end do real work, relying on No_ram when memory runs out. Where another source file such as
// sysintf.cpp has an ordinary definition with the same signature, the linker picks that one and
// the weak body is never entered.
[[noreturn]] static void _missing(const char *f) { fprintf(stderr, "radad: %s is not built yet\n", f); abort(); }

__attribute__((weak)) void Fatal(const char *fmt, ...) { _missing("Fatal"); }
__attribute__((weak)) void Error(const char *fmt, ...) { _missing("Error"); }
__attribute__((weak)) void Warning(const char *fmt, ...) { _missing("Warning"); }
// Must not return: Radad_calloc and Radad_realloc call it on a null result and would otherwise
// hand that null to their callers.
__attribute__((weak)) [[noreturn]] void No_ram() { _missing("No_ram"); abort(); }
__attribute__((weak)) void Quit(int sig) { _missing("Quit"); }
// No return statement is needed because _missing is noreturn. If _missing could come back, running
// off the end of this and the other non-void functions would be undefined behavior.
__attribute__((weak)) int in_quit() { _missing("in_quit"); }
__attribute__((weak)) FILE *Openfile(const char *name, int mode, int err) { _missing("Openfile"); }
__attribute__((weak)) FILE *Closefile() { _missing("Closefile"); }
__attribute__((weak)) char *Filename() { _missing("Filename"); }
__attribute__((weak)) int Nestlevel() { _missing("Nestlevel"); }
__attribute__((weak)) FILE *Search_file(const char *macname, char **rname) { _missing("Search_file"); }
__attribute__((weak)) FILE *TryFiles(LINKPTR lp) { _missing("TryFiles"); }
__attribute__((weak)) void Dump() { _missing("Dump"); }
__attribute__((weak)) void Dump_recipe(STRINGPTR sp) { _missing("Dump_recipe"); }
__attribute__((weak)) int Get_line(char *buf, FILE *fil) { _missing("Get_line"); }
__attribute__((weak)) char *Do_comment(char *str, char **pend, int keep) { _missing("Do_comment"); }
__attribute__((weak)) char *Get_token(TKSTRPTR string, const char *brk, int anchor) { _missing("Get_token"); }
// ReadEnvironment passes a null fil after pointing Rule_tab at environ and setting Readenv, so a
// definition has to accept null.
__attribute__((weak)) void Parse(FILE *fil) { _missing("Parse"); }
__attribute__((weak)) int Macro_op(const char *op) { _missing("Macro_op"); }
__attribute__((weak)) int Parse_macro(char *buffer, int flag) { _missing("Parse_macro"); }
__attribute__((weak)) char *QvStrJoin(char *src, const char *data, int n, int fr) { _missing("QvStrJoin"); }
__attribute__((weak)) char *QvStrAdd(char *src, char *data, int fr) { _missing("QvStrAdd"); }
__attribute__((weak)) char *QvStrApp(char *src1, const char *src2) { _missing("QvStrApp"); }
// Start_temp gives the result to Link_temp, and Unlink_temp_files later passes it to free, so the
// copy must come from the malloc family.
__attribute__((weak)) char *QvStrDup(const char *str) { _missing("QvStrDup"); }
__attribute__((weak)) char *QvStrDup2(const char *str) { _missing("QvStrDup2"); }
__attribute__((weak)) char *QvStrPbrk(char *s1, const char *s2) { _missing("QvStrPbrk"); }
__attribute__((weak)) char *QvStrSpn(char *s1, const char *s2) { _missing("QvStrSpn"); }
__attribute__((weak)) char *QvStrStr(char *s1, const char *s2) { _missing("QvStrStr"); }
__attribute__((weak)) char *QvSubStr(const char *s, const char *e) { _missing("QvSubStr"); }
__attribute__((weak)) char *Get_suffix(char *name) { _missing("Get_suffix"); }
// _last_component casts away const to call this, so a definition must not write through path.
__attribute__((weak)) char *Basename(char *path) { _missing("Basename"); }
__attribute__((weak)) char *Build_path(const char *dir, const char *name) { _missing("Build_path"); }
__attribute__((weak)) int If_root_path(const char *name) { _missing("If_root_path"); }
__attribute__((weak)) uint16 Hash(const char *id, uint32 *phv) { _missing("Hash"); }
__attribute__((weak)) HASHPTR Search_table(HASHPTR *tab, const char *name, uint16 *phv, uint32 *phkey) { _missing("Search_table"); }
__attribute__((weak)) HASHPTR Get_name(const char *name, HASHPTR *tab, int define) { _missing("Get_name"); }
__attribute__((weak)) HASHPTR Def_macro(const char *name, char *value, int flags) { _missing("Def_macro"); }
__attribute__((weak)) HASHPTR Push_macro(HASHPTR hp) { _missing("Push_macro"); }
__attribute__((weak)) HASHPTR Pop_macro(HASHPTR hp) { _missing("Pop_macro"); }
__attribute__((weak)) void set_macro_value(HASHPTR hp) { _missing("set_macro_value"); }
// Prolog dereferences the results for .ROOT and .TARGETS at once, so null is not an acceptable
// return.
__attribute__((weak)) CELLPTR Def_cell(char *name) { _missing("Def_cell"); }
__attribute__((weak)) LINKPTR Add_prerequisite(CELLPTR cell, CELLPTR prq, int head, int force) { _missing("Add_prerequisite"); }
__attribute__((weak)) void Clear_prerequisites(CELLPTR cell) { _missing("Clear_prerequisites"); }
__attribute__((weak)) int Test_circle(CELLPTR cp, int fail) { _missing("Test_circle"); }
__attribute__((weak)) STRINGPTR Def_recipe(char *rcp, STRINGPTR sp, int white_too, int no_check) { _missing("Def_recipe"); }
__attribute__((weak)) t_attr Rcp_attribute(const char *rp) { _missing("Rcp_attribute"); }
__attribute__((weak)) void Create_macro_vars() { _missing("Create_macro_vars"); }
__attribute__((weak)) void Make_rules() { _missing("Make_rules"); }
__attribute__((weak)) int getswitchar() { _missing("getswitchar"); }
__attribute__((weak)) char *Expand(const char *src) { _missing("Expand"); }
__attribute__((weak)) char *ScanToken(char *s, char **ps, int doexpand) { _missing("ScanToken"); }
__attribute__((weak)) char *Apply_modifiers(int mod, char *src) { _missing("Apply_modifiers"); }
__attribute__((weak)) char *Apply_edit(char *src, char *pat, char *subst, int fr, int anchor) { _missing("Apply_edit"); }
__attribute__((weak)) char *Tokenize(char *src, char *separator, char op, int mapesc) { _missing("Tokenize"); }
__attribute__((weak)) void Map_esc(char *tok) { _missing("Map_esc"); }
__attribute__((weak)) char *_scan_ballanced_parens(char *p, char delim) { _missing("_scan_ballanced_parens"); }
__attribute__((weak)) char *Exec_function(char *buf) { _missing("Exec_function"); }
__attribute__((weak)) t_attr _is_attribute(const char *name) { _missing("_is_attribute"); }
__attribute__((weak)) int Parse_rule_def(int *state) { _missing("Parse_rule_def"); }
__attribute__((weak)) int Rule_op(const char *op) { _missing("Rule_op"); }
__attribute__((weak)) void Add_recipe_to_list(char *rule, int white_too, int no_check) { _missing("Add_recipe_to_list"); }
__attribute__((weak)) int Set_group_attributes(char *list) { _missing("Set_group_attributes"); }
__attribute__((weak)) void Bind_rules_to_targets(int flag) { _missing("Bind_rules_to_targets"); }
__attribute__((weak)) void Add_nfa(char *name) { _missing("Add_nfa"); }
__attribute__((weak)) DFALINKPTR Match_dfa(char *buf) { _missing("Match_dfa"); }
__attribute__((weak)) void Check_circle_dfa() { _missing("Check_circle_dfa"); }
__attribute__((weak)) void Infer_recipe(CELLPTR cp, CELLPTR setdirroot) { _missing("Infer_recipe"); }
__attribute__((weak)) int Make_targets() { _missing("Make_targets"); }
__attribute__((weak)) int Make(CELLPTR cp, CELLPTR setdirroot) { _missing("Make"); }
__attribute__((weak)) int Exec_commands(CELLPTR cp) { _missing("Exec_commands"); }
__attribute__((weak)) void Print_cmnd(char *cmnd, int echo, int map) { _missing("Print_cmnd"); }
__attribute__((weak)) void Append_line(char *cmnd, int newline, FILE *tmpfile, const char *name, int printit, int map) { _missing("Append_line"); }
__attribute__((weak)) int Push_dir(char *dir, const char *name, int ignore) { _missing("Push_dir"); }
__attribute__((weak)) void Pop_dir(int ignore) { _missing("Pop_dir"); }
__attribute__((weak)) void Stat_target(CELLPTR cp, int setfname, int force) { _missing("Stat_target"); }
__attribute__((weak)) void Read_state() { _missing("Read_state"); }
__attribute__((weak)) int Check_state(CELLPTR cp, STRINGPTR *recipes, int maxrcp) { _missing("Check_state"); }
__attribute__((weak)) void Write_state() { _missing("Write_state"); }
// The sysintf.cpp definition decodes a wait status: 512 gives exit code 2, 9 gives 128 + 9 = 137,
// and 0 returns at once. With abort_flg 1 it may remove the target but prints no error; with 2 it
// reports the error but does not call Quit.
__attribute__((weak)) void Handle_result(int status, int ignore, int abort_flg, CELLPTR target) { _missing("Handle_result"); }
// In sysintf.cpp a failed target's whole group is marked done and failed without a new time.
// Otherwise each member is stamped before the recipe snapshot is dropped and intermediates are
// removed.
__attribute__((weak)) void Update_time_stamp(CELLPTR cp) { _missing("Update_time_stamp"); }
// Returns 0 on success. The sysintf.cpp definition returns 1 for a null name, a missing file or a
// directory.
__attribute__((weak)) int Remove_file(const char *name) { _missing("Remove_file"); }
// The snapshot of the target's file has to be taken before runargv starts the command, since a
// later failure is judged by comparing the file with it.
__attribute__((weak)) int Do_cmnd(char *cmd, int group, int do_it, CELLPTR target, int ignore, int shell, int last) { _missing("Do_cmnd"); }
__attribute__((weak)) void Catch_signals(void (*fn)(int)) { _missing("Catch_signals"); }
__attribute__((weak)) void Clear_signals() { _missing("Clear_signals"); }
// A result of 0 means the file is missing, which is why _stamp_cell replaces a zero time with the
// current one.
__attribute__((weak)) ftime_t Do_stat(const char *name, const char *lib, char **member, int force) { _missing("Do_stat"); }
__attribute__((weak)) int Do_touch(const char *name, const char *lib, char **member) { _missing("Do_touch"); }
__attribute__((weak)) void Void_lib_cache(const char *lib_name, const char *member_name) { _missing("Void_lib_cache"); }
// Times count nanoseconds from FTIME_EPOCH, so 1.5 seconds after 1970 is FTIME_EPOCH + 1500000000.
// Ftime_of clamps the seconds first so that the multiplication cannot overflow.
__attribute__((weak)) ftime_t Do_time() { _missing("Do_time"); }
__attribute__((weak)) char *Read_env_string(const char *ename) { _missing("Read_env_string"); }
// putenv keeps the pointer it is given, so the buffer must not be freed. For "A" and "bc" it takes
// 1 + 2 + 2 = 5 bytes, for "A=bc" and its terminator; a null value gives "A=".
__attribute__((weak)) int Write_env_string(const char *ename, const char *value) { _missing("Write_env_string"); }
__attribute__((weak)) void ReadEnvironment() { _missing("ReadEnvironment"); }
// Has to run before messages are printed or ownerless temporary files are linked, because it sets
// Pname and Root.
__attribute__((weak)) void Prolog(int argc, char **argv) { _missing("Prolog"); }
// Interrupt signals are blocked before the state is written and temporary files are removed, so
// neither step is cut short. A ret_code of 0 becomes 1 when Error_count is nonzero.
__attribute__((weak)) [[noreturn]] void Epilog(int ret_code) { _missing("Epilog"); abort(); }
__attribute__((weak)) char *Get_current_dir() { _missing("Get_current_dir"); }
__attribute__((weak)) int Set_dir(const char *path) { _missing("Set_dir"); }
__attribute__((weak)) int Get_switch_char() { _missing("Get_switch_char"); }
// Sets *path even when the file cannot be opened, so the caller must free it either way. The
// suffix length goes to mkostemps so that it finds the X's before the suffix, as in
// "/tmp/mkXXXXXX.c" with length 2.
__attribute__((weak)) int Create_temp(const char *tmpdir, char **path, const char *suff) { _missing("Create_temp"); }
// Tries up to 19 times, freeing the previous path before each retry. After the last failure *path
// keeps the name tried, which Start_temp uses in its error message.
__attribute__((weak)) FILE *Get_temp(char **path, const char *suff, const char *mode) { _missing("Get_temp"); }
// A nonempty suffix also creates a companion file: "/tmp/mkAb12Cd.c" comes with "/tmp/mkAb12Cd".
// Both are linked to the target, so both are cleaned up with it.
__attribute__((weak)) FILE *Start_temp(const char *suffix, CELLPTR cp, char **fname) { _missing("Start_temp"); }
__attribute__((weak)) [[noreturn]] void Open_temp_error(const char *tmpname, const char *name) { _missing("Open_temp_error"); abort(); }
// Takes ownership of fp and fname, which Unlink_temp_files closes and frees. A null cp files them
// under Root.
__attribute__((weak)) void Link_temp(CELLPTR cp, FILE *fp, char *fname) { _missing("Link_temp"); }
// Clears the list entry's stream as it closes it, so that Unlink_temp_files does not close it a
// second time.
__attribute__((weak)) void Close_temp(CELLPTR cp, FILE *file) { _missing("Close_temp"); }
__attribute__((weak)) void Unlink_temp_files(CELLPTR cp) { _missing("Unlink_temp_files"); }
__attribute__((weak)) void Remove_prq(CELLPTR tcp) { _missing("Remove_prq"); }
// The int parameters come in a different order from those of Do_cmnd, and a swapped pair would
// still compile. A return of -1 makes Do_cmnd call Quit.
__attribute__((weak)) int runargv(CELLPTR target, int ignore, int group, int last, int shell, char *cmd) { _missing("runargv"); }
__attribute__((weak)) char **Pack_argv(int group, int shell, char *cmd) { _missing("Pack_argv"); }
__attribute__((weak)) int Wait_for_child(int abort_flg, int pid) { _missing("Wait_for_child"); }
__attribute__((weak)) void Clean_up_processes() { _missing("Clean_up_processes"); }
__attribute__((weak)) ftime_t seek_arch(const char *name, const char *lib) { _missing("seek_arch"); }
__attribute__((weak)) int touch_arch(const char *name, const char *lib) { _missing("touch_arch"); }
__attribute__((weak)) int _dchdir(const char *path) { _missing("_dchdir"); }

// Static storage makes every slot null at startup. A definition elsewhere must use the same
// HASH_TABLE_SIZE, since code indexing the table relies on that bound.
__attribute__((weak)) HASHPTR Defs[HASH_TABLE_SIZE];
__attribute__((weak)) HASHPTR Macs[HASH_TABLE_SIZE];
__attribute__((weak)) int Continue = 0;
__attribute__((weak)) char Comment = 0;
__attribute__((weak)) char Get_env = 0;
__attribute__((weak)) int Force = 0;
__attribute__((weak)) int Target = 0;
__attribute__((weak)) int If_expand = 0;
__attribute__((weak)) int Listing = 0;
__attribute__((weak)) int Readenv = 0;
__attribute__((weak)) int Rules = 0;
__attribute__((weak)) int Trace = 0;
__attribute__((weak)) int Touch = 0;
__attribute__((weak)) int Check = 0;
__attribute__((weak)) int Makemkf = 0;
__attribute__((weak)) int No_exec = 0;
// A bit mask, not a level: VB_MAKE and VB_KEEP_TEMP are tested separately, while Handle_result
// tests for any bit at all.
__attribute__((weak)) uint16 Verbose = 0;
__attribute__((weak)) int Transitive = 0;
__attribute__((weak)) int Nest_level = 0;
__attribute__((weak)) int Line_number = 0;
__attribute__((weak)) int Suppress_temp_file = 0;
__attribute__((weak)) int Skip_to_eof = 0;
// Must be set before Handle_result reports an error, because building a std::string from a null
// pointer is undefined.
__attribute__((weak)) char *Pname = 0;
__attribute__((weak)) CELLPTR Root = 0;
__attribute__((weak)) CELLPTR Targets = 0;
__attribute__((weak)) CELLPTR Current_target = 0;
__attribute__((weak)) char *Buffer = 0;
__attribute__((weak)) int Def_targets = 0;
__attribute__((weak)) int State = 0;
__attribute__((weak)) int Group = 0;
__attribute__((weak)) char *LastMacName = 0;
__attribute__((weak)) int Wait_for_completion = 0;
__attribute__((weak)) int Doing_bang = 0;
__attribute__((weak)) int Packed_shell = 0;
__attribute__((weak)) char _warn = 0;
// Combined with each target's own ce_attr, so AT_PRECIOUS set here protects every target's file
// from removal as an intermediate.
__attribute__((weak)) t_attr Glob_attr = 0;
__attribute__((weak)) char *DirSepStr = 0;
__attribute__((weak)) char *DirBrkStr = 0;
__attribute__((weak)) char *Escape_char = 0;
__attribute__((weak)) char *Shell = 0;
__attribute__((weak)) char *Shell_flags = 0;
__attribute__((weak)) char *GShell = 0;
__attribute__((weak)) char *GShell_flags = 0;
__attribute__((weak)) char *Shell_metas = 0;
__attribute__((weak)) char *Grp_suff = 0;
__attribute__((weak)) char *Augmake = 0;
__attribute__((weak)) char *Keep_state = 0;
__attribute__((weak)) char *Notabs = 0;
__attribute__((weak)) char *UseDirCache = 0;
__attribute__((weak)) char *DcacheRespCase = 0;
__attribute__((weak)) char *Makedir = 0;
__attribute__((weak)) char *Pwd = 0;
__attribute__((weak)) char *Tmd = 0;
__attribute__((weak)) int Buffer_size = 0;
__attribute__((weak)) int Prep = 0;
__attribute__((weak)) int Max_proclmt = 0;
// Do_cmnd forces waiting when this is exactly 1; the initial 0 does not trigger it.
__attribute__((weak)) int Max_proc = 0;
__attribute__((weak)) int DynamicNestLevel = 0;
// While this is 0, any nonempty last component is too long, so Do_stat reports the file as missing
// unless UseDirCache begins with y or Y.
__attribute__((weak)) int NameMax = 0;
// ReadEnvironment points this at environ while Parse runs and then restores the old value.
__attribute__((weak)) const char **Rule_tab = 0;

// Zero counts and sizes become 1, since calloc may return null for an empty request and that would
// look like exhausted memory. For example, (0, 8) allocates 8 zeroed bytes.
__attribute__((weak)) void *Radad_calloc(size_t n, size_t size) { void *p = calloc(n ? n : 1, size ? size : 1); if (!p) No_ram(); return p; }
// A size of 0 becomes 1, because realloc with 0 may free the block and return null. A null p acts
// as a fresh allocation, and added bytes are not zeroed as they are in Radad_calloc. Callers must
// use the returned pointer, since the block may move.
__attribute__((weak)) void *Radad_realloc(void *p, size_t size) { p = realloc(p, size ? size : 1); if (!p) No_ram(); return p; }
