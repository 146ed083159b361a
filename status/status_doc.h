#pragma once

#include "channel/channel_table.h"

// Body of the status-file thread; arg is the channel table. Never returns.
void* StatusSave(void* arg);
