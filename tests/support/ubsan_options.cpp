// The undefined-behaviour checker's defaults for the programs that host WebKit in a sanitizer
// build (the agent, the shell's probe and its desktop tests): the suppressions of
// tests/ubsan.supp and a stack with every report. UBSAN_OPTIONS still overrides each of them.

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" TAVREL_UBSAN_SUPPRESSIONS;
}
