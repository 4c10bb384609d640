# A small C program. The objects are made by the %-rule for C in the
# start-up makefile; this file only adds what it cannot know.
CFLAGS := -O2 -Wall
OBJS   := main.o greet.o

hello : $(OBJS)
	$(CC) $(CFLAGS) -o $@ $(OBJS)

# Every object also depends on the shared header.
$(OBJS) : greet.h

clean :
	$(RM) hello $(OBJS)
