// Percentiles of the draws of one star: order statistics selected, not
// sorted, and for large buffers only among the values between two bounds
// read off a small sorted sample.
#include "catalogue/orderstats.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace albimass {

namespace {

// The k-th and (k+1)-th smallest of values[begin, end), which holds the
// order statistics begin to end - 1 of the whole buffer: the (k+1)-th is
// values[end] when k is the last of the range (end < size then).
std::pair<double, double> orderpair(double* values, size_t begin, size_t end, size_t size,
                                    size_t k) {
  std::nth_element(values + begin, values + k, values + end);
  if (k + 1 < end) return {values[k], *std::min_element(values + k + 1, values + end)};
  return {values[k], k + 1 < size ? values[end] : values[k]};
}

// The q-quantile, linear between order statistics (numpy's default).
double between(std::pair<double, double> order, double pos) {
  double low = order.first;
  return low + (order.second - low) * (pos - std::floor(pos));
}

// The k-th and (k+1)-th smallest of the `size` values, k + 1 < size, from
// those between two bounds read off `sample`, a sorted sample of them:
// the values below the lower bound are only counted, and the selection
// runs over the few in between. No value when the bounds miss rank k or
// k + 1; the answer is the same order statistics either way.
std::optional<std::pair<double, double>> orderwindow(const double* values, size_t size,
                                                     const std::vector<double>& sample,
                                                     size_t k, double* scratch) {
  constexpr size_t margin = 14;  // about 2.5 standard deviations of a sample rank
  size_t r = k * sample.size() / size;
  double lo = sample[r > margin ? r - margin : 0];
  double hi = sample[std::min(r + margin + 1, sample.size() - 1)];
  size_t below = 0, inside = 0;
  for (size_t i = 0; i < size; ++i) {
    double v = values[i];
    below += v < lo;
    scratch[inside] = v;
    inside += (v >= lo) & (v <= hi);
  }
  if (k < below || k + 1 >= below + inside) return std::nullopt;
  size_t at = k - below;
  std::nth_element(scratch, scratch + at, scratch + inside);
  return std::pair{scratch[at], *std::min_element(scratch + at + 1, scratch + inside)};
}

}  // namespace

// Median, 16th and 84th percentile of the first `size` values, which it
// may reorder. Large buffers select within bounds from a sample of 128;
// small ones, or where the bounds miss, the median splits the buffer and
// each outer percentile is selected in its half only. `scratch` holds
// `size` values.
std::array<double, 3> percentiles(double* values, size_t size, double* scratch,
                                  std::vector<double>& sample) {
  double at[3] = {0.5 * static_cast<double>(size - 1), 0.16 * static_cast<double>(size - 1),
                  0.84 * static_cast<double>(size - 1)};
  size_t k[3];
  for (int q = 0; q < 3; ++q) k[q] = static_cast<size_t>(at[q]);
  std::array<std::optional<std::pair<double, double>>, 3> order;
  if (size >= 256) {
    sample.resize(128);
    size_t stride = size / sample.size();
    for (size_t i = 0; i < sample.size(); ++i) sample[i] = values[i * stride];
    std::sort(sample.begin(), sample.end());
    for (int q = 0; q < 3; ++q) order[q] = orderwindow(values, size, sample, k[q], scratch);
  }
  if (!order[0] || !order[1] || !order[2]) {
    std::pair<double, double> median = orderpair(values, 0, size, size, k[0]);
    order[0] = median;
    if (!order[1]) order[1] = k[1] < k[0] ? orderpair(values, 0, k[0], size, k[1]) : median;
    if (!order[2]) order[2] = k[2] > k[0] ? orderpair(values, k[0] + 1, size, size, k[2]) : median;
  }
  return {between(*order[0], at[0]), between(*order[1], at[1]), between(*order[2], at[2])};
}

}  // namespace albimass
