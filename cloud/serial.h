// The camera serial: read from the camera system's hardware-information
// command at start-up, when enable_ezviz=1, to stand as the hardware identifier.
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

// How long the command's output is waited for: up to kSerialDeadlineMs in
// all while the command runs (a camera's flash is slow at boot), and no more
// than kSerialGraceMs after it has exited (a child it left may hold its
// output open; what it printed is in the pipe by then).
const int kSerialDeadlineMs = 30000;
const int kSerialGraceMs = 2000;

// Reads the camera serial from the output of the hardware-information command
// into serial (20 bytes). 1 when a serial was found and copied, else 0; -1
// (logged) when the command cannot be started. Reads no more than the first
// two lines, waited for as above; a second line the deadline cuts gives no
// serial (and a line that names the deadline). Then ends the command and
// anything left in its process group, and reaps it.
int GetUUIDEZ(char* serial);

// GetUUIDEZ with the waits given, in ms.
int ReadCameraSerial(char* serial, int deadline_ms, int grace_ms);
