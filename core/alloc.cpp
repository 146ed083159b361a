// The service's allocation functions, linked into the service binary only.
// The service is built without exceptions: running out of memory ends the
// process (nothing useful can go on without it), and the nothrow forms return
// null as usual. Defining them here keeps the C++ library's exception support
// (unwinder, type information, the name demangler of its terminate handler:
// tens of kilobytes in a static binary) out of the firmware.
#include <stdlib.h>

#include <new>

void* operator new(size_t n) {
  void* p = malloc(n != 0 ? n : 1);
  if (p == nullptr) abort();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
