// A thread of C code, started from Python through ctypes: it runs no Python, so only its name (its
// starter's) says whose it is. It sleeps, then writes a file, then ends.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct c_thread_work {
  char path[4096];
  long milliseconds;
};

static void* c_thread_main(void* arg) {
  struct c_thread_work* work = arg;
  struct timespec pause = {work->milliseconds / 1000, (work->milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  FILE* file = fopen(work->path, "w");
  if (file != NULL) {
    fputs("done", file);
    fclose(file);
  }
  free(work);
  return NULL;
}

// Starts the thread, detached: after `milliseconds` it writes "done" to `path`. Answers 0, or the
// error of pthread_create.
int kiv_test_start_c_thread(const char* path, long milliseconds) {
  struct c_thread_work* work = calloc(1, sizeof *work);
  if (work == NULL) return -1;
  strncpy(work->path, path, sizeof work->path - 1);
  work->milliseconds = milliseconds;
  pthread_t thread;
  const int error = pthread_create(&thread, NULL, c_thread_main, work);
  if (error != 0) {
    free(work);
    return error;
  }
  pthread_detach(thread);
  return 0;
}
