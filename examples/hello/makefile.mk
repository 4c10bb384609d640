# A small C program built with explicit rules.
CC      := cc
CFLAGS  := -O2 -Wall
OBJS    := main.o greet.o

hello : $(OBJS)
	$(CC) $(CFLAGS) -o $@ $(OBJS)

main.o : main.c greet.h
	$(CC) $(CFLAGS) -c main.c

greet.o : greet.c greet.h
	$(CC) $(CFLAGS) -c greet.c

clean :
	rm -f hello $(OBJS)
