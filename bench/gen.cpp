// Benchmark project generator: N objects, shared headers, a library layer and
// one top goal, with explicit rules or with %-rules, in makefile text that
// radad and GNU make read the same way.
//
//   radad_bench_gen DIR N explicit|pattern|depfile|compile [built]
//
// With "built" the objects, libraries and program exist and are newer than
// what they are made from, so that a run finds everything up to date.
// "compile" is a real C project: N sources of some forty functions each,
// compiled with $(CC) $(CFLAGS), archived with ar and linked with a main
// program that calls them all (build.ninja runs the same commands).
//
// build.ninja gives ninja the same graph.  depfile: one %-rule, and each
// object's headers (three of N/100) listed only in its compiler-written
// dependency file x.d (the -MMD -MP form: the object's rule, then an empty
// rule per header), which the makefile includes: radad reads Makefile
// (.INCLUDE .IGNORE), GNU make GNUmakefile (-include), ninja reads each x.d
// once, when it builds x.o, into its deps log (deps = gcc).
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const int HEADERS = 4;
const int PER_LIB = 100;

std::string obj_name(int i) {
  char b[32];
  snprintf(b, sizeof b, "f%06d", i);
  return b;
}

// Writes text to DIR/name with the given age in seconds.
bool put(const std::string &dir, const std::string &name, const std::string &text, time_t when) {
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  fputs(text.c_str(), f);
  if (fclose(f) != 0) return false;
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  return utimes(path.c_str(), tv) == 0;
}

std::string makefile(int n, bool pattern, bool depfile, bool gnu) {
  int libs = (n + PER_LIB - 1) / PER_LIB;
  std::string hdrs;
  for (int h = 0; h < HEADERS; h++) hdrs += " h" + std::to_string(h) + ".h";
  std::string m = "# generated: " + std::to_string(n) + " objects\n";
  m += "CMD = true\n\n";
  // The program's prerequisites go on rule lines of PER_LIB names each, so
  // that no line grows with N.
  for (int l = 0; l < libs; l += PER_LIB) {
    m += "prog :";
    for (int k = l; k < libs && k < l + PER_LIB; k++) m += " lib" + std::to_string(k) + ".a";
    m += "\n";
  }
  m += "\t$(CMD) $@\n\n";
  for (int l = 0; l < libs; l++) {
    m += "lib" + std::to_string(l) + ".a :";
    for (int i = l * PER_LIB; i < n && i < (l + 1) * PER_LIB; i++) m += " " + obj_name(i) + ".o";
    m += "\n\t$(CMD) $@\n\n";
  }
  if (depfile) {
    m += "%.o : %.c\n\t$(CMD) $@\n\n";
    for (int i = 0; i < n; i += PER_LIB) {
      m += gnu ? "-include" : ".INCLUDE .IGNORE .NOINFER :";
      for (int k = i; k < n && k < i + PER_LIB; k++) m += " " + obj_name(k) + ".d";
      m += "\n";
    }
  } else if (pattern) {
    m += "%.o : %.c\n\t$(CMD) $@\n\n";
    for (int i = 0; i < n; i++) m += obj_name(i) + ".o :" + hdrs + "\n";
  } else {
    for (int i = 0; i < n; i++) m += obj_name(i) + ".o : " + obj_name(i) + ".c" + hdrs + "\n\t$(CMD) $@\n";
  }
  return m;
}

// The headers object i includes: three of n/100 (at least four).
int header_count(int n) { return n / 100 > 4 ? n / 100 : 4; }
std::string dep_headers(int i, int n) {
  int h = header_count(n);
  int a = i % h, b = (i / 7 + 1) % h, c = (i / 49 + 2) % h;
  if (b == a) b = (b + 1) % h;
  while (c == a || c == b) c = (c + 1) % h;
  return "h" + std::to_string(a) + ".h h" + std::to_string(b) + ".h h" + std::to_string(c) + ".h";
}

// The dependency file of object i as the compiler writes it with -MMD -MP.
std::string depfile_text(int i, int n) {
  std::string hs = dep_headers(i, n), d = obj_name(i) + ".o: " + obj_name(i) + ".c";
  size_t at = 0;
  std::string rules;
  while (at < hs.size()) {
    size_t end = hs.find(' ', at);
    if (end == std::string::npos) end = hs.size();
    std::string h = hs.substr(at, end - at);
    d += " \\\n " + h;
    rules += "\n" + h + ":\n";
    at = end + 1;
  }
  return d + "\n" + rules;
}

// The same graph for ninja: objects from sources with their headers from
// the dependency files, a library per PER_LIB objects, the program.
// Without depfile the four shared headers are listed per object.
std::string ninja_file(int n, bool depfile) {
  int libs = (n + PER_LIB - 1) / PER_LIB;
  std::string m = depfile ? "rule cc\n  command = cp $dep $out.nd && touch $out\n  depfile = $out.nd\n  deps = gcc\n"
                          : "rule cc\n  command = touch $out\n";
  m += "rule ar\n  command = touch $out\n\n";
  std::string hdrs;
  for (int h = 0; h < HEADERS; h++) hdrs += " h" + std::to_string(h) + ".h";
  for (int i = 0; i < n; i++)
    m += "build " + obj_name(i) + ".o: cc " + obj_name(i) + ".c" +
         (depfile ? "\n  dep = " + obj_name(i) + ".d\n" : hdrs + "\n");
  for (int l = 0; l < libs; l++) {
    m += "build lib" + std::to_string(l) + ".a: ar";
    for (int i = l * PER_LIB; i < n && i < (l + 1) * PER_LIB; i++) m += " " + obj_name(i) + ".o";
    m += "\n";
  }
  m += "build prog: ar";
  for (int l = 0; l < libs; l++) m += " lib" + std::to_string(l) + ".a";
  return m + "\ndefault prog\n";
}

// The source of object i for the compile variant: functions that give the
// compiler some work.
std::string c_source(int i) {
  std::string name = obj_name(i), t;
  t += "#include \"h0.h\"\n";
  for (int f = 0; f < 40; f++) {
    std::string fn = name + "_" + std::to_string(f);
    t += "static int " + fn + "(int x) {\n  int s = 0;\n";
    t += "  for (int k = 0; k < x; k++) s += (k * " + std::to_string(f + 3) + ") % 7 + (s >> 3);\n";
    t += "  return s ^ " + std::to_string(i) + ";\n}\n";
  }
  t += "int " + name + "(int x) {\n  return 0";
  for (int f = 0; f < 40; f++) t += " + " + name + "_" + std::to_string(f) + "(x)";
  t += ";\n}\n";
  return t;
}

// The makefile of the compile variant: explicit rules, every name written out.
std::string compile_makefile(int n) {
  int libs = (n + PER_LIB - 1) / PER_LIB;
  std::string m = "# generated: " + std::to_string(n) + " C sources\nCC = cc\nCFLAGS = -O2\n\n";
  std::string libnames;
  for (int l = 0; l < libs; l++) libnames += " lib" + std::to_string(l) + ".a";
  m += "prog : main.o" + libnames + "\n\t$(CC) -o prog main.o" + libnames + "\n\n";
  m += "main.o : main.c h0.h\n\t$(CC) $(CFLAGS) -c -o main.o main.c\n\n";
  for (int l = 0; l < libs; l++) {
    std::string objs;
    for (int i = l * PER_LIB; i < n && i < (l + 1) * PER_LIB; i++) objs += " " + obj_name(i) + ".o";
    m += "lib" + std::to_string(l) + ".a :" + objs + "\n\tar rcs lib" + std::to_string(l) + ".a" + objs + "\n\n";
  }
  for (int i = 0; i < n; i++) {
    std::string o = obj_name(i);
    m += o + ".o : " + o + ".c h0.h\n\t$(CC) $(CFLAGS) -c -o " + o + ".o " + o + ".c\n";
  }
  return m;
}

// The same compile project for ninja: the same commands, the header as an
// implicit input of every object.
std::string compile_ninja(int n) {
  int libs = (n + PER_LIB - 1) / PER_LIB;
  std::string m = "rule cc\n  command = cc -O2 -c -o $out $in\nrule ar\n  command = ar rcs $out $in\n";
  m += "rule link\n  command = cc -o $out $in\n\n";
  m += "build main.o: cc main.c | h0.h\n";
  for (int i = 0; i < n; i++) m += "build " + obj_name(i) + ".o: cc " + obj_name(i) + ".c | h0.h\n";
  std::string libnames;
  for (int l = 0; l < libs; l++) {
    m += "build lib" + std::to_string(l) + ".a: ar";
    for (int i = l * PER_LIB; i < n && i < (l + 1) * PER_LIB; i++) m += " " + obj_name(i) + ".o";
    m += "\n";
    libnames += " lib" + std::to_string(l) + ".a";
  }
  return m + "build prog: link main.o" + libnames + "\ndefault prog\n";
}

// The main program of the compile variant: it calls every object's function.
std::string c_main(int n) {
  std::string t = "#include <stdio.h>\n#include \"h0.h\"\n";
  for (int i = 0; i < n; i++) t += "int " + obj_name(i) + "(int);\n";
  t += "int main(void) {\n  long s = 0;\n";
  for (int i = 0; i < n; i++) t += "  s += " + obj_name(i) + "(3);\n";
  t += "  printf(\"%ld\\n\", s);\n  return 0;\n}\n";
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || (strcmp(argv[3], "explicit") != 0 && strcmp(argv[3], "pattern") != 0 &&
                    strcmp(argv[3], "depfile") != 0 && strcmp(argv[3], "compile") != 0)) {
    fprintf(stderr, "usage: radad_bench_gen DIR N explicit|pattern|depfile|compile [built]\n");
    return 2;
  }
  std::string dir = argv[1];
  int n = atoi(argv[2]);
  bool pattern = strcmp(argv[3], "pattern") == 0;
  bool compile = strcmp(argv[3], "compile") == 0;
  bool built = argc > 4 && strcmp(argv[4], "built") == 0;
  if (n < 1 || (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)) {
    fprintf(stderr, "radad_bench_gen: cannot use %s with N=%d\n", dir.c_str(), n);
    return 1;
  }
  time_t now = time(nullptr);
  bool depfile = strcmp(argv[3], "depfile") == 0;
  bool ok = put(dir, "Makefile", compile ? compile_makefile(n) : makefile(n, pattern, depfile, false), now - 4000);
  if (depfile) ok = ok && put(dir, "GNUmakefile", makefile(n, pattern, depfile, true), now - 4000);
  ok = ok && put(dir, "build.ninja", compile ? compile_ninja(n) : ninja_file(n, depfile), now - 4000);
  int headers = depfile ? header_count(n) : HEADERS;
  for (int h = 0; h < headers; h++) ok = ok && put(dir, "h" + std::to_string(h) + ".h", "/* shared */\n", now - 3000);
  if (compile) ok = ok && put(dir, "main.c", c_main(n), now - 3000);
  for (int i = 0; ok && i < n; i++) {
    ok = put(dir, obj_name(i) + ".c", compile ? c_source(i) : "int " + obj_name(i) + "(void) { return 0; }\n",
             now - 3000);
    if (built) ok = ok && put(dir, obj_name(i) + ".o", "", now - 2000);
    if (built && depfile) ok = ok && put(dir, obj_name(i) + ".d", depfile_text(i, n), now - 2000);
  }
  int libs = (n + PER_LIB - 1) / PER_LIB;
  for (int l = 0; ok && built && l < libs; l++) ok = put(dir, "lib" + std::to_string(l) + ".a", "", now - 1000);
  if (ok && built) ok = put(dir, "prog", "", now - 500);
  if (!ok) {
    fprintf(stderr, "radad_bench_gen: cannot write the project in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
