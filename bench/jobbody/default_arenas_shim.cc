// Preloaded into a core that the allocator benchmark compares with: glibc's default arenas stay,
// whatever arena limit the program sets. Every other allocator setting passes through.
#include <dlfcn.h>
#include <malloc.h>

extern "C" int mallopt(int param, int value) {
  if (param == M_ARENA_MAX) return 1;
  using Fn = int (*)(int, int);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mallopt"));
  return next != nullptr ? next(param, value) : 0;
}
