// Fontconfig keeps its font cache until the process ends (nothing in Qt asks it to let go), and
// LeakSanitizer, in the sanitizer build, would count that cache as lost.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
