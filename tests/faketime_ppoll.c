/* ppoll for a program run under libfaketime with a speed-up (FAKETIME="+0 xN").
 *
 * libfaketime 0.9.10 divides only the whole seconds of a ppoll timeout by N and leaves the
 * fraction as it is: a wait of 0.999 s lasts 0.999 real seconds, ten of the program's own at
 * N = 10, so the echo client's one-second grid and its time limit come out wrong. poll, select,
 * epoll_wait, nanosleep and clock_nanosleep are scaled right and need nothing of this.
 * Preloaded ahead of libfaketime, this ppoll divides the whole timeout by N and hands it to the
 * kernel itself. Built and preloaded by tests/faketime.py; plain C, no sanitizer, so that the
 * non-instrumented programs on the way (ip, setpriv) load it too.
 */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* N of FAKETIME="+0 xN", or 1 when the variable gives no rate. */
static long double rate(void) {
  const char* spec = getenv("FAKETIME");
  const char* x = spec ? strchr(spec, 'x') : NULL;
  long double r = x ? strtold(x + 1, NULL) : 1.0L;
  return r > 0 ? r : 1.0L;
}

int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask) {
  struct timespec scaled;
  struct timespec* t = NULL;
  if (timeout != NULL) {
    long double ns = ((long double)timeout->tv_sec * 1e9L + timeout->tv_nsec) / rate();
    scaled.tv_sec = (time_t)(ns / 1e9L);
    scaled.tv_nsec = (long)(ns - (long double)scaled.tv_sec * 1e9L);
    t = &scaled;
  }
  /* The kernel takes the size of the signal mask in bytes. */
  return (int)syscall(SYS_ppoll, fds, nfds, t, mask, mask != NULL ? _NSIG / 8 : 0);
}
