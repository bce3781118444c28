// Preloaded into the Python tests of ports and connections (scripts/crowded.sh, stage "held"): a
// thread that the interpreter did not start, and so one of the SDK's, is held for
// VEXA_HOLD_AFTER_CLOSE_MS milliseconds right after it closes a terminal or a socket. Whatever
// the SDK does after such a close (its records of the end of a loop or a connection) then comes
// that much later, as on a machine that stalls the thread there; a test that waits for the close
// and reads what follows it fails every run instead of one in five.
//
// Without the variable, or in a process without the interpreter, nothing is held: the library
// may be handed on to every child process a test starts.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef int (*close_fn)(int);
typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static __thread int held_thread;  // set in the threads whose closes are held

static long hold_ms(void) {
  static atomic_long cached = -1;
  long ms = atomic_load(&cached);
  if (ms < 0) {
    const char* text = getenv("VEXA_HOLD_AFTER_CLOSE_MS");
    ms = text ? strtol(text, NULL, 10) : 0;
    if (ms < 0) ms = 0;
    atomic_store(&cached, ms);
  }
  return ms;
}

// The interpreter's own threads are made by its PyThread_start_new_thread: a thread whose
// creator's code lies in the object that defines it is the interpreter's (threading, asyncio's
// workers); any other (std::thread in the SDK, and the libraries it uses) is held. NULL when no
// interpreter is in the process.
static const void* interpreter_base(void) {
  void* start = dlsym(RTLD_DEFAULT, "PyThread_start_new_thread");
  Dl_info info;
  if (!start || !dladdr(start, &info)) return NULL;
  return info.dli_fbase;
}

struct start {
  void* (*routine)(void*);
  void* arg;
};

static void* held_start(void* p) {
  struct start s = *(struct start*)p;
  free(p);
  held_thread = 1;
  return s.routine(s.arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  static create_fn real;
  if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  if (hold_ms() > 0) {
    const void* interpreter = interpreter_base();
    Dl_info caller;
    if (interpreter && dladdr(__builtin_return_address(0), &caller) && caller.dli_fbase != interpreter) {
      struct start* s = malloc(sizeof *s);
      if (s) {
        s->routine = routine;
        s->arg = arg;
        int rc = real(thread, attr, held_start, s);
        if (rc != 0) free(s);
        return rc;
      }
    }
  }
  return real(thread, attr, routine, arg);
}

int close(int fd) {
  static close_fn real;
  if (!real) real = (close_fn)dlsym(RTLD_NEXT, "close");
  if (!held_thread) return real(fd);
  struct stat st;
  const int held = fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd)));
  const int rc = real(fd);
  const int saved = errno;
  if (held) {
    const long ms = hold_ms();
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  errno = saved;
  return rc;
}
