// Accuracy of the transcendental jobs against double-precision references,
// and the composed jobs against their formulas evaluated with the library's
// own exp and log on the same path.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "unary_support.h"

namespace quarl::test {
namespace {

struct Reference {
  const char* job;
  double (*ref)(double);
};

double ExpRef(double x) { return x < -104 ? 0.0 : std::exp(x); }
double LogRef(double x) { return std::log(x); }
double TanhRef(double x) { return std::tanh(x); }
double SinRef(double x) { return std::sin(x); }
double CosRef(double x) { return std::cos(x); }
double TanRef(double x) { return std::tan(x); }
double AsinRef(double x) { return std::asin(x); }
double AcosRef(double x) { return std::acos(x); }
double AtanRef(double x) { return std::atan(x); }

// The sweep padded with its own values to a multiple of 64 elements, so one
// range runs in whole vector blocks.
std::vector<float> PaddedSweep() {
  std::vector<float> v = DenseFloatSweep(13);
  size_t i = 0;
  while (v.size() % 64 != 0) v.push_back(v[i++]);
  return v;
}

class UnaryMathTest : public UnaryTest {
 protected:
  // Both paths of `job` within 2 ulp of `ref` (rounded to f32) for every
  // input of the sweep; NaN exactly where the reference is NaN.
  void ExpectWithin2Ulp(const Reference& r, const std::vector<float>& sweep) {
    const auto vec = RunAll(r.job, sweep);
    const auto one = RunInPlace(r.job, sweep);
    int64_t worst = 0;
    const int64_t bad = FirstOutsideUlps(
        static_cast<int64_t>(sweep.size()),
        [&](int64_t i) { return static_cast<float>(r.ref(static_cast<double>(sweep[i]))); }, vec, one,
        2, worst);
    if (bad >= 0) {
      const float x = sweep[bad];
      ADD_FAILURE() << r.job << "(" << x << ", 0x" << std::hex << Bits(x) << ") gave " << vec[bad]
                    << " / " << one[bad] << ", reference " << r.ref(x);
    }
    RecordProperty(std::string(r.job) + "_worst_ulp", std::to_string(worst));
  }
};

TEST_P(UnaryMathTest, ExpLogTanhWithin2UlpOfDouble) {
  const std::vector<float> sweep = DenseFloatSweep(11);
  for (const Reference& r : {Reference{"ExpJob", ExpRef}, Reference{"LogJob", LogRef},
                             Reference{"TanhJob", TanhRef}}) {
    ExpectWithin2Ulp(r, sweep);
  }
}

// The sweep covers every binade, so sin and cos see arguments up to 3.4e38.
TEST_P(UnaryMathTest, TrigonometricWithin2UlpOfDouble) {
  const std::vector<float> sweep = DenseFloatSweep(11);
  for (const Reference& r : {Reference{"SinJob", SinRef}, Reference{"CosJob", CosRef},
                             Reference{"TanJob", TanRef}, Reference{"AsinJob", AsinRef},
                             Reference{"AcosJob", AcosRef}, Reference{"AtanJob", AtanRef}}) {
    ExpectWithin2Ulp(r, sweep);
  }
}

// Arguments next to multiples of pi/2, where the reduction cancels most
// bits, at every magnitude from 1 to the largest float.
TEST_P(UnaryMathTest, SinCosNearMultiplesOfHalfPi) {
  std::vector<float> xs;
  for (int e = 0; e < 128; ++e) {
    for (int j = 0; j < 64; ++j) {
      const double target = std::ldexp(1.0 + j / 64.0, e);
      const double k = std::nearbyint(target / (M_PI / 2));
      const float x = static_cast<float>(k * (M_PI / 2));
      if (!std::isfinite(x)) continue;
      for (int d = -2; d <= 2; ++d) xs.push_back(FromBits(Bits(x) + d));
    }
  }
  // Inputs known to leave very small remainders.
  for (uint32_t b : {0x4B7FFFFFu, 0x5922AA80u, 0x6A1F9A2Fu, 0x7E6A6D4Au, 0x46C90FDBu, 0x4AC90FDBu,
                     0x7F7FFFFFu, 0x49C90FDAu, 0x6C4B2F6Eu}) {
    xs.push_back(FromBits(b));
    xs.push_back(FromBits(b | 0x80000000u));
  }
  while (xs.size() % 64 != 0) xs.push_back(1.0f);
  for (const Reference& r : {Reference{"SinJob", SinRef}, Reference{"CosJob", CosRef},
                             Reference{"TanJob", TanRef}}) {
    ExpectWithin2Ulp(r, xs);
  }
}

// Every exp result that is a subnormal, and the edges where exp leaves the
// normal range, the finite range and the representable range.
TEST_P(UnaryMathTest, ExpEdgesAndSubnormalResults) {
  std::vector<float> xs;
  for (float x = -104.5f; x < -86.0f; x = std::nextafter(x, 0.0f)) xs.push_back(x);
  for (float x = 88.5f; x < 89.0f; x = std::nextafter(x, 100.0f)) xs.push_back(x);
  while (xs.size() % 64 != 0) xs.push_back(0.0f);
  ExpectWithin2Ulp({"ExpJob", ExpRef}, xs);
  // Subnormal arguments of log, scaled before the reduction.
  std::vector<float> tiny;
  for (uint32_t b = 1; b < 0x00800000u; b += 37) tiny.push_back(FromBits(b));
  ExpectWithin2Ulp({"LogJob", LogRef}, tiny);
}

// The composed jobs equal their formulas evaluated here with the library's
// own exp and log, path for path: one range of whole blocks for the vector
// path, in place for the element path.
TEST_P(UnaryMathTest, ComposedJobsFollowTheirFormulas) {
  const std::vector<float> x = PaddedSweep();
  const size_t n = x.size();
  std::vector<float> negX(n), negSq(n);
  for (size_t i = 0; i < n; ++i) {
    negX[i] = -x[i];
    const float a = std::fabs(x[i]);
    negSq[i] = a * -a;
  }
  struct Path {
    const char* name;
    std::function<std::vector<float>(const char*, const std::vector<float>&, float, float)> run;
  };
  const Path paths[] = {
      {"vector", [&](const char* j, const std::vector<float>& s, float p0, float p1) {
         return RunOneRange(j, s, p0, p1);
       }},
      {"element", [&](const char* j, const std::vector<float>& s, float p0, float p1) {
         return RunInPlace(j, s, p0, p1);
       }},
  };
  for (const Path& path : paths) {
    const auto expX = path.run("ExpJob", x, 0, 0);
    const auto expNegX = path.run("ExpJob", negX, 0, 0);
    const auto expNegSq = path.run("ExpJob", negSq, 0, 0);
    std::vector<float> expX1(n);
    for (size_t i = 0; i < n; ++i) expX1[i] = expX[i] + 1.0f;
    const auto logExpX1 = path.run("LogJob", expX1, 0, 0);

    const auto sigmoid = path.run("SigmoidJob", x, 0, 0);
    const auto swish = path.run("SwishJob", x, 0, 0);
    const auto softplus = path.run("SoftplusJob", x, 0, 0);
    const auto erf = path.run("ErfJob", x, 0, 0);
    for (size_t i = 0; i < n; ++i) {
      const float d = expNegX[i] + 1.0f;
      ASSERT_TRUE(SameValue(sigmoid[i], 1.0f / d)) << path.name << " sigmoid " << x[i];
      ASSERT_TRUE(SameValue(swish[i], x[i] / d)) << path.name << " swish " << x[i];
      ASSERT_TRUE(SameValue(softplus[i], logExpX1[i])) << path.name << " softplus " << x[i];
      const float a = std::fabs(x[i]);
      const float t = 1.0f / (a * 0.3275911f + 1.0f);
      const float t2 = t * t, t3 = t * t2, t4 = t3 * t, t5 = t * t4;
      float p = t * 0.2548296f + t2 * -0.28449672f;
      p = p + t3 * 1.4214138f;
      p = p + t4 * -1.4531521f;
      p = p + t5 * 1.0614054f;
      const float s = (x[i] < 0 || x[i] > 0) ? std::copysign(1.0f, x[i]) : 0.0f;
      ASSERT_TRUE(SameValue(erf[i], s * (1.0f - expNegSq[i] * p))) << path.name << " erf " << x[i];
    }
  }
  // ELU and SELU run element by element in both builds.
  const auto expX = RunInPlace("ExpJob", x);
  const float alpha = 1.3f, gamma = 1.050701f;
  const auto elu = RunAll("EluJob", x, alpha, 0);
  const auto selu = RunAll("SeluJob", x, alpha, gamma);
  for (size_t i = 0; i < n; ++i) {
    const float e = x[i] <= 0 ? (expX[i] - 1.0f) * alpha : x[i];
    const float s = x[i] <= 0 ? (expX[i] * alpha - alpha) * gamma : x[i] * gamma;
    ASSERT_TRUE(SameValue(elu[i], e)) << "elu " << x[i];
    ASSERT_TRUE(SameValue(selu[i], s)) << "selu " << x[i];
  }
}

// The hyperbolic jobs equal their formulas with the library's own exp and
// log, path for path.
TEST_P(UnaryMathTest, HyperbolicJobsFollowTheirFormulas) {
  const std::vector<float> x = PaddedSweep();
  const size_t n = x.size();
  std::vector<float> negX(n), asinhArg(n), acoshArg(n), atanhArg(n);
  for (size_t i = 0; i < n; ++i) {
    negX[i] = -x[i];
    asinhArg[i] = std::sqrt(x[i] * x[i] + 1.0f) + x[i];
    acoshArg[i] = std::sqrt(x[i] * x[i] - 1.0f) + x[i];
    atanhArg[i] = (x[i] + 1.0f) / (1.0f - x[i]);
  }
  for (bool vector : {true, false}) {
    auto run = [&](const char* job, const std::vector<float>& s) {
      return vector ? RunOneRange(job, s) : RunInPlace(job, s);
    };
    const auto e1 = run("ExpJob", x);
    const auto e2 = run("ExpJob", negX);
    const auto l1 = run("LogJob", asinhArg);
    const auto l2 = run("LogJob", acoshArg);
    const auto l3 = run("LogJob", atanhArg);
    const auto sinh = run("SinhJob", x);
    const auto cosh = run("CoshJob", x);
    const auto asinh = run("AsinhJob", x);
    const auto acosh = run("AcoshJob", x);
    const auto atanh = run("AtanhJob", x);
    const char* path = vector ? "vector" : "element";
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(SameValue(sinh[i], (e1[i] - e2[i]) * 0.5f)) << path << " sinh " << x[i];
      ASSERT_TRUE(SameValue(cosh[i], (e1[i] + e2[i]) * 0.5f)) << path << " cosh " << x[i];
      ASSERT_TRUE(SameValue(asinh[i], l1[i])) << path << " asinh " << x[i];
      ASSERT_TRUE(SameValue(acosh[i], l2[i])) << path << " acosh " << x[i];
      ASSERT_TRUE(SameValue(atanh[i], l3[i] * 0.5f)) << path << " atanh " << x[i];
    }
  }
}

// The composed activations stay close to the functions they approximate.
TEST_P(UnaryMathTest, ComposedActivationsStayNearTheirFunctions) {
  std::vector<float> x;
  for (float v = -30.0f; v <= 30.0f; v += 0.0078125f) x.push_back(v);
  const auto sigmoid = RunAll("SigmoidJob", x);
  const auto softplus = RunAll("SoftplusJob", x);
  const auto erf = RunAll("ErfJob", x);
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    EXPECT_NEAR(sigmoid[i], 1.0 / (1.0 + std::exp(-v)), 1e-6) << v;
    EXPECT_NEAR(softplus[i], std::log1p(std::exp(v)), 4e-6 * std::max(1.0, std::fabs(v))) << v;
    EXPECT_NEAR(erf[i], std::erf(v), 2e-7 + 1.5e-7) << v;  // the approximation's own error
  }
}

QUARL_INSTANTIATE_BUILDS(UnaryMathTest);

}  // namespace
}  // namespace quarl::test
