// The room left on the stack of the running thread, for guards against deep recursion.
#include "../radad.h"

#include <pthread.h>

#include <cstdint>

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
