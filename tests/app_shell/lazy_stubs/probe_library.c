// A library the test reaches only through its stand-in: arguments of every register class, a
// variadic call and one that passes arguments on the stack.
#include <stdarg.h>

long probe_integers(long a, long b, long c, long d, long e, long f, long g, long h) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

double probe_mixed(double x0, long a, double x1, double x2, double x3, double x4, double x5, double x6,
                   double x7, double x8, long b) {
  return x0 + 2 * x1 + 3 * x2 + 4 * x3 + 5 * x4 + 6 * x5 + 7 * x6 + 8 * x7 + 9 * x8 + (double)(a * 100 + b * 1000);
}

double probe_variadic(int count, ...) {
  va_list ap;
  va_start(ap, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += (i % 2) ? va_arg(ap, double) : (double)va_arg(ap, long);
  va_end(ap);
  return sum;
}
