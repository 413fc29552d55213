// Compiled-in sanitizer defaults for the set-user-ID test copy of
// vesk-rec-session: a set-user-ID process cannot read its own environment
// through /proc (so ASAN_OPTIONS is not seen) and cannot be traced, which
// LeakSanitizer needs at exit; leak checking is therefore switched off here.
// Leaks of the same code are still checked in the unprivileged tests.
extern "C" const char *__lsan_default_options()
{
    return "detect_leaks=0";
}
