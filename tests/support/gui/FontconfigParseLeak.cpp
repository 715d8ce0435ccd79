// With Pango 1.50 over fontconfig 2.14, each font map made over the system
// configuration loses a few blocks fontconfig allocated while parsing it
// (inside expat's callbacks), which the leak checker of the sanitizer build
// reports at exit. fontconfig is built without frame pointers, so the
// checker's stacks end inside libfontconfig and the suppression can only
// name the library. GUI test programs link this file; leaks of our own
// memory, Pango's and cairo's are still reported.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
