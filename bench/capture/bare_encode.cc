// The reference of the agent's CPU measurement (scripts/agent_cpu.sh): decodes a saved JPEG and
// encodes its pixels again, as the saver does (RGBA rows, 4:4:4, the given quality), and prints
// the median CPU seconds of one encode.
//
// Usage: bare_encode <file.jpeg> [quality=98] [repetitions=9]
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.jpeg [quality] [repetitions]\n", argv[0]);
    return 2;
  }
  const int quality = argc > 2 ? std::atoi(argv[2]) : 98;
  const int reps = std::max(1, argc > 3 ? std::atoi(argv[3]) : 9);
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  tjhandle dec = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (jpeg.empty() || tjDecompressHeader3(dec, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0) {
    std::fprintf(stderr, "%s: not a JPEG file\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
  if (tjDecompress2(dec, jpeg.data(), jpeg.size(), rgba.data(), w, w * 4, h, TJPF_RGBA, 0) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], tjGetErrorStr2(dec));
    return 1;
  }
  tjDestroy(dec);
  tjhandle enc = tjInitCompress();
  const unsigned long bound = tjBufSize(w, h, TJSAMP_444);
  unsigned char* out = tjAlloc(static_cast<int>(bound));
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    unsigned long size = bound;
    const double start = cpuSeconds();
    if (tjCompress2(enc, rgba.data(), w, w * 4, h, TJPF_RGBA, &out, &size, TJSAMP_444, quality,
                    TJFLAG_NOREALLOC) != 0) {
      std::fprintf(stderr, "encode failed: %s\n", tjGetErrorStr2(enc));
      return 1;
    }
    times.push_back(cpuSeconds() - start);
  }
  tjFree(out);
  tjDestroy(enc);
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  return 0;
}
