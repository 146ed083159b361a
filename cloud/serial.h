#pragma once

// Reads the camera serial from the output of the hardware-information command
// into serial (20 bytes). 1 when a serial was found and copied, else 0.
// Ends the process with status 1 when the command cannot be started.
int GetUUIDEZ(char* serial);
