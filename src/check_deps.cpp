// check_deps: the dependencies that only the compiler's dependency files
// declare, on files that a recipe makes (--check-deps).
//
// A makefile that reads the x.d files the compiler writes learns late that
// x.o includes a generated header: only after the first compile.  A clean
// parallel build may then compile x.o before the header is made.  After the
// build, every such dependency is named unless the rest of the graph leads
// from the object to the header's target anyway.
#include "radad.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

int Check_deps = 0;

typedef std::pair<HASHPTR, HASHPTR> NAMEPAIR;  // a target and one of its prerequisites, by name
static std::set<NAMEPAIR> _from_depfiles;     // given by a dependency file
static std::set<NAMEPAIR> _from_makefiles;    // given by any other makefile

// Whether a makefile is a dependency file of the compiler: its name ends in ".d".
static int _is_depfile(const char *name) {
  size_t n = strlen(name);
  return n > 2 && strcmp(name + n - 2, ".d") == 0;
}

void Note_rule_prerequisite(CELLPTR target, CELLPTR prq) {
  const char *file = Filename();
  NAMEPAIR p(target->ce_name, prq->ce_name);
  if (file != NULL && _is_depfile(file))
    _from_depfiles.insert(p);
  else
    _from_makefiles.insert(p);
}

// The dependency files that were not there when the makefiles were read,
// as paths from the folder radad started in or from the root.
static std::vector<std::string> _missing_depfiles;

void Note_missing_depfile(const char *name) {
  if (!_is_depfile(name)) return;
  _missing_depfiles.push_back(If_root_path(name) ? std::string(name) : Build_path(Get_current_dir(), name));
}

// The cell named name, NULL when there is none.
static HASHPTR _cell_name(const std::string &name) {
  HASHPTR hp = Get_name(name.c_str(), Defs, FALSE);
  return hp != NULL && hp->var.val.ht.ht_owner != NULL ? hp : NULL;
}

// Takes the rule lines "targets : prerequisites" of a dependency file the
// build wrote; names that no cell has are passed over, as no recipe makes them.
static void _read_depfile(const std::string &path) {
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == NULL) return;
  std::string text, line;
  for (int ch; (ch = getc(fp)) != EOF;) text += (char)ch;
  fclose(fp);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line.append(text, at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\\') {
      line.back() = ' ';
      continue;
    }
    size_t colon = line.find(':');
    if (!line.empty() && line[0] != '\t' && line[0] != '#' && colon != std::string::npos) {
      std::vector<HASHPTR> sides[2];
      for (int side = 0; side < 2; side++) {
        size_t from = side ? colon + 1 : 0, to = side ? line.size() : colon;
        for (size_t i = from; i < to;) {
          while (i < to && (line[i] == ' ' || line[i] == '\t')) i++;
          size_t j = i;
          while (j < to && line[j] != ' ' && line[j] != '\t') j++;
          if (j > i) {
            HASHPTR hp = _cell_name(line.substr(i, j - i));
            if (hp != NULL) sides[side].push_back(hp);
          }
          i = j;
        }
      }
      for (HASHPTR t : sides[0])
        for (HASHPTR p : sides[1]) _from_depfiles.insert(NAMEPAIR(t, p));
    }
    line.clear();
  }
}

// Whether the link from c to p comes from the dependency files alone.
static int _depfile_only(CELLPTR c, CELLPTR p) {
  NAMEPAIR pair(c->ce_name, p->ce_name);
  return _from_depfiles.count(pair) && !_from_makefiles.count(pair);
}

// The cell that makes c: the representative of its .UPDATEALL group.
static CELLPTR _maker(CELLPTR c) { return c->ce_set != NULL ? c->ce_set : c; }

// Whether c is made by a recipe with a command.
static int _made_by_recipe(CELLPTR c) {
  for (STRINGPTR rp = _maker(c)->ce_recipe; rp != NULL; rp = rp->st_next)
    if (rp->st_string != NULL && rp->st_string[strspn(rp->st_string, " \t")] != '\0') return 1;
  return 0;
}

// The names of the makers of the cells reached from start through links
// that are not of the dependency files alone.
static std::unordered_set<HASHPTR> _reached(CELLPTR start) {
  std::unordered_set<HASHPTR> names;
  std::unordered_set<CELLPTR> seen{start};
  std::vector<CELLPTR> todo{start};
  while (!todo.empty()) {
    CELLPTR c = todo.back();
    todo.pop_back();
    names.insert(_maker(c)->ce_name);
    for (LINKPTR dp = c->ce_prq; dp != NULL; dp = dp->cl_next) {
      CELLPTR p = dp->cl_prq;
      if (p == NULL || _depfile_only(c, p)) continue;
      if (seen.insert(p).second) todo.push_back(p);
      if (p->ce_set != NULL && seen.insert(p->ce_set).second) todo.push_back(p->ce_set);
    }
  }
  return names;
}

int Check_dependency_files() {
  for (const std::string &path : _missing_depfiles) _read_depfile(path);
  std::unordered_map<HASHPTR, std::unordered_set<HASHPTR>> reach;  // by the target's name
  std::vector<std::pair<std::string, std::string>> found;
  for (const NAMEPAIR &pair : _from_depfiles) {
    if (_from_makefiles.count(pair)) continue;
    CELLPTR target = pair.first->var.val.ht.ht_owner, prq = pair.second->var.val.ht.ht_owner;
    if (target == NULL || prq == NULL || !_made_by_recipe(prq)) continue;
    auto it = reach.find(pair.first);
    if (it == reach.end()) it = reach.emplace(pair.first, _reached(target)).first;
    if (it->second.count(_maker(prq)->ce_name)) continue;
    found.emplace_back(pair.first->ht_name, pair.second->ht_name);
  }
  std::sort(found.begin(), found.end());
  for (const auto &f : found)
    Report("Missing dependency -- ", "'%s' uses '%s', made by a recipe, but does not depend on it", f.first.c_str(),
           f.second.c_str());
  return (int)found.size();
}
