#include "defaults.h"
#include "service/startup.h"

// The version text (see defaults.h). The empty asm takes its address, so the
// compiler emits it and the linker's section garbage collection keeps it.
static const char kVersionText[] = KORVO_VERSION_TEXT;

int main(int argc, char** argv) {
  __asm__ __volatile__("" : : "r"(kVersionText));
  return ServiceMain(argc, argv);
}
