// Allocation functions that let FreedMemoryWatch see every block before it is freed.

#include "tests/freed_memory_watch.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

#if VELMORA_FREED_MEMORY_WATCH
// New memory comes zeroed, so that a freed block holds nothing but what its owner wrote. Each
// is kept out of line: the compiler must not see free() meet memory from operator new.
__attribute__((noinline)) void* operator new(std::size_t size) {
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

__attribute__((noinline)) void operator delete(void* block) noexcept {
  FreedMemoryWatch::check(block, block == nullptr ? 0 : malloc_usable_size(block));
  std::free(block);
}

__attribute__((noinline)) void operator delete(void* block, std::size_t size) noexcept {
  FreedMemoryWatch::check(block, size);
  std::free(block);
}

#endif
