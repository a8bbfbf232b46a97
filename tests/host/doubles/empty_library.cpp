// A loadable library that lacks the exports, for the host's error path.
#if defined(_WIN32)
extern "C" __declspec(dllexport) int morvel_test_nothing() { return 0; }
#else
extern "C" __attribute__((visibility("default"))) int morvel_test_nothing() {
  return 0;
}
#endif
