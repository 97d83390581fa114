// Settings a sanitized build of each of our programs starts with (the tests' and the program's
// own). ASAN_OPTIONS in the environment still overrides them.
//
// The leak check of this sanitizer release reads a dynamic TLS block that starts 16 bytes into a
// page as one behind an old C library's header and scans the range the bytes in front of it make
// up: the check then crashes ("Tracer caught signal 11"), as often as the heap puts such a block
// there. Those blocks are heap blocks the thread's own descriptor reaches, so the check still sees
// through them when the sanitizer does not follow __tls_get_addr.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
