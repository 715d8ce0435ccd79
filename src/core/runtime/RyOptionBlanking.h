// Blanking an option's value in the process's own argument vector: any
// local user reads /proc/<pid>/cmdline, so a secret given on the command
// line is overwritten with 'x' once the arguments were parsed (the parsed
// map keeps the value; the length stays, the text is gone).
//
// Forms, as RyCoreApplication parses them: "--name=value" and "-name=value"
// (the bytes after '='), "--name value ..." and "-name value ..." (the next
// words up to the next one starting with '-'). Other options, and names that
// only start with `name`, are untouched.
//
// Threads: before any other thread reads argv (start-up).
#pragma once

// True when some value was blanked.
bool blankOptionValue(int argc, char** argv, const char* name);
