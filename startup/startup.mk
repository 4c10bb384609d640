# Start-up makefile for radad on Linux, read before the user makefile.
# Every definition here may be overridden by the user makefile, by the
# command line or, with -e/-E, by the environment.

# Shells.  Single recipe lines run directly unless they hold one of the
# shell metacharacters; group recipes are written to a script and run by
# the group shell.
SHELL       := /bin/sh
SHELLFLAGS  := -ce
SHELLMETAS  := !\#$$&'()*;<=>?[\]^`|~"
GROUPSHELL  := $(SHELL)
GROUPFLAGS  := -e
GROUPSUFFIX := .sh

# Names tried for the user makefile: after the built-in makefile.mk and
# Makefile, the lower-case makefile usual on case-sensitive file systems.
.MAKEFILES : makefile

# Running radad again from a recipe.
MAKE = $(MAKECMD) $(MFLAGS)

# Tools and their flags.
RM       = rm -f
CC       = cc
CXX      = c++
AS       = as
CPP      = $(CC) -E
AR       = ar
ARFLAGS  = rv
RANLIB   = ranlib
CFLAGS   =
CXXFLAGS =
CPPFLAGS =
ASFLAGS  =
LDFLAGS  =
LDLIBS   =

# Compiling.
%.o : %.c
	$(CC) $(CFLAGS) $(CPPFLAGS) -c -o $@ $<

%.o : %.cpp
	$(CXX) $(CXXFLAGS) $(CPPFLAGS) -c -o $@ $<

%.o : %.cc
	$(CXX) $(CXXFLAGS) $(CPPFLAGS) -c -o $@ $<

%.o : %.cxx
	$(CXX) $(CXXFLAGS) $(CPPFLAGS) -c -o $@ $<

%.o : %.s
	$(AS) $(ASFLAGS) -o $@ $<

%.o : %.S
	$(CC) $(ASFLAGS) $(CPPFLAGS) -c -o $@ $<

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
