# A small C program. The objects are made by the %-rule for C in the
# start-up makefile; this file only adds what it cannot know.
CFLAGS   := -O2 -Wall
OBJS     := main.o greet.o

# The compile rules also write main.d and greet.d, which list the headers
# each object was made from.
DEPFILES := y

hello : $(OBJS)
	$(CC) $(CFLAGS) -o $@ $(OBJS)

clean :
	$(RM) hello $(OBJS) $(OBJS:.o=.d)

# The headers of each object, as the compiler found them on the last build;
# missing before the first one.
.INCLUDE .IGNORE .NOINFER : $(OBJS:.o=.d)
