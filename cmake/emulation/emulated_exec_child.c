/* Started by emulated_exec_test: exits 7 when its name (argv[0]) is the
 * one given as its first argument, so that a test sees the program ran with
 * the command line it was given. */
#include <string.h>

int main(int argc, char** argv) {
  return argc == 2 && strcmp(argv[0], argv[1]) == 0 ? 7 : 1;
}
