#include "platform/media/DecoderThreading.h"

#include <algorithm>
#include <cmath>

namespace qv::media {

namespace {
// Fewer timestamp steps than this tell no pace yet.
constexpr int kMinSteps = 8;
// Going back to fewer threads takes well under the share, so that the decoder does not swing.
constexpr double kSlowDownFactor = 0.4;
// Frame threads that wait for a free thread this much of the interval per call are too few.
constexpr double kFramesBusyShare = 0.9;
} // namespace

void DecoderThreading::note(double costSeconds, std::optional<double> ptsSeconds) {
    if (ptsSeconds) {
        if (lastPts_) {
            const double step = *ptsSeconds - *lastPts_;
            if (step > 0 && step < 1.0) { // a pause is no pace
                steps_[size_t(stepCount_ % kSteps)] = step;
                ++stepCount_;
                std::array<double, kSteps> sorted = steps_;
                const auto n = std::min(stepCount_, kSteps);
                auto middle = sorted.begin() + n / 2;
                std::nth_element(sorted.begin(), middle, sorted.begin() + n);
                interval_ = *middle;
            }
        }
        lastPts_ = ptsSeconds;
    }
    costs_[size_t(costCount_ % kCosts)] = costSeconds;
    ++costCount_;
    if (picturesSinceSpeedUp_ >= 0 && picturesSinceSpeedUp_ < kCatchUpPictures) ++picturesSinceSpeedUp_;
    judge();
}

double DecoderThreading::meanCost() const {
    const int n = std::min(costCount_, kCosts);
    if (n == 0) return 0;
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += costs_[size_t(i)];
    return sum / n;
}

void DecoderThreading::judge() {
    if (wanted_ || stepCount_ < kMinSteps || interval_ <= 0) return;
    const double budget = options_.share * interval_;
    const double mean = meanCost();
    // Frame threads: enough for one thread's cost, and one more for the hand-offs.
    auto frameThreads = [&] {
        return std::clamp(int(std::ceil(singleCost_ / budget - 1e-6)) + 1, 2, std::max(2, options_.cpus));
    };
    switch (mode_) {
    case Mode::single:
        if (costCount_ < kMinPictures) return;
        singleCost_ = mean;
        if (mean > budget && options_.cpus > 1) {
            wanted_ = options_.parallelParts ? Mode::slices : Mode::frames;
            wantedThreads_ = options_.parallelParts ? options_.cpus : std::min(frameThreads(), options_.cpus);
        }
        return;
    case Mode::slices:
        if (costCount_ >= kMinPictures && mean > budget) {
            wanted_ = Mode::frames;
            wantedThreads_ = std::min(frameThreads(), options_.cpus);
        } else if (costCount_ >= kMinPicturesToSlowDown && mean < kSlowDownFactor * budget) {
            wanted_ = Mode::single;
            wantedThreads_ = 1;
        }
        return;
    case Mode::frames:
        if (singleCost_ > 0 && singleCost_ < kSlowDownFactor * budget) {
            wanted_ = Mode::single;
            wantedThreads_ = 1;
        } else if (costCount_ >= kMinPictures && threads_ < options_.cpus &&
                   mean > kFramesBusyShare * interval_) {
            wanted_ = Mode::frames;
            wantedThreads_ = threads_ + 1;
        }
        return;
    }
}

void DecoderThreading::switched() {
    if (!wanted_) return;
    const bool faster = *wanted_ > mode_ || wantedThreads_ > threads_;
    mode_ = *wanted_;
    threads_ = wantedThreads_;
    wanted_.reset();
    costCount_ = 0;
    picturesSinceSpeedUp_ = faster ? 0 : -1;
}

bool DecoderThreading::catchingUp() const {
    if (wanted_ && (*wanted_ > mode_ || wantedThreads_ > threads_)) return true;
    return picturesSinceSpeedUp_ >= 0 && picturesSinceSpeedUp_ < kCatchUpPictures;
}

} // namespace qv::media
