// Run with the hold library preloaded, in a process without the interpreter as the C++ tests are:
// a thread it starts must be held at its close of a socket and of a terminal whose master has
// gone, and the main thread at neither. Prints what each close took; fails unless each is as it
// must be. Usage: vexa_hold_check HOLD_MS (the same value as VEXA_HOLD_AFTER_CLOSE_MS).
#define _GNU_SOURCE
#include <pthread.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct close_job {
  const char* what;
  int fd;
  double took_ms;
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void* timed_close(void* p) {
  struct close_job* job = p;
  const double start = now_ms();
  close(job->fd);
  job->took_ms = now_ms() - start;
  return NULL;
}

// A held close takes the whole hold, since the hold sleeps it out after the close; one that is not
// held takes no time of the hold's, so any bound below it parts the two.
static int judge(const struct close_job* job, int on_thread, long hold_ms) {
  const int held = job->took_ms >= (double)hold_ms;
  printf("%s, closed by the %s: %.1f ms (%s)\n", job->what, on_thread ? "thread it started" : "main thread",
         job->took_ms, held ? "held" : "not held");
  return held == on_thread;
}

int main(int argc, char** argv) {
  const long hold_ms = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
  if (hold_ms <= 0) {
    fprintf(stderr, "usage: %s HOLD_MS\n", argv[0]);
    return 2;
  }
  int master = -1, slave = -1, pair[2];
  if (openpty(&master, &slave, NULL, NULL, NULL) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    perror("openpty or socketpair");
    return 2;
  }
  close(master);  // the device goes: the slave is hung up and no longer a terminal to isatty()
  struct close_job on_thread[] = {{"a hung-up terminal", slave, 0}, {"a socket", pair[0], 0}};
  int ok = 1;
  for (size_t i = 0; i < sizeof on_thread / sizeof on_thread[0]; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, timed_close, &on_thread[i]) != 0) return 2;
    pthread_join(thread, NULL);
    ok &= judge(&on_thread[i], 1, hold_ms);
  }
  struct close_job on_main = {"a socket", pair[1], 0};
  timed_close(&on_main);
  ok &= judge(&on_main, 0, hold_ms);
  return ok ? 0 : 1;
}
