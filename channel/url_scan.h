// The formatted-input matching that stream URLs are parsed with, reduced to
// the conversions their patterns use: literal characters, white space,
// "%N[set]" / "%N[^set]" and "%i". It reads exactly as the C library's sscanf
// reads these conversions, without pulling its general formatted-input
// machinery into the binary.
#pragma once

// Matches input against format and stores each conversion into the next of
// slots: a char array of width+1 bytes for "%N[...]", an int for "%i".
// Returns the number of conversions stored, or -1 when the input ended before
// the first one (as sscanf does).
int ScanText(const char* input, const char* format, void* const* slots);
