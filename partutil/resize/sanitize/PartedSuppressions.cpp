// Sanitizer builds only. The partition library's start-up reads the line that dmidecode
// printed even when it printed none (no dmidecode, or no firmware tables to read), past
// the end of the buffer; that read is the library's, so reports from interceptors the
// library calls are let pass. Every program that links the library gets this.
extern "C" const char* __asan_default_options() { return "suppressions=" PARTED_SUPPRESSIONS; }
