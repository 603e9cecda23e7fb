// The program links the stand-in of probe_library: the library is not loaded before the first
// call, every argument arrives as passed, and first calls racing on many threads all bind.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

long probe_integers(long a, long b, long c, long d, long e, long f, long g, long h);
double probe_mixed(double x0, long a, double x1, double x2, double x3, double x4, double x5, double x6,
                   double x7, double x8, long b);
double probe_variadic(int count, ...);

static int failed;
static int passed;

static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

static int loaded(void) {
  void* handle = dlopen("libambrel_lazy_probe.so", RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != NULL;
}

enum { kThreads = 8 };
static pthread_barrier_t start;
static double results[kThreads];

static void* first_call(void* arg) {
  long i = (long)arg;
  pthread_barrier_wait(&start);
  // Each thread's first call of this function goes through the binder at the same time.
  results[i] = probe_mixed(0.5, i, 1, 2, 3, 4, 5, 6, 7, 8, 2);
  return NULL;
}

int main(void) {
  check(!loaded(), "the library is not loaded before its first call");

  pthread_t threads[kThreads];
  pthread_barrier_init(&start, NULL, kThreads);
  for (long i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, first_call, (void*)i);
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  for (long i = 0; i < kThreads; ++i) {
    const double want = 0.5 + 2 * 1 + 3 * 2 + 4 * 3 + 5 * 4 + 6 * 5 + 7 * 6 + 8 * 7 + 9 * 8 + (double)(i * 100 + 2000);
    check(results[i] == want, "racing first calls of a mixed float and integer call");
  }
  check(loaded(), "the first call loaded the library");

  check(probe_integers(1, 2, 3, 4, 5, 6, 7, 8) == 204, "eight integer arguments, two on the stack");
  check(probe_integers(-1, 0, 0, 0, 0, 0, 0, 1) == 7, "the second call goes straight to the library");
  check(probe_variadic(4, 10L, 0.25, 20L, 0.5) == 30.75, "a variadic call keeps the vector-register count");
  check(probe_variadic(0) == 0, "a variadic call without arguments");

  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
