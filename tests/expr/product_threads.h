// What the tests of products on several threads share with their helper program, which makes
// products with another build of the BLAS first on the library path: operands, a thread's CPU
// time, a product at the bound on work in flight on a thread of its own, and the watch of a
// stopped run.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "runtime/expr/budget.h"
#include "runtime/expr/operations.h"

namespace qm::expr::product_threads {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Numbers of both signs over seven orders of magnitude, made from a seed; `special` puts NaN,
// Inf and -Inf among them.
inline Value operand(std::size_t rows, std::size_t cols, unsigned seed, bool special = false) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::vector<double> v(rows * cols);
    for (double& x : v) x = unit(random) * std::pow(10.0, static_cast<int>(random() % 7) - 3);
    if (special) {
        v[v.size() / 3] = kNaN;
        v[v.size() / 2] = kInf;
        v.back() = -kInf;
    }
    return Value::matrix(rows, cols, std::move(v));
}

inline Value product(const Value& a, const Value& b) { return binaryOp(BinaryOp::MatMul, a, b); }

inline bool sameBits(const Value& x, const Value& y) {
    return x.rows() == y.rows() && x.cols() == y.cols() &&
           std::memcmp(x.numbers().data(), y.numbers().data(), x.numel() * sizeof(double)) == 0;
}

// The CPU time a thread has taken so far, in seconds.
inline double cpuSeconds(std::thread& t) {
    clockid_t clock;
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A product at the bound on work (kMaxProductWork), 0.4 to 0.7 s on one core, made on a thread
// of its own. Once its thread has taken kInFlight of CPU time it is past making its result's
// zeros (32 MB, 10 to 80 ms with their page faults) and inside the BLAS.
constexpr double kInFlight = 0.15;
class LongProduct {
public:
    explicit LongProduct(ChargeWatch* watch = nullptr)
        : a_(operand(2000, 2500, 1)), b_(operand(2500, 2000, 2)), thread_([this, watch] {
              const WatchCharges watching(watch);
              try {
                  const Value made = product(a_, b_);
                  done_ = true;  // before its memory is given back, which takes a while
              } catch (const RuntimeError&) {
                  threw_ = true;
                  done_ = true;
              }
          }) {
        while (!done_ && cpuSeconds(thread_) < kInFlight) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LongProduct() {
        if (thread_.joinable()) thread_.join();
    }

    bool done() const { return done_; }
    bool threw() const { return threw_; }
    void join() { thread_.join(); }

private:
    Value a_, b_;
    std::atomic<bool> done_{false};
    std::atomic<bool> threw_{false};
    std::thread thread_;
};

// The watch of a run whose user presses Stop: it throws once stopped.
class StoppedRun final : public ChargeWatch {
public:
    void charged() override {
        if (stopped.load()) throw RuntimeError("The run was stopped.");
    }
    std::atomic<bool> stopped{false};
};

}  // namespace qm::expr::product_threads
