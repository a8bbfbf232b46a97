/* Links against the installed library through its header and prints the
   reaction heats. */
#include <stdio.h>

#include <morvel.h>

int main(void) {
  const double xin[1] = {0};
  const int64_t nin[1] = {0}, nout[1] = {0}, kin[2] = {1, 1}, kout[1] = {2};
  double yout[4] = {0};
  MORVEL_PUGCTHT(xin, nin, yout, nout, kin, kout, NULL);
  printf("%.9g %.9g %.9g\n", yout[1], yout[2], yout[3]);
  printf("morvel %s (%d.%d.%d)\n", MORVEL_VERSION_STRING, MORVEL_VERSION_MAJOR,
         MORVEL_VERSION_MINOR, MORVEL_VERSION_PATCH);
  return 0;
}
