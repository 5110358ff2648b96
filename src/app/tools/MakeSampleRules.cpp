// Writes the sample home's rule files: make_sample_rules <file>...
// The editor reads "<settings>_<language>.bin", the back-office command
// "<settings>_<language>.val"; both hold the same compiled rules.
#include <cstdio>
#include <exception>

#include "SampleModel.h"
#include "ertFactory.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rule file>...\n", argv[0]);
    return 2;
  }
  try {
    auto model = kuvo::BuildSampleModel();
    for (int i = 1; i < argc; ++i) {
      model->factory->SaveCompiledForm(argv[i]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
