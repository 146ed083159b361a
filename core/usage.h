// What `korvo --help` (or -h) and `korvo --version` print: the options from
// their table (core/option_table.h), or the build's version text. Asked
// before anything else, the single-instance lock included, so a user who
// types them never starts the service or holds its lock.
#pragma once

// Returns -1 when no argument after the program's name is exactly "--help",
// "-h" or "--version" (the service then starts as always); otherwise the
// exit status for the first of them: 0 once the answer is written to
// standard output, 1 when it could not be.
int AnswerUsage(int argc, char** argv);
