// g++ keeps its UBSan runtime apart from ASan's, so libFuzzer's crash hook never hears of an
// undefined-behaviour stop. Aborting instead lets libFuzzer catch the signal and save the input.
// A flag set in UBSAN_OPTIONS at run time overrides its value here.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
