// compdb: --compdb prints a compilation database, the JSON list of compile
// commands that editors' language servers read, and runs nothing.  Every
// target under the goals is taken as out of date, as under -n, and each
// command its recipe would run is looked at: one that starts a C, C++ or
// assembler compiler on a source file gives an entry per source.
#include "radad.h"

#include <string>
#include <vector>

int Compdb = 0;

struct COMPILE {
  std::string co_dir;                // absolute
  std::vector<std::string> co_args;  // the compiler's words
  std::string co_file, co_output;
};
static std::vector<COMPILE> _compiles;

// The words of one simple command: blanks separate them, quotes and
// backslashes as the shell reads them.  Stops at ; & | and newlines, where
// *rest is left pointing; NULL there at the end.
static std::vector<std::string> _words(const char *p, const char **rest) {
  std::vector<std::string> w;
  std::string cur;
  bool in_word = false;
  for (;; p++) {
    char c = *p;
    if (c == '\0' || c == ';' || c == '&' || c == '|' || c == '\n' || c == ' ' || c == '\t') {
      if (in_word) w.push_back(cur);
      cur.clear();
      in_word = false;
      if (c == ' ' || c == '\t') continue;
      *rest = c == '\0' ? nullptr : p + 1;
      return w;
    }
    in_word = true;
    if (c == '\'') {
      while (*++p != '\0' && *p != '\'') cur += *p;
      if (*p == '\0') p--;
    } else if (c == '"') {
      while (*++p != '\0' && *p != '"') {
        if (*p == '\\' && (p[1] == '"' || p[1] == '\\' || p[1] == '$')) p++;
        cur += *p;
      }
      if (*p == '\0') p--;
    } else if (c == '\\' && p[1] != '\0') {
      cur += *++p;
    } else {
      cur += c;
    }
  }
}

static std::string _base(const std::string &s) {
  size_t k = s.rfind('/');
  return k == std::string::npos ? s : s.substr(k + 1);
}

// The first word of a macro's value, "" when it is not defined.
static std::string _macro_program(const char *name) {
  HASHPTR hp = Get_name(name, Macs, FALSE);
  if (hp == nullptr || hp->ht_value == nullptr) return "";
  const char *rest;
  std::vector<std::string> w = _words(hp->ht_value, &rest);
  return w.empty() ? "" : _base(w[0]);
}

// Whether name is a compiler: the program of $(CC), $(CXX) or $(AS), or one
// of the usual names, with a target prefix (x86_64-linux-gnu-gcc) or a
// version suffix (gcc-12, clang++-14) allowed.
static bool _is_compiler(const std::string &prog) {
  std::string name = _base(prog);
  if (name.empty()) return false;
  for (const char *m : {"CC", "CXX", "AS"})
    if (name == _macro_program(m)) return true;
  size_t dash = name.find_last_of('-');
  auto plain = [](const std::string &n) {
    for (const char *c : {"cc", "c++", "gcc", "g++", "clang", "clang++", "as", "icc", "icpc", "tcc"})
      if (n == c) return true;
    return false;
  };
  if (plain(name)) return true;
  if (dash != std::string::npos && name.find_first_not_of("0123456789.", dash + 1) == std::string::npos &&
      dash + 1 < name.size())
    name.erase(dash);  // a version suffix
  if (plain(name)) return true;
  dash = name.find_last_of('-');
  return dash != std::string::npos && plain(name.substr(dash + 1));  // a target prefix
}

static bool _is_source(const std::string &a) {
  size_t dot = a.rfind('.');
  if (dot == std::string::npos || a[0] == '-') return false;
  std::string ext = a.substr(dot + 1);
  for (const char *e : {"c", "cc", "cp", "cpp", "cxx", "c++", "C", "CC", "CPP", "i", "ii", "s", "S", "sx", "asm", "m", "mm"})
    if (ext == e) return true;
  return false;
}

// Looks at one simple command; a compile becomes entries.
static void _look_at(std::vector<std::string> w) {
  size_t i = 0;
  while (i < w.size() && w[i].find('=') != std::string::npos && w[i][0] != '-') i++;  // VAR=value
  if (i < w.size() && _base(w[i]) == "env") i++;
  while (i + 1 < w.size()) {  // wrappers that run the compiler after them
    std::string b = _base(w[i]);
    if (b != "ccache" && b != "distcc" && b != "sccache" && b != "icecc") break;
    i++;
  }
  if (i >= w.size() || !_is_compiler(w[i])) return;
  std::vector<std::string> args(w.begin() + (long)i, w.end());
  std::vector<std::string> sources;
  std::string output;
  bool compile_only = false;
  for (size_t k = 1; k < args.size(); k++) {
    const std::string &a = args[k];
    if (a == "-o" && k + 1 < args.size()) {
      output = args[++k];
    } else if (a.compare(0, 2, "-o") == 0 && a.size() > 2) {
      output = a.substr(2);
    } else if (a == "-c" || a == "-S" || a == "-E") {
      compile_only = true;
    } else if (a == "-x" || a == "-I" || a == "-D" || a == "-include" || a == "-MF" || a == "-MT" || a == "-MQ" ||
               a == "-isystem" || a == "-U") {
      k++;  // the option's argument
    } else if (_is_source(a)) {
      sources.push_back(a);
    }
  }
  std::string dir = Pwd ? Pwd : "";
  for (const std::string &s : sources) {
    COMPILE c{dir, args, s, output};
    if (output.empty() || (sources.size() > 1 && compile_only)) {  // each object named after its source
      std::string b = _base(s);
      c.co_output = b.substr(0, b.rfind('.')) + ".o";
    }
    _compiles.push_back(c);
  }
}

void Compdb_command(const char *cmnd) {
  for (const char *p = cmnd; p != nullptr;) {
    std::vector<std::string> w = _words(p, &p);
    if (!w.empty()) _look_at(w);
  }
}

static std::string _json(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      o += '\\', o += (char)c;
    else if (c == '\n')
      o += "\\n";
    else if (c == '\t')
      o += "\\t";
    else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else
      o += (char)c;
  }
  return o + "\"";
}

void Compdb_print() {
  std::string out = "[";
  for (size_t i = 0; i < _compiles.size(); i++) {
    const COMPILE &c = _compiles[i];
    out += i ? ",\n" : "\n";
    out += "  {\"directory\": " + _json(c.co_dir) + ",\n   \"arguments\": [";
    for (size_t k = 0; k < c.co_args.size(); k++) out += (k ? ", " : "") + _json(c.co_args[k]);
    out += "],\n   \"file\": " + _json(c.co_file) + ",\n   \"output\": " + _json(c.co_output) + "}";
  }
  out += _compiles.empty() ? "]\n" : "\n]\n";
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}
