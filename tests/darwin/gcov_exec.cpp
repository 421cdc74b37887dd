// For make darwin-coverage alone: a child that ends in exec or _exit writes
// gcov's counters first, so that the lines it runs between its fork and its
// exec (the POSIX child's set-up) are counted. GCC 12 no longer wraps those
// calls itself (libgcov keeps __gcov_execv, but no code calls it).
extern "C" {
void __gcov_dump(void);
int __real_execv(const char* path, char* const argv[]);
[[noreturn]] void __real__exit(int status);

int __wrap_execv(const char* path, char* const argv[]) {
  __gcov_dump();
  return __real_execv(path, argv);
}

[[noreturn]] void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}
}
