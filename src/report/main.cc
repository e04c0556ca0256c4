/*
 * Hands the arguments after the program name to ReportMain and exits with its result.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "report/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return twa::report::ReportMain(args, stdout, stderr);
}
