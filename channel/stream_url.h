// Stream URLs: the forms a channel's URL may take (the pattern table in
// stream_url.cpp, tried in order) and the matcher they are read with. A new
// form is a row of that table; its fields must be those of ChannelInfo.
//
// The matcher is the C library's formatted input reduced to the conversions
// the patterns use: literal characters, white space, "%N[set]" / "%N[^set]"
// and "%i". It reads exactly as sscanf reads these conversions, without
// pulling its general formatted-input machinery into the binary.
#pragma once

#include "channel/channel_types.h"

// Parses one stream URL. Returns 1 and fills host, port, login, password and
// path of out (other fields untouched) when one of the patterns matches, else 0.
int ParseStreamUrl(const char* entry, ChannelInfo* out);

// Matches input against format and stores each conversion into the next of
// slots: a char array of width+1 bytes for "%N[...]", an int for "%i".
// Returns the number of conversions stored, or -1 when the input ended before
// the first one (as sscanf does).
int ScanText(const char* input, const char* format, void* const* slots);
