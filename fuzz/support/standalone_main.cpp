// A driver for the fuzz targets when libFuzzer is unavailable (clang 14 cannot compile our C++23 headers against
// libstdc++ 12): it replays the seed files given on the command line, then feeds randomly mutated copies of them
// to LLVMFuzzerTestOneInput until the time limit. Crashes are caught by the sanitizers the target is built with.
//
//   fuzz_csv [-seconds=N] [-seed=S] seed_file_or_folder...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> load_seeds(int argc, char** argv, int& seconds, std::uint64_t& seed) {
  std::vector<std::string> seeds;
  auto add_file = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::stoi(a.substr(9));
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::stoull(a.substr(6));
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) {
        if (e.is_regular_file()) add_file(e.path());
      }
    } else {
      add_file(a);
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  return seeds;
}

// Byte-level mutations in the spirit of libFuzzer's: flips, inserts, erases, duplicated chunks, interesting bytes.
void mutate(std::string& s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
  static const char kInteresting[] = {'\0', '\n', '\r', '"', ',', '-',  '+', '.', 'e', 'E',    '0',    '9', '{',
                                      '}',  '[',  ']',  ':', ' ', '\\', 'T', 'Z', 'n', '\xff', '\xc3', '('};
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1u << (rng() % 8)));
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), kInteresting[rng() % sizeof kInteresting]);
        break;
      case 2:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % std::min<std::size_t>(8, s.size() - pos));
        break;
      case 3:
        if (!s.empty()) {
          std::size_t from = rng() % s.size();
          std::size_t len = 1 + rng() % std::min<std::size_t>(32, s.size() - from);
          s.insert(pos, s.substr(from, len));
        }
        break;
      case 4: {
        const auto& other = pool[rng() % pool.size()];
        if (!other.empty()) {
          std::size_t from = rng() % other.size();
          s.insert(pos, other.substr(from, 1 + rng() % std::min<std::size_t>(64, other.size() - from)));
        }
        break;
      }
      default:
        if (!s.empty() && pos < s.size()) s[pos] = kInteresting[rng() % sizeof kInteresting];
        break;
    }
    if (s.size() > 1 << 16) s.resize(1 << 16);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::uint64_t seed = 1;
  auto pool = load_seeds(argc, argv, seconds, seed);
  for (const auto& s : pool) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 256; ++k, ++runs) {
      input = pool[rng() % pool.size()];
      mutate(input, rng, pool);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      // Keep some mutants as new starting points so mutations compound.
      if (rng() % 64 == 0 && pool.size() < 4096) pool.push_back(input);
    }
  }
  std::printf("%llu runs in %d s, no crash\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
