// Planted for the include-walls check (tests/source/CMakeLists.txt): the first
// include is the layers' form and passes; each of the others would compile
// next to a layer's files, and must be refused.
#pragma once
#include "core/log.h"
#include "../channel/stream_url.h"
# include <core/../channel/chloop.h>
#include "/usr/include/stdio.h"
