/*
 * Checks the dense layer operations against naive double-precision loops on seeded random arrays,
 * and their edge cases against values worked out by hand. The typed tests run once with the BLAS
 * products and once with the Eigen ones. There, a layer's float output goes to ExpectClose with
 * the double result and, for the plain products, the sum of the terms' magnitudes, which sets how
 * much rounding is allowed. The tests share no state, so they can run in any order.
 */
#include "neural/blas/dense_layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "utils/exception.h"

namespace tamrik {
namespace {

// The engine is built anew from the seed, so a build draws the same values in each run. Callers
// give different seeds to the arrays of one test, so that inputs and weights are not the same
// sequence.
std::vector<float> Random(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = value(engine);
  return values;
}

// A float result against a double reference: products of n terms may each be off by a few
// units in the last place of the sum of their magnitudes.
void ExpectClose(const std::vector<float>& got, const std::vector<double>& want,
                 const std::vector<double>& magnitude) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The bound grows with the terms and not with the result, because large terms can cancel to a
    // small sum whose error is still that of the terms: a magnitude of 100 allows about 0.001. The
    // fixed 1e-6 covers elements near zero. A NaN fails the comparison.
    ASSERT_NEAR(got[i], want[i], 1e-5 * magnitude[i] + 1e-6) << "element " << i;
  }
}

double ReluD(double x) { return x > 0 ? x : 0; }

// Naive fully connected layer in double: output [n][O], and the sums of |terms|.
void ReferenceDense(size_t n, size_t inputs, size_t outputs, const std::vector<float>& input,
                    const std::vector<float>& weights, const std::vector<float>& biases, bool relu,
                    std::vector<double>& out, std::vector<double>& magnitude) {
  out.assign(n * outputs, 0);
  magnitude.assign(n * outputs, 0);
  for (size_t b = 0; b < n; ++b) {
    for (size_t o = 0; o < outputs; ++o) {
      double sum = biases[o];
      double size = std::abs(biases[o]);
      for (size_t i = 0; i < inputs; ++i) {
        // Widening one factor first makes the product a double, which holds the product of two
        // floats of this size exactly, so the reference rounds only in its sums.
        const double term = double{weights[o * inputs + i]} * input[b * inputs + i];
        sum += term;
        size += std::abs(term);
      }
      out[b * outputs + o] = relu ? ReluD(sum) : sum;
      // The magnitude is stored as it was before the ReLU, so an output cut to 0 keeps the
      // tolerance of the sum behind it.
      magnitude[b * outputs + o] = size;
    }
  }
}

template <typename T>
class DenseLayersTest : public ::testing::Test {};

// The variants are types because a typed test is parameterised by type; the tests hand kEigen on
// as the template argument use_eigen.
struct EigenVariant {
  static constexpr bool kEigen = true;
};
struct BlasVariant {
  static constexpr bool kEigen = false;
};
using Variants = ::testing::Types<BlasVariant, EigenVariant>;
TYPED_TEST_SUITE(DenseLayersTest, Variants);

// Input and output channel counts differ in all shapes but the first, so a transposed weight
// matrix or swapped dimensions would give wrong sums. The batches of 2 and 3 also check the step
// from one sample to the next.
TYPED_TEST(DenseLayersTest, PointwiseConv) {
  const struct { size_t n, c, k; } shapes[] = {{1, 1, 1}, {1, 5, 3}, {3, 16, 7}, {2, 64, 32}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.n << " x " << s.c << " -> " << s.k);
    const std::vector<float> input = Random(s.n * s.c * 64, 1);
    const std::vector<float> weights = Random(s.k * s.c, 2);
    // Starting from NaN catches both an element that is never written and a product that adds to
    // the old output instead of replacing it.
    std::vector<float> output(s.n * s.k * 64, std::numeric_limits<float>::quiet_NaN());
    PointwiseConv<TypeParam::kEigen>(s.n, s.c, s.k, input.data(), weights.data(), output.data());

    std::vector<double> want(output.size()), magnitude(output.size());
    for (size_t b = 0; b < s.n; ++b) {
      for (size_t k = 0; k < s.k; ++k) {
        for (size_t sq = 0; sq < 64; ++sq) {
          double sum = 0, size = 0;
          for (size_t c = 0; c < s.c; ++c) {
            const double term = double{weights[k * s.c + c]} * input[(b * s.c + c) * 64 + sq];
            sum += term;
            size += std::abs(term);
          }
          want[(b * s.k + k) * 64 + sq] = sum;
          magnitude[(b * s.k + k) * 64 + sq] = size;
        }
      }
    }
    ExpectClose(output, want, magnitude);
  }
}

// Shapes with one sample take the matrix-vector path of DenseProduct and the others its matrix
// product. Both run with and without the ReLU, since negative sums are visible only without it.
TYPED_TEST(DenseLayersTest, DenseForward) {
  const struct {
    size_t n, inputs, outputs;
  } shapes[] = {{1, 1, 1}, {1, 64, 10}, {5, 192, 17}, {7, 13, 3}, {2, 2048, 1858}};
  for (const auto& s : shapes) {
    for (bool relu : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << s.n << " x " << s.inputs << " -> " << s.outputs << " relu " << relu);
      const std::vector<float> input = Random(s.n * s.inputs, 3);
      const std::vector<float> weights = Random(s.outputs * s.inputs, 4);
      const std::vector<float> biases = Random(s.outputs, 5);
      std::vector<float> output(s.n * s.outputs, std::numeric_limits<float>::quiet_NaN());
      DenseForward<TypeParam::kEigen>(s.n, s.inputs, s.outputs, input.data(), weights.data(),
                                      biases.data(), relu, output.data());
      std::vector<double> want, magnitude;
      ReferenceDense(s.n, s.inputs, s.outputs, input, weights, biases, relu, want, magnitude);
      ExpectClose(output, want, magnitude);
    }
  }
}

TYPED_TEST(DenseLayersTest, BatchOfOneMatchesTheSampleInABatch) {
  const size_t n = 4, inputs = 300, outputs = 40;
  const std::vector<float> input = Random(n * inputs, 6);
  const std::vector<float> weights = Random(outputs * inputs, 7);
  const std::vector<float> biases = Random(outputs, 8);
  std::vector<float> batch(n * outputs), single(outputs);
  DenseForward<TypeParam::kEigen>(n, inputs, outputs, input.data(), weights.data(), biases.data(),
                                  false, batch.data());
  // Sample 2 of the batch is run alone: its inputs start at 2 x 300 = 600 and its outputs in the
  // batch at 2 x 40 = 80. The results are compared with a tolerance because the two paths may add
  // the terms in different orders.
  DenseForward<TypeParam::kEigen>(1, inputs, outputs, input.data() + 2 * inputs, weights.data(),
                                  biases.data(), false, single.data());
  for (size_t o = 0; o < outputs; ++o) EXPECT_NEAR(single[o], batch[2 * outputs + o], 1e-5);

  // A batch of none writes nothing.
  std::vector<float> untouched(outputs, 42.0f);
  DenseForward<TypeParam::kEigen>(0, inputs, outputs, input.data(), weights.data(), biases.data(),
                                  true, untouched.data());
  EXPECT_EQ(untouched, std::vector<float>(outputs, 42.0f));
}

// The step as a block runs it, with the means taken first.
template <bool use_eigen>
void SqueezeExcite(size_t batch, size_t channels, size_t hidden, const float* x, const float* r,
                   const float* fc1_weights, const float* fc1_biases, const float* fc2_weights,
                   const float* fc2_biases, float* output) {
  // Twice the room the means need, because the second layer writes its logits over them: with 3
  // samples of 5 channels the means fill 15 of the 30 floats.
  std::vector<float> pooled(batch * 2 * channels);
  std::vector<float> hidden_values(batch * hidden);
  MeanOverSquares(batch * channels, x, pooled.data());
  SqueezeExciteFromMeans<use_eigen>(batch, channels, hidden, x, r, fc1_weights, fc1_biases,
                                    fc2_weights, fc2_biases, pooled.data(), hidden_values.data(),
                                    output);
}

TYPED_TEST(DenseLayersTest, SqueezeExcite) {
  // One sample and three send both fully connected layers through each path of DenseProduct.
  for (size_t n : {1u, 3u}) {
    SCOPED_TRACE(n);
    const size_t c = 5, s = 3;
    const std::vector<float> x = Random(n * c * 64, 9, -2, 2);
    const std::vector<float> r = Random(n * c * 64, 10, -2, 2);
    const std::vector<float> w1 = Random(s * c, 11), b1 = Random(s, 12);
    const std::vector<float> w2 = Random(2 * c * s, 13), b2 = Random(2 * c, 14);
    std::vector<float> output(x.size());
    SqueezeExcite<TypeParam::kEigen>(n, c, s, x.data(), r.data(), w1.data(), b1.data(), w2.data(),
                                     b2.data(), output.data());

    std::vector<double> want(x.size());
    for (size_t b = 0; b < n; ++b) {
      std::vector<double> pooled(c, 0), hidden(s, 0), z(2 * c, 0);
      for (size_t ch = 0; ch < c; ++ch) {
        for (size_t sq = 0; sq < 64; ++sq) pooled[ch] += x[(b * c + ch) * 64 + sq] / 64.0;
      }
      for (size_t h = 0; h < s; ++h) {
        hidden[h] = b1[h];
        for (size_t ch = 0; ch < c; ++ch) hidden[h] += w1[h * c + ch] * pooled[ch];
        hidden[h] = ReluD(hidden[h]);
      }
      for (size_t o = 0; o < 2 * c; ++o) {
        // No ReLU follows the second layer: its values are gate logits and biases, and both may be
        // negative.
        z[o] = b2[o];
        for (size_t h = 0; h < s; ++h) z[o] += w2[o * s + h] * hidden[h];
      }
      for (size_t ch = 0; ch < c; ++ch) {
        const double gate = 1 / (1 + std::exp(-z[ch]));
        for (size_t sq = 0; sq < 64; ++sq) {
          const size_t i = (b * c + ch) * 64 + sq;
          want[i] = ReluD(gate * x[i] + z[c + ch] + r[i]);
        }
      }
    }
    // A flat magnitude of 10 stands in for the sums of terms, which are not tracked through the
    // two layers and the gate; it allows an error of about 1e-4 per value.
    ExpectClose(output, want, std::vector<double>(want.size(), 10.0));
  }
}

// The Eigen and the BLAS dot product are held to the same double sum, from a single term, where no
// adding takes place, up to 2048 terms.
TEST(DenseStepsTest, DotProducts) {
  for (size_t length : {1u, 7u, 64u * 32u}) {
    const std::vector<float> weights = Random(length, 15), input = Random(length, 16);
    double want = 0, magnitude = 0;
    for (size_t i = 0; i < length; ++i) {
      want += double{weights[i]} * input[i];
      magnitude += std::abs(double{weights[i]} * input[i]);
    }
    EXPECT_NEAR(DenseDot(length, weights.data(), input.data()), want, 1e-5 * magnitude) << length;
    EXPECT_NEAR(BlasDot(length, weights.data(), input.data()), want, 1e-5 * magnitude) << length;
  }
}

TEST(DenseStepsTest, ReluTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float data, bias, skip;
    bool use_skip, relu;
    float want;
  } cases[] = {
      {-1.0f, 0.5f, 0, false, true, 0.0f},  // -0.5 becomes +0
      {-1.0f, 0.5f, 0, false, false, -0.5f},
      {nan, 0.0f, 0, false, true, 0.0f},  // NaN becomes +0
      {nan, 0.0f, 0, false, false, nan},
      {-0.0f, -0.0f, 0, false, true, 0.0f},  // -0 becomes +0
      {-0.0f, -0.0f, 0, false, false, -0.0f},
      {1.0f, 0.5f, 0, false, true, 1.5f},
      {1.0f, 0.5f, -2.0f, true, true, 0.0f},  // the skip joins the sum before the ReLU
      {1.0f, 0.5f, -2.0f, true, false, -0.5f},
      {1.0f, 0.5f, 2.0f, true, true, 3.5f},
      {1.0f, 0.0f, nan, true, true, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data << " + " << c.bias << " + " << c.skip
                                      << (c.use_skip ? " skip" : "") << (c.relu ? " relu" : ""));
    // Two samples of two channels; the case sits in sample 1, channel 1.
    std::vector<float> data(4 * 64, 0.0f), skip(4 * 64, 0.0f);
    // The case's bias belongs to channel 1 and channel 0 has none, so a bias taken from the wrong
    // channel changes the result.
    const float biases[2] = {0.0f, c.bias};
    // Plane 3 is sample 1 x 2 channels + channel 1, and 17 is an arbitrary square in it.
    data[3 * 64 + 17] = c.data;
    skip[3 * 64 + 17] = c.skip;
    AddBiasSkipRelu(2, 2, data.data(), biases, c.use_skip ? skip.data() : nullptr, c.relu);
    const float got = data[3 * 64 + 17];
    // A NaN differs even from itself, so it needs its own check. The other results are compared by
    // their bits, because == takes -0 and +0 as equal and would miss a ReLU that lets -0 through.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(c.want)) << got;
    }

    std::vector<float> row = {0.0f, c.data};
    AddBiasMaybeRelu(1, 2, biases, c.relu, row.data());
    // AddBiasMaybeRelu has no skip input, so the wanted value applies to it only in the cases
    // without one.
    if (!c.use_skip) {
      if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(row[1]));
      } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(row[1]), std::bit_cast<uint32_t>(c.want)) << row[1];
      }
    }
  }
  // Zero rows change nothing.
  float untouched[2] = {-1.0f, -2.0f};
  const float biases[2] = {5.0f, 5.0f};
  // A row handled by mistake would show: the biases of 5 would turn -1 and -2 into 4 and 3.
  AddBiasMaybeRelu(0, 2, biases, true, untouched);
  EXPECT_EQ(untouched[0], -1.0f);
  EXPECT_EQ(untouched[1], -2.0f);
}

TEST(DenseStepsTest, PoolingAndGate) {
  const std::vector<float> ones(64, 1.0f);
  float mean = 0;
  MeanOverSquares(1, ones.data(), &mean);
  EXPECT_EQ(mean, 1.0f);
  std::vector<float> ramp(128);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  float means[2];
  MeanOverSquares(2, ramp.data(), means);
  // Exact equality holds because the sums are small whole numbers and 1/64 is a power of two: 2016
  // / 64 = 31.5, and for the second plane's 64 to 127, 6112 / 64 = 95.5.
  EXPECT_EQ(means[0], 31.5f);
  EXPECT_EQ(means[1], 95.5f);

  // One sample of two channels: a gate logit of 0 halves x; the second channel's logit of -inf
  // closes its gate, leaving bias and residual.
  std::vector<float> x(128, 2.0f), r(128, 0.0f), out(128);
  r[64] = 0.25f;
  // The two gate logits come first and the two biases after them. Channel 0 gives 0.5 x 2 + 0.5 +
  // 0 = 1.5 on all its squares.
  const float z[4] = {0.0f, -std::numeric_limits<float>::infinity(), 0.5f, -1.0f};
  SeGate(2, 1, x.data(), r.data(), z, out.data());
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[63], 1.5f);
  EXPECT_EQ(out[64], 0.0f);  // ReLU(0 x 2 - 1 + 0.25)
}

// The gate works its channels in runs: every channel of two samples, over more than one run and
// a tail, gets its own gate, bias and residual.
TEST(DenseStepsTest, GateOfManyChannelsMatchesEachChannelsFormula) {
  // 37 channels make two full runs of 16 and a tail of 5.
  constexpr size_t kChannels = 37, kBatch = 2;
  std::vector<float> x(kBatch * kChannels * 64), r(x.size()), z(kBatch * 2 * kChannels),
      out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // The patterns repeat after 7, 5 and 11 values, none of which divides the 64 squares, the run
    // of 16 or the 37 channels. Neighbouring channels and runs therefore hold different values,
    // and a gate, bias or plane taken from the wrong place shows up.
    x[i] = float(i % 7) - 2.0f;
    r[i] = float(i % 5) * 0.25f;
  }
  for (size_t i = 0; i < z.size(); ++i) z[i] = float(int(i % 11) - 5) * 0.375f;
  SeGate(kChannels, kBatch, x.data(), r.data(), z.data(), out.data());
  for (size_t b = 0; b < kBatch; ++b) {
    for (size_t c = 0; c < kChannels; ++c) {
      const double gate = 1 / (1 + std::exp(-double(z[b * 2 * kChannels + c])));
      const double bias = z[b * 2 * kChannels + kChannels + c];
      // Steps of 9 test eight squares per plane, including the first, 0, and the last, 63.
      for (size_t s = 0; s < 64; s += 9) {
        const size_t i = (b * kChannels + c) * 64 + s;
        const double want = std::max(0.0, gate * x[i] + bias + r[i]);
        ASSERT_NEAR(out[i], want, 1e-5) << "sample " << b << " channel " << c << " square " << s;
      }
    }
  }
}

TEST(DenseStepsTest, SoftmaxWdl) {
  const struct {
    float logits[3];
    double want[3];
  } cases[] = {
      {{0, 0, 0}, {1 / 3.0, 1 / 3.0, 1 / 3.0}}, {{1000, 0, 0}, {1, 0, 0}},
      {{-1000, 0, 0}, {0, 0.5, 0.5}},           {{0, 1000, 1000}, {0, 0.5, 0.5}},
      {{88.7f, 88.7f, -88.7f}, {0.5, 0.5, 0}},
  };
  // The large logits would overflow a plain float exp. At 88.7 a single exp still fits a float, at
  // about 3.3e38, but the sum of two does not, so that case needs the shift by the largest logit
  // as well.
  for (const auto& c : cases) {
    float out[3];
    SoftmaxWdl(c.logits, out);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(out[i], c.want[i], 1e-7) << c.logits[0] << " " << c.logits[1] << " " << i;
    }
  }
  // Random logits against the double softmax.
  const std::vector<float> logits = Random(300, 17, -20, 20);
  for (size_t i = 0; i < logits.size(); i += 3) {
    float out[3];
    SoftmaxWdl(&logits[i], out);
    double e[3], sum = 0;
    // The reference needs no shift: with logits between -20 and 20 the double exp stays below 5e8.
    // The inner assignment stores the term while adding it.
    for (int j = 0; j < 3; ++j) sum += e[j] = std::exp(double{logits[i + j]});
    for (int j = 0; j < 3; ++j) ASSERT_NEAR(out[j], e[j] / sum, 1e-6);
  }
}

#if defined(VARDEL_USE_DNNL)
// A product the library refuses (a leading dimension below the row length) is an error, not a
// silently unwritten output.
TEST(DenseStepsTest, RefusedProductRaises) {
  const float a[4] = {1, 2, 3, 4}, b[4] = {1, 0, 0, 1};
  float c[4] = {0, 0, 0, 0};
  // Rows of `a` hold 2 values but the leading dimension says 1, so the library refuses the call.
  EXPECT_THAT([&] { RowMajorSgemm('N', 'N', 2, 2, 2, a, 1, b, 2, c, 2); },
              ::testing::ThrowsMessage<Exception>(::testing::StartsWith("dnnl_sgemm failed")));
  // The same call with a leading dimension of 2 goes through, which pins the refusal on that
  // argument; `b` is the identity, so the product is `a` itself.
  RowMajorSgemm('N', 'N', 2, 2, 2, a, 2, b, 2, c, 2);
  EXPECT_EQ(std::vector<float>(c, c + 4), std::vector<float>({1, 2, 3, 4}));
}
#endif

}  // namespace
}  // namespace tamrik
