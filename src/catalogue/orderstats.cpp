// Percentiles of the draws of one star: order statistics selected, not
// sorted, and for large buffers only among the values between two bounds
// read off a small sorted sample.
#include "catalogue/orderstats.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <cmath>
#include <cstddef>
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

// The q-quantile, linear between order statistics (numpy's default). An
// infinite order statistic (a draw beyond the ends of a relation) is where
// the quantile lies, rather than NaN.
double between(std::pair<double, double> order, double pos) {
  double low = order.first, fraction = pos - std::floor(pos);
  if (fraction == 0.0 || low == order.second || std::isinf(low)) return low;
  if (std::isinf(order.second)) return order.second;
  return low + (order.second - low) * fraction;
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

// orderwindow for two ranks k1 < k2 at once, in one pass over the values,
// when their bounds do not overlap: the values of the lower window fill
// `scratch` from its start, those of the upper one from its end, and a
// value lies in at most one of them, so the two never meet.
std::array<std::optional<std::pair<double, double>>, 2> orderwindows(
    const double* values, size_t size, const std::vector<double>& sample, size_t k1, size_t k2,
    double* scratch) {
  constexpr size_t margin = 14;
  auto bounds = [&](size_t k) {
    size_t r = k * sample.size() / size;
    return std::pair{sample[r > margin ? r - margin : 0],
                     sample[std::min(r + margin + 1, sample.size() - 1)]};
  };
  auto [lo1, hi1] = bounds(k1);
  auto [lo2, hi2] = bounds(k2);
  if (!(hi1 < lo2))
    return {orderwindow(values, size, sample, k1, scratch),
            orderwindow(values, size, sample, k2, scratch)};
  size_t below1 = 0, inside1 = 0, below2 = 0, inside2 = 0;
  double* last = scratch + size - 1;
  for (size_t i = 0; i < size; ++i) {
    double v = values[i];
    below1 += v < lo1;
    below2 += v < lo2;
    // Both stores write v: where they meet, every value so far lies in a
    // window, and the slot is v's whichever it joins.
    scratch[inside1] = v;
    last[-static_cast<std::ptrdiff_t>(inside2)] = v;
    inside1 += (v >= lo1) & (v <= hi1);
    inside2 += (v >= lo2) & (v <= hi2);
  }
  auto pick = [](double* window, size_t inside, size_t below,
                 size_t k) -> std::optional<std::pair<double, double>> {
    if (k < below || k + 1 >= below + inside) return std::nullopt;
    size_t at = k - below;
    std::nth_element(window, window + at, window + inside);
    return std::pair{window[at], *std::min_element(window + at + 1, window + inside)};
  };
  return {pick(scratch, inside1, below1, k1), pick(scratch + size - inside2, inside2, below2, k2)};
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
    order[0] = orderwindow(values, size, sample, k[0], scratch);
    auto outer = orderwindows(values, size, sample, k[1], k[2], scratch);
    order[1] = outer[0];
    order[2] = outer[1];
  }
  if (!order[0] || !order[1] || !order[2]) {
    std::pair<double, double> median = orderpair(values, 0, size, size, k[0]);
    order[0] = median;
    if (!order[1]) order[1] = k[1] < k[0] ? orderpair(values, 0, k[0], size, k[1]) : median;
    if (!order[2]) order[2] = k[2] > k[0] ? orderpair(values, k[0] + 1, size, size, k[2]) : median;
  }
  return {between(*order[0], at[0]), between(*order[1], at[1]), between(*order[2], at[2])};
}

namespace {

// The bits of a double as an unsigned number in the same order as the
// values (negative ones below positive ones), and back.
uint64_t orderkey(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

double fromkey(uint64_t key) {
  return std::bit_cast<double>(key >> 63 ? key & ~(uint64_t{1} << 63) : ~key);
}

constexpr int digit = 8;  // bits found per pass

// One order statistic of one quantity being found.
struct ranked {
  size_t rank = 0;      // among the quantity's values, from 0
  uint64_t prefix = 0;  // the top `bits` bits of its key, found so far
  int bits = 0;
  size_t below = 0;     // values whose key lies below those with the prefix
  std::vector<uint32_t> counts;  // of the next 16 bits, among those with the prefix
  std::vector<double> held;      // the values with the prefix, once they are few
  bool holding = false;
  bool found = false;
  double value = 0.0;

  bool within(uint64_t key) const { return bits == 0 || key >> (64 - bits) == prefix; }
  void take(double v) {
    uint64_t key = orderkey(v);
    if (found || !within(key)) return;
    if (holding) held.push_back(v);
    else ++counts[(key >> (64 - bits - digit)) & ((1u << digit) - 1)];
  }
  // After a pass: the next bits, or the value itself.
  void settle(size_t holdlimit) {
    if (found) return;
    if (holding) {
      std::nth_element(held.begin(), held.begin() + static_cast<long>(rank - below), held.end());
      value = held[rank - below];
      found = true;
      held = {};
      return;
    }
    size_t seen = 0, bucket = 0;
    while (seen + counts[bucket] <= rank - below) seen += counts[bucket++];
    size_t inside = counts[bucket];
    below += seen;
    prefix = (prefix << digit) | bucket;
    bits += digit;
    std::fill(counts.begin(), counts.end(), 0);
    if (bits == 64) {
      value = fromkey(prefix);
      found = true;
    } else if (inside <= holdlimit) {
      holding = true;
      counts = {};
      held.reserve(inside);
    }
  }
};

}  // namespace

std::vector<std::array<double, 3>> streamedpercentiles(
    const std::vector<size_t>& counts, const std::function<void(const valuesink&)>& pass,
    size_t holdlimit) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Per quantity: the three positions, and the k-th and (k+1)-th of each.
  std::vector<std::array<double, 3>> at(counts.size());
  std::vector<std::vector<ranked>> wanted(counts.size());
  for (size_t q = 0; q < counts.size(); ++q) {
    size_t size = counts[q];
    if (size == 0) continue;
    at[q] = {0.5 * static_cast<double>(size - 1), 0.16 * static_cast<double>(size - 1),
             0.84 * static_cast<double>(size - 1)};
    for (double pos : at[q]) {
      size_t k = static_cast<size_t>(pos);
      for (size_t rank : {k, std::min(k + 1, size - 1)}) {
        ranked r;
        r.rank = rank;
        r.holding = size <= holdlimit;  // few enough to hold from the start
        if (!r.holding) r.counts.assign(size_t{1} << digit, 0);
        wanted[q].push_back(std::move(r));
      }
    }
  }
  auto pending = [&] {
    for (const std::vector<ranked>& q : wanted)
      for (const ranked& r : q)
        if (!r.found) return true;
    return false;
  };
  while (pending()) {
    pass([&](size_t q, double v) {
      for (ranked& r : wanted[q]) r.take(v);
    });
    for (std::vector<ranked>& q : wanted)
      for (ranked& r : q) r.settle(holdlimit);
  }
  std::vector<std::array<double, 3>> result(counts.size(), {nan, nan, nan});
  for (size_t q = 0; q < counts.size(); ++q) {
    if (counts[q] == 0) continue;
    for (size_t p = 0; p < 3; ++p)
      result[q][p] = between({wanted[q][2 * p].value, wanted[q][2 * p + 1].value}, at[q][p]);
  }
  return result;
}

}  // namespace albimass
