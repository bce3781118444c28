// Preloaded into the tests of ports and connections (scripts/crowded.sh, stage "held"): one of the
// SDK's threads is held for VEXA_HOLD_AFTER_CLOSE_MS milliseconds right after it closes a terminal
// or a socket. Whatever the SDK does after such a close (its records of the end of a loop or a
// connection) then comes that much later, as on a machine that stalls the thread there; a test
// that waits for the close and reads what follows it fails every run instead of one in five.
//
// Which threads are the SDK's: in a process with the interpreter, those the interpreter did not
// start (the SDK's runtime, the libraries it uses); in one without (the C++ tests), every thread
// but the main one, which runs the test's own code, so that its closes of the device's and the
// peer's ends are not slowed. Without the variable nothing is held: the library may be handed on
// to every child process a test starts.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
// workers). NULL when no interpreter is in the process.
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
    const int held = !interpreter ||
                     (dladdr(__builtin_return_address(0), &caller) && caller.dli_fbase != interpreter);
    struct start* s = held ? malloc(sizeof *s) : NULL;
    if (s) {
      s->routine = routine;
      s->arg = arg;
      int rc = real(thread, attr, held_start, s);
      if (rc != 0) free(s);
      return rc;
    }
  }
  return real(thread, attr, routine, arg);
}

// A socket, or a terminal device. Told by the descriptor's path, not by asking the terminal: a pty
// slave whose master has closed answers no terminal request, and its close after the hang-up is
// the very one to hold.
static int holds_at_close(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISSOCK(st.st_mode)) return 1;
  if (!S_ISCHR(st.st_mode)) return 0;
  char link[64], path[256];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return isatty(fd);
  path[n] = '\0';
  static const char* const terminals[] = {"/dev/pts/", "/dev/tty", "/dev/ptmx", "/dev/rfcomm"};
  for (size_t i = 0; i < sizeof terminals / sizeof terminals[0]; ++i) {
    if (strncmp(path, terminals[i], strlen(terminals[i])) == 0) return 1;
  }
  return isatty(fd);
}

int close(int fd) {
  static close_fn real;
  if (!real) real = (close_fn)dlsym(RTLD_NEXT, "close");
  if (!held_thread) return real(fd);
  const int held = holds_at_close(fd);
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
