// Preloaded into a Python interpreter: reports every function-local static that the library named
// by KIV_STATIC_WATCH_LIBRARY (a path's end) makes once kiv_static_watch_start() has been called.
// A static is made under its guard (__cxa_guard_acquire answers 1 to the thread that makes it); a
// child of fork() made while another thread was making one would wait for ever on its guard. Each
// report is a line "static <offset in the library>" on standard error, written as it comes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int (*real_acquire)(int64_t*);
static volatile int watching;
static __thread int reporting;

void kiv_static_watch_start(void) { watching = 1; }

int __cxa_guard_acquire(int64_t* guard) {
  if (real_acquire == NULL) {
    void* library = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    real_acquire = (int (*)(int64_t*))dlsym(library, "__cxa_guard_acquire");
    if (real_acquire == NULL) abort();
  }
  const int making = real_acquire(guard);
  if (making && watching && !reporting) {
    reporting = 1;
    const char* wanted = getenv("KIV_STATIC_WATCH_LIBRARY");
    Dl_info info;
    void* caller = __builtin_return_address(0);
    if (wanted != NULL && dladdr(caller, &info) != 0 && info.dli_fname != NULL) {
      const size_t have = strlen(info.dli_fname);
      const size_t want = strlen(wanted);
      if (have >= want && strcmp(info.dli_fname + have - want, wanted) == 0) {
        char line[64];
        const int n = snprintf(line, sizeof line, "static %#lx\n",
                               (unsigned long)((char*)caller - (char*)info.dli_fbase));
        if (n > 0) (void)!write(2, line, (size_t)n);
      }
    }
    reporting = 0;
  }
  return making;
}
