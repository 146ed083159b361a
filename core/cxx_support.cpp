// The C++ runtime pieces the service needs, linked into the service binary
// only. The service is built without exceptions, so nothing here throws:
// running out of memory, or a standard container asked for more than it can
// hold, ends the process (nothing useful can go on after either), and the
// nothrow allocation forms return null as usual. Defining these here keeps the
// C++ library's exception support (unwinder, type information, the name
// demangler of its terminate handler: tens of kilobytes in a static binary)
// out of the firmware.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace {
[[noreturn]] void Fatal(const char* what) {
  static const char kHead[] = "[KORVO]fatal: ";
  // Best effort on the way out: a failed write changes nothing.
  if (write(STDERR_FILENO, kHead, sizeof kHead - 1) >= 0 && what != nullptr &&
      write(STDERR_FILENO, what, strlen(what)) >= 0) {
    (void)!write(STDERR_FILENO, "\n", 1);
  }
  abort();
}

// malloc(n), or null for a size no object can have: an array new whose
// count overflows asks for SIZE_MAX, and no C library can give more than
// PTRDIFF_MAX bytes. (Said here, the compiler sees that such a size never
// reaches malloc, even where it inlines these across the program.)
void* Allocate(size_t n) {
  if (n > (size_t)PTRDIFF_MAX) return nullptr;
  return malloc(n != 0 ? n : 1);
}
}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) Fatal("out of memory");
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

// The tag of the nothrow allocation forms (the channel table uses one): with
// it defined here, a dynamically linked service loads no C++ library at all.
namespace std {
const nothrow_t nothrow{};
}  // namespace std

// The library's error reports from inline container code. All of them are
// defined, so the library's own set (one object) is never linked beside these.
namespace std {
void __throw_bad_exception() { Fatal("bad exception"); }
void __throw_bad_alloc() { Fatal("out of memory"); }
void __throw_bad_array_new_length() { Fatal("bad array length"); }
void __throw_bad_cast() { Fatal("bad cast"); }
void __throw_bad_typeid() { Fatal("bad typeid"); }
void __throw_logic_error(const char* what) { Fatal(what); }
void __throw_domain_error(const char* what) { Fatal(what); }
void __throw_invalid_argument(const char* what) { Fatal(what); }
void __throw_length_error(const char* what) { Fatal(what); }
void __throw_out_of_range(const char* what) { Fatal(what); }
void __throw_out_of_range_fmt(const char* what, ...) { Fatal(what); }
void __throw_runtime_error(const char* what) { Fatal(what); }
void __throw_range_error(const char* what) { Fatal(what); }
void __throw_overflow_error(const char* what) { Fatal(what); }
void __throw_underflow_error(const char* what) { Fatal(what); }
}  // namespace std
