#pragma once

#include "core/settings.h"

// The local HTTP server on the calling thread; never returns.
void RunHttpServer(const ServiceSettings* s);
