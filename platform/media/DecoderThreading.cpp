#include "platform/media/DecoderThreading.h"

#include <algorithm>

namespace qv::media {

namespace {
// Fewer timestamp steps than this tell no pace yet.
constexpr int kMinSteps = 8;
// Going back to fewer threads takes well under the share, so that the decoder does not swing.
constexpr double kSlowDownFactor = 0.4;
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
    switch (mode_) {
    case Mode::single:
        if (costCount_ < kMinPictures) return;
        singleCost_ = mean;
        if (mean > budget && options_.cpus > 1) wanted_ = options_.parallelParts ? Mode::slices : Mode::frames;
        return;
    case Mode::slices:
        if (costCount_ >= kMinPictures && mean > budget)
            wanted_ = Mode::frames;
        else if (costCount_ >= kMinPicturesToSlowDown && mean < kSlowDownFactor * budget)
            wanted_ = Mode::single;
        return;
    case Mode::frames:
        if (singleCost_ > 0 && singleCost_ < kSlowDownFactor * budget) wanted_ = Mode::single;
        return;
    }
}

void DecoderThreading::switched() {
    if (!wanted_) return;
    const bool faster = *wanted_ > mode_;
    mode_ = *wanted_;
    wanted_.reset();
    costCount_ = 0;
    picturesSinceSpeedUp_ = faster ? 0 : -1;
}

bool DecoderThreading::catchingUp() const {
    if (wanted_ && *wanted_ > mode_) return true;
    return picturesSinceSpeedUp_ >= 0 && picturesSinceSpeedUp_ < kCatchUpPictures;
}

} // namespace qv::media
