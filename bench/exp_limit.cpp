// The floor under log-softmax: the C library's exp once per value and log once per lane, with
// nothing else around them. Built and run by bench/run.py with the project's compiler.
//
// argv[1] names a file of raw native doubles: the lane count, the lane length, then every
// lane's exp arguments one lane after another (the values minus their lane's maximum, as
// log-softmax computes them). argv[2] is the number of repeats. Prints the median seconds of
// one pass over all lanes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<double> read_all(const char* path) {
  std::vector<double> values;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return values;
  double v;
  while (std::fread(&v, sizeof v, 1, f) == 1) values.push_back(v);
  std::fclose(f);
  return values;
}

// One pass: per lane, a sum of exps in one accumulator and the log of that sum.
double one_pass(const double* args, long lanes, long length) {
  double keep = 0.0;
  for (long lane = 0; lane < lanes; ++lane) {
    const double* x = args + lane * length;
    double sum = 0.0;
    for (long k = 0; k < length; ++k) sum = sum + std::exp(x[k]);
    keep = keep + std::log(sum);
  }
  return keep;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exp_limit <arguments file> <repeats>\n");
    return 2;
  }
  const std::vector<double> file = read_all(argv[1]);
  const int repeats = std::atoi(argv[2]);
  if (file.size() < 2 || repeats < 1) {
    std::fprintf(stderr, "exp_limit: unreadable input\n");
    return 2;
  }
  const long lanes = static_cast<long>(file[0]), length = static_cast<long>(file[1]);
  if (lanes < 0 || length < 0 || file.size() != 2 + static_cast<size_t>(lanes * length)) {
    std::fprintf(stderr, "exp_limit: %zu values do not hold %ld lanes of %ld\n", file.size(), lanes,
                 length);
    return 2;
  }
  const double* args = file.data() + 2;
  volatile double sink = one_pass(args, lanes, length);  // warm-up
  std::vector<double> seconds;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    sink = sink + one_pass(args, lanes, length);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.9g\n", seconds[seconds.size() / 2]);
  return 0;
}
