/* A stand-in for gnuplot.exe in the Windows tests: reads the script it was
   given, refuses one without a PNG terminal or an output, keeps a copy of
   it where MORVEL_GNUPLOT_KEEP says, and writes a small PNG where the
   script's `set output` says. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "stand-in gnuplot: one script expected, %d arguments given\n", argc - 1);
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    fprintf(stderr, "stand-in gnuplot: cannot read %s\n", argv[1]);
    return 2;
  }
  static char script[1 << 22];
  const size_t n = fread(script, 1, sizeof script - 1, f);
  fclose(f);
  script[n] = '\0';
  const char *keep = getenv("MORVEL_GNUPLOT_KEEP");
  if (keep && *keep) {
    FILE *k = fopen(keep, "wb");
    if (k) {
      fwrite(script, 1, n, k);
      fclose(k);
    }
  }
  if (!strstr(script, "set terminal pngcairo")) {
    fprintf(stderr, "stand-in gnuplot: no PNG terminal in the script\n");
    return 1;
  }
  /* set output '...', '' standing for one quote */
  const char *at = strstr(script, "set output '");
  if (!at) {
    fprintf(stderr, "stand-in gnuplot: no output in the script\n");
    return 1;
  }
  at += strlen("set output '");
  char out[4096];
  size_t m = 0;
  while (*at && m + 1 < sizeof out) {
    if (at[0] == '\'' && at[1] == '\'') {
      out[m++] = '\'';
      at += 2;
    } else if (at[0] == '\'') {
      break;
    } else {
      out[m++] = *at++;
    }
  }
  out[m] = '\0';
  FILE *png = fopen(out, "wb");
  if (!png) {
    fprintf(stderr, "stand-in gnuplot: cannot write %s\n", out);
    return 1;
  }
  static const unsigned char picture[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                          0, 0, 0, 0, 'I', 'E', 'N', 'D'};
  fwrite(picture, 1, sizeof picture, png);
  fclose(png);
  return 0;
}
