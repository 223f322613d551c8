// Runs a libFuzzer target without libFuzzer: every file of the corpus folder given as the first
// argument, then a fixed number of seeded random inputs, some of them mutations of corpus files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// How many random inputs a run tries unless ZC_FUZZ_RUNS says; a target whose inputs each cost
// files, sockets or threads defines its own smaller count.
extern "C" {
__attribute__((weak)) int zc_fuzz_runs = 3000;
}

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (auto& e : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream f(e.path(), std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      corpus.push_back(s.str());
    }
  }
  for (auto& c : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());

  const char* env = std::getenv("ZC_FUZZ_RUNS");
  const int runs = env ? std::atoi(env) : zc_fuzz_runs;
  std::mt19937_64 rng(0x5eed);
  for (int i = 0; i < runs; ++i) {
    std::string input;
    if (!corpus.empty() && rng() % 2) {
      input = corpus[rng() % corpus.size()];
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < edits; ++k) {
        const size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 4) {
          case 0: input.insert(at, 1, static_cast<char>(rng())); break;
          case 1: if (at < input.size()) input.erase(at, 1 + rng() % 4); break;
          case 2: if (at < input.size()) input[at] = static_cast<char>(rng()); break;
          default: if (!input.empty()) input.insert(at, input.substr(rng() % input.size(), rng() % 16)); break;
        }
      }
    } else {
      input.resize(rng() % 512);
      for (auto& ch : input) ch = static_cast<char>(rng());
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%zu corpus inputs and %d random inputs ran\n", corpus.size(), runs);
  return 0;
}
