// The stack of the running thread: the room left on it, for guards against
// deep recursion, and more of it for recursion that is deep by right.
#include "../radad.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <exception>

// Lowest usable address of this thread's stack; 0 until it is looked up,
// 1 when the system cannot tell.
static thread_local uintptr_t _stack_low = 0;
static thread_local size_t _stack_size = 0;

// Looks up the stack of the running thread once; for the first thread its
// size follows the stack limit (RLIMIT_STACK) as the system reports it.
static void _find_stack() {
  _stack_low = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void *addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0) {
    _stack_low = (uintptr_t)addr;
    _stack_size = size;
  }
  pthread_attr_destroy(&attr);
}

size_t Stack_room(size_t *total) {
  if (_stack_low == 0) _find_stack();
  if (total != nullptr) *total = _stack_size;
  if (_stack_size == 0) return SIZE_MAX;
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  return here > _stack_low ? here - _stack_low : 0;
}

// What the thread of Call_on_new_stack runs, and what it brings back.
struct STACKCALL {
  void (*sc_fn)(void *);
  void *sc_arg;
  sigset_t sc_mask;            // the caller's signal mask, the thread's while it runs
  std::exception_ptr sc_error; // thrown by sc_fn, thrown again in the caller
};

static void *_stack_thread(void *p) {
  STACKCALL *sc = (STACKCALL *)p;
  pthread_sigmask(SIG_SETMASK, &sc->sc_mask, nullptr);
  try {
    sc->sc_fn(sc->sc_arg);
  } catch (...) {
    sc->sc_error = std::current_exception();
  }
  // A signal that comes now waits for the caller, which takes it up again.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  return nullptr;
}

void Call_on_new_stack(void (*fn)(void *), void *arg, size_t size) {
  STACKCALL sc{fn, arg, {}, nullptr};
  sigset_t all;
  sigfillset(&all);
  // While the thread runs, the caller takes no signal: they go to the thread,
  // whose waits they must interrupt.
  pthread_sigmask(SIG_SETMASK, &all, &sc.sc_mask);
  pthread_attr_t attr;
  pthread_t tid;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, size);
  if (rc == 0) rc = pthread_create(&tid, &attr, _stack_thread, &sc);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(tid, nullptr);
  pthread_sigmask(SIG_SETMASK, &sc.sc_mask, nullptr);
  if (rc != 0) No_ram();
  if (sc.sc_error) std::rethrow_exception(sc.sc_error);
}
