/* A Windows host that knows nothing of morvel but its header: it loads
   morvel.dll by name (from its own folder, as Windows searches first),
   calls the kinetics on the example state and reads the DLL's version
   resource as any Windows program can.  Not linked against any morvel
   import library. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "morvel.h"

static const char *version_string(void *info, const char *key) {
  char query[128];
  char *value = NULL;
  UINT len = 0;
  snprintf(query, sizeof query, "\\StringFileInfo\\040904b0\\%s", key);
  if (!VerQueryValueA(info, query, (void **)&value, &len) || len == 0)
    return "(missing)";
  return value;
}

int main(void) {
  HMODULE dll = LoadLibraryA("morvel.dll");
  if (!dll) {
    fprintf(stderr, "LoadLibrary(morvel.dll) failed: error %lu\n", GetLastError());
    return 1;
  }
  morvel_routine *gctsl = (morvel_routine *)(void *)GetProcAddress(dll, "MORVEL_PUGCTSL");
  if (!gctsl) {
    fprintf(stderr, "morvel.dll has no MORVEL_PUGCTSL\n");
    return 1;
  }
  /* T, P, y(1..4), c at positions 1..7; S(1..4), r(1..3), rc at 1..8. */
  const double xin[7] = {900, 1, 0.01, 0.3, 0.01, 0.68, 0.01};
  const int64_t nin[1] = {4}, nout[1] = {0}, kin[4] = {1, 2, 3, 7}, kout[3] = {1, 5, 8};
  double yout[8];
  gctsl(xin, nin, yout, nout, kin, kout, NULL);
  const char *names[8] = {"S(1)", "S(2)", "S(3)", "S(4)", "r(1)", "r(2)", "r(3)", "rc"};
  for (int i = 0; i < 8; ++i)
    printf("%s = %.17g\n", names[i], yout[i]);

  char path[MAX_PATH];
  if (!GetModuleFileNameA(dll, path, sizeof path))
    return 1;
  DWORD handle = 0, size = GetFileVersionInfoSizeA(path, &handle);
  void *info = size ? malloc(size) : NULL;
  if (!info || !GetFileVersionInfoA(path, 0, size, info)) {
    fprintf(stderr, "%s has no version resource: error %lu\n", path, GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT len = 0;
  if (!VerQueryValueA(info, "\\", (void **)&fixed, &len) || !fixed) {
    fprintf(stderr, "no fixed version info\n");
    return 1;
  }
  printf("fixed FileVersion = %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
         (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
         (unsigned)LOWORD(fixed->dwFileVersionLS));
  const char *keys[] = {"FileVersion", "ProductVersion", "FileDescription", "ProductName",
                        "OriginalFilename", "InternalName", "LegalCopyright"};
  for (int i = 0; i < 7; ++i)
    printf("%s = %s\n", keys[i], version_string(info, keys[i]));
  free(info);
  return 0;
}
