// SDL's X11 backend opens D-Bus, whose library keeps an allocation to the
// end of the process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
