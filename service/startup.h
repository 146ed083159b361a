// The service's start-up: the top of the build's layers, the one place that
// knows every subsystem.
#pragma once

// The service's start-up sequence. Returns only with exit status 1 on a
// start-up failure; otherwise it never returns.
int ServiceMain(int argc, char** argv);
