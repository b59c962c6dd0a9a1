// Times the judgement and report of one captured tool output, for the
// benchmark: judge_transcript FILE ROUNDS CALLS judges and reports the file's
// bytes CALLS times per round and prints, for each round, the mean seconds
// per call on standard error. The reports go to standard output.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "outcome.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 1;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int rounds = std::stoi(argv[2]);
  const int calls = std::stoi(argv[3]);
  const vantrel::BuildSettings settings{"0.1.1", "support@vantrel.example", "https://zadig.akeo.ie"};
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int call = 0; call < calls; ++call) {
      // The copy stands for the capture that the judgement takes over.
      vantrel::report_outcome(vantrel::CompletedRun{0, bytes, {}}, settings);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%.9f\n", spent.count() / calls);
  }
  return 0;
}
