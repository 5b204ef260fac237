// Writes morvikctl's bash completion script to the file named by its one
// argument; the build runs it (see completion_script.h).
#include <fstream>
#include <iostream>

#include "completion_script.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: morvikctl-completion OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1]);
  out << morvik::ctl::bashCompletionScript();
  out.close();
  if (!out) {
    std::cerr << "morvikctl-completion: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
