// Writes the sample home's English dictionary: make_sample_dictionary <file>
// (config/kuvoport.lgf, the main dictionary of the program "kuvoport").
#include <cstdio>
#include <exception>
#include <fstream>

#include "SampleDictionary.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dictionary file>\n", argv[0]);
    return 2;
  }
  try {
    const std::string bytes = kuvo::SampleDictionaryBytes();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
