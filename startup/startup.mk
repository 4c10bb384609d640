# Start-up makefile for radad on Linux, read before the user makefile.
# Every definition here may be overridden by the user makefile, by the
# command line or, with -e/-E, by the environment.

# Generated makefiles (object lists, .INCLUDE lines of thousands of
# dependency files) hold lines far longer than the built-in limit.
MAXLINELENGTH := 1048576

# Parallel jobs: -P up to 100 on the command line (more from a makefile), for
# the processors of a large machine or the extra jobs of distributed compiles.
MAXPROCESSLIMIT := 1024

# Shells.  Single recipe lines run directly unless they hold one of the
# shell metacharacters; group recipes are written to a script and run by
# the group shell.
SHELL       := /bin/sh
SHELLFLAGS  := -ce
SHELLMETAS  := !\#$$&'()*;<=>?[\]^`|~"
GROUPSHELL  := $(SHELL)
GROUPFLAGS  := -e
GROUPSUFFIX := .sh

# Out-of-tree builds: the folder of a target, with its parents, is created
# right before the target's recipe runs.  Set it empty to turn this off.
.MKDIRS := yes

# Names tried for the user makefile: after the built-in makefile.mk and
# Makefile, the lower-case makefile usual on case-sensitive file systems.
.MAKEFILES : makefile

# Running radad again from a recipe.
MAKE = $(MAKECMD) $(MFLAGS)

# Tools.  The flags the rules below pass (CFLAGS, CXXFLAGS, CPPFLAGS,
# ASFLAGS, LDFLAGS, LDLIBS) are left undefined, so that a makefile gives them
# a default with *=, as in  CFLAGS *= -O2 -g.
RM       = rm -f
CC       = cc
CXX      = c++
AS       = as
CPP      = $(CC) -E
AR       = ar
ARFLAGS  = rv
RANLIB   = ranlib

# The tools and flags set in the environment replace the values above; the
# makefile and the command line still win over them.
.IMPORT .IGNORE : CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LDLIBS AR ARFLAGS

# Header dependencies.  With DEPFILES set to a non-empty value (y), the
# compile rules below also pass DEPFLAGS, so that the compiler writes x.d
# beside x.o, listing the headers x.o was made from; a makefile reads them
# with the line
#     .INCLUDE .IGNORE .NOINFER : $(OBJS:.o=.d)
# placed after its first rule.  DEPFILES also sets .EMPTYRULES: a header
# that was deleted since is then taken as made by the empty rule the
# compiler wrote for it, and its users are made again.
DEPFLAGS    = -MMD -MP
_DEPFLAGS   = $(!null,$(DEPFILES) "$(DEPFLAGS)")
.EMPTYRULES = $(DEPFILES)

# Compiling.
%.o : %.c
	$(CC) $(CFLAGS) $(CPPFLAGS) -c -o $@ $<$(_DEPFLAGS:^" ")

%.o : %.cpp
	$(CXX) $(CXXFLAGS) $(CPPFLAGS) -c -o $@ $<$(_DEPFLAGS:^" ")

%.o : %.cc
	$(CXX) $(CXXFLAGS) $(CPPFLAGS) -c -o $@ $<$(_DEPFLAGS:^" ")

%.o : %.cxx
	$(CXX) $(CXXFLAGS) $(CPPFLAGS) -c -o $@ $<$(_DEPFLAGS:^" ")

%.o : %.s
	$(AS) $(ASFLAGS) -o $@ $<

%.o : %.S
	$(CC) $(ASFLAGS) $(CPPFLAGS) -c -o $@ $<$(_DEPFLAGS:^" ")

# Linking a program from the object file of the same name.
% : %.o
	$(CC) $(LDFLAGS) -o $@ $< $(LDLIBS)

# Archives: a library lists its members as prerequisites; the members that
# changed since the library was last written are put into it.
%.a .LIBRARY .PRECIOUS :
	$(AR) $(ARFLAGS) $@ $?
	$(RANLIB) $@

# Intermediate files of an inference chain are removed once used.
.REMOVE :
	$(RM) $<
