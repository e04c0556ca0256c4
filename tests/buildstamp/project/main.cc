#include <cstdio>

extern "C" const char* twa_build_time() __attribute__((weak));
extern "C" const char* twa_build_commit() __attribute__((weak));
int Answer();

int main() {
  printf("%s|%s|%d\n", twa_build_time ? twa_build_time() : "none", twa_build_commit ? twa_build_commit() : "none",
         Answer());
}
