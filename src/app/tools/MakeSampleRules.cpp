// Writes the sample home's rule file: make_sample_rules <file>.
#include <cstdio>
#include <exception>

#include "SampleModel.h"
#include "ertFactory.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <rule file>\n", argv[0]);
    return 2;
  }
  try {
    kuvo::BuildSampleModel()->factory->SaveCompiledForm(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
