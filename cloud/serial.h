#pragma once

// The serial in one line (the command's second line): the third sub-field,
// cut at 'C' and 'R', of the first '-' field that contains "CCRR", with every
// CR, LF and blank removed. 1 with it in found (room for the whole line),
// 0 when the line gives none. Pure: no output, no state.
int ParseSerialLine(const char* line, char* found);

// Removes from the environment what would let it steer the shell that runs
// the hardware-information command beyond the PATH lookup (ENV, BASH_ENV,
// IFS, exported shell functions and the like). Main thread, start-up only.
void SanitizeShellEnvironment();

// Reads the camera serial from the output of the hardware-information command
// into serial (20 bytes). 1 when a serial was found and copied, else 0.
// Reads no more than the first two lines, then closes the pipe and waits for
// the command (one that goes on writing ends on SIGPIPE). Ends the process with status 1 when the command cannot be started.
int GetUUIDEZ(char* serial);
