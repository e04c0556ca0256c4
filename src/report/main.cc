/*
 * Hands the arguments after the program name to ReportMain and returns its result as exit status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "report/cli.h"
#include "supervise/supervise.h"

int main(int argc, char** argv) {
  twa::supervise::ExitOnAllocationFailure(1, "de-ravaz-uziva-report");
  std::vector<std::string> args(argv + 1, argv + argc);
  return twa::report::ReportMain(args, stdout, stderr);
}
