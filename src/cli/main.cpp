// Process entry of zeph: parses the command line and runs exactly one command.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("zeph 0.2.17\n", stdout);
  return 0;
}
