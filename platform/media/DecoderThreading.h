#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace qv::media {

// How many threads a video decoder should use, decided from what each picture costs against
// the stream's own pace. Pure bookkeeping: the decoder measures and reports, and reopens its
// codec at the next random-access picture when wanted() names another mode.
//
// - `single`: one thread, the least CPU per picture and no delay; kept while a picture costs
//   at most `share` of the frame interval (one thread's CPU time, which a busy machine does not
//   inflate: waiting for a core is nothing more threads can shorten).
// - `slices`: slice threads, for streams that can be cut into parallel parts (several H.264
//   slices, HEVC wavefront rows): no delay either. Taken first where the stream allows it.
// - `frames`: frame threads, one picture per thread in flight: every stream, but a picture or
//   so of delay per thread. Taken when one thread (or slice threads) cannot keep up, with as
//   many threads as one thread's cost asks for plus one (at least 2, at most `cpus`), and one
//   more, up to `cpus`, while a call still takes most of the frame interval (each call waits
//   for a free thread when all are busy).
//
// The frame interval is the median of the last timestamp steps, so gaps left by pictures
// dropped upstream (steps of several intervals) do not count as the stream's pace, nor do
// pauses (steps of a second or more). Going back to fewer threads needs well under the share
// (2/5 of it): with frame threads, once one thread's last measured cost fits the interval
// (the stream slowed down); with slice threads, once a picture takes that little wall time.
//
// Not thread-safe: one owner (the decoder's queue).
class DecoderThreading {
public:
    enum class Mode { single, slices, frames };

    struct Options {
        // Threads the process may run on; with one there is nothing to switch to.
        int cpus = 1;
        // Whether the stream has parallel parts for slice threads.
        bool parallelParts = false;
        // The share of the frame interval one thread may spend per picture.
        double share = 0.75;
    };

    // Pictures timed in a mode before it is judged.
    static constexpr int kMinPictures = 12;
    // Pictures with slice threads before they can be judged fast enough to leave.
    static constexpr int kMinPicturesToSlowDown = 60;
    // Pictures after a switch to more threads during which the backlog is still worked off.
    static constexpr int kCatchUpPictures = 120;

    explicit DecoderThreading(const Options& options) : options_(options) {}

    const Options& options() const { return options_; }
    void setParallelParts(bool parallel) { options_.parallelParts = parallel; }

    // One picture decoded in the current mode: what it cost (one thread: CPU seconds of that
    // thread; slice threads: wall seconds of the call; frame threads: unused) and its
    // presentation time in seconds, if it has one.
    void note(double costSeconds, std::optional<double> ptsSeconds);

    Mode mode() const { return mode_; }
    // The mode to reopen the codec with at the next random-access picture, if another (or
    // frame threads again with more threads).
    std::optional<Mode> wanted() const { return wanted_; }
    // Threads for the codec in mode() (after switched(): in the new mode): 1 for one thread,
    // `cpus` for slice threads, for frame threads see above.
    int threads() const { return threads_; }
    // The decoder reopened in wanted(); measuring starts over.
    void switched();

    // Whether more threads are on their way or have just come: the decoder is behind but can
    // catch up, so pictures waiting for it should not be dropped yet.
    bool catchingUp() const;

    // The stream's frame interval in seconds (0 until enough timestamps were seen).
    double frameInterval() const { return interval_; }
    // Mean cost of the last pictures in this mode (0 until one was timed).
    double meanCost() const;
    // One thread's mean cost per picture as last measured (0 if never).
    double singleThreadCost() const { return singleCost_; }

private:
    void judge();

    Options options_;
    Mode mode_ = Mode::single;
    std::optional<Mode> wanted_;

    static constexpr int kSteps = 31;
    std::array<double, kSteps> steps_{};
    int stepCount_ = 0;
    double interval_ = 0;
    std::optional<double> lastPts_;

    static constexpr int kCosts = 16;
    std::array<double, kCosts> costs_{};
    int costCount_ = 0; // pictures timed in this mode (the ring holds the last kCosts)

    double singleCost_ = 0;
    int threads_ = 1;
    int wantedThreads_ = 1;
    int picturesSinceSpeedUp_ = -1; // -1: no switch to more threads yet
};

} // namespace qv::media
