// birdtool: builds a BIRD firmware file from a manifest (format in README.md).
//
//   birdtool MANIFEST OUTPUT     MANIFEST "-" reads standard input, OUTPUT "-" writes standard output
//   birdtool --content MANIFEST OUTPUT
//                                writes the uncompressed content instead of the file
//
// Exit status 0 on success, 1 for a manifest or output error (message on standard error), 2 for
// a wrong command line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/birdtool/BirdBuilder.h"

namespace {

int Usage() {
  fprintf(stderr, "usage: birdtool [--content] MANIFEST OUTPUT\n");
  return 2;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  bool contentOnly = false;
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--content") == 0) {
    contentOnly = true;
    first = 2;
  }
  if (argc - first != 2) return Usage();
  std::string manifestPath = argv[first];
  std::string outputPath = argv[first + 1];

  std::string text;
  if (manifestPath == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(manifestPath, std::ios::binary);
    if (!in) {
      fprintf(stderr, "birdtool: cannot read %s\n", manifestPath.c_str());
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  birdtool::Bytes bytes;
  try {
    birdtool::Manifest manifest =
        birdtool::ParseManifest(text, manifestPath == "-" ? std::string() : DirectoryOf(manifestPath));
    bytes = contentOnly ? birdtool::BuildContent(manifest) : birdtool::BuildFile(manifest);
  } catch (const std::exception& error) {
    fprintf(stderr, "birdtool: %s: %s\n", manifestPath.c_str(), error.what());
    return 1;
  }

  FILE* out = outputPath == "-" ? stdout : fopen(outputPath.c_str(), "wb");
  if (out == nullptr) {
    fprintf(stderr, "birdtool: cannot write %s\n", outputPath.c_str());
    return 1;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (out != stdout) {
    if (fclose(out) != 0) ok = false;
  } else if (fflush(out) != 0) {
    ok = false;
  }
  if (!ok) {
    fprintf(stderr, "birdtool: writing %s failed\n", outputPath.c_str());
    return 1;
  }
  return 0;
}
