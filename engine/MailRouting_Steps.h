// Routing in steps: the routing of one message (TDeliverMail, and the list
// processor inside it) is written as coroutines that may stop at a forward
// path and go on from there in a later event of the loop. A post to a list of
// any size then costs the loop one piece at a time, while the routing keeps
// exactly the order, log lines and results it has when run in one go.
//
//  - TRouteTask: a routing step with a boolean result. It starts when it is
//    awaited (co_await) by another step, or when a TRouteRun runs it; what
//    escapes it is rethrown to whoever awaits it.
//  - TRouteRun: one routing under way. It runs its task a piece at a time:
//    a piece ends at the next forward path once it has routed PiecePaths
//    paths or run PieceMicros (never before its first path). A run of
//    piecePaths 0 runs to its end in one piece.
//  - co_await NextPath() at each forward path is where a piece may end.
//
// Main thread only. A run destroyed before its end destroys its steps where
// they stand (their objects go as they would at a return).
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <set>
#include <string>
#include <utility>

namespace mailrouting {

class TRouteTask {
public:
    struct promise_type;
    using THandle = std::coroutine_handle<promise_type>;

    struct promise_type {
        bool Result = false;
        std::exception_ptr Error;
        std::coroutine_handle<> Continuation;  // the step awaiting this one

        TRouteTask get_return_object() { return TRouteTask(THandle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct TFinal {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(THandle h) noexcept {
                const std::coroutine_handle<> next = h.promise().Continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        TFinal final_suspend() noexcept { return {}; }
        void return_value(bool value) { Result = value; }
        void unhandled_exception() { Error = std::current_exception(); }
    };

    TRouteTask() = default;
    TRouteTask(TRouteTask&& other) noexcept : FHandle(std::exchange(other.FHandle, {})) {}
    TRouteTask& operator=(TRouteTask&& other) noexcept {
        if (this != &other) {
            if (FHandle) FHandle.destroy();
            FHandle = std::exchange(other.FHandle, {});
        }
        return *this;
    }
    TRouteTask(const TRouteTask&) = delete;
    TRouteTask& operator=(const TRouteTask&) = delete;
    ~TRouteTask() {
        if (FHandle) FHandle.destroy();
    }

    THandle Handle() const { return FHandle; }
    bool Done() const { return !FHandle || FHandle.done(); }
    // The result of a step that is done; rethrows what escaped it.
    bool Result() const {
        if (FHandle.promise().Error) std::rethrow_exception(FHandle.promise().Error);
        return FHandle.promise().Result;
    }

    // Awaiting a step runs it from the awaiting one, which goes on when it
    // is done.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        FHandle.promise().Continuation = awaiting;
        return FHandle;
    }
    bool await_resume() const { return Result(); }

private:
    explicit TRouteTask(THandle handle) : FHandle(handle) {}
    THandle FHandle;
};

class TRouteRun {
public:
    static constexpr int PieceMicros = 4000;

    explicit TRouteRun(TRouteTask task, int piecePaths = 0);
    ~TRouteRun();
    TRouteRun(const TRouteRun&) = delete;
    TRouteRun& operator=(const TRouteRun&) = delete;

    // Runs the next piece; true once the routing is done.
    bool RunPiece();
    bool Done() const { return FTask.Done(); }
    // The routing's result once it is done; rethrows what escaped it.
    bool Result() const { return FTask.Result(); }
    int Pieces() const { return FPieces; }

    // The lower-cased names of the lists processed in this routing. A run
    // made while another runs a piece (a routing called from inside one)
    // shares that one's.
    std::set<std::string>& ProcessedLists() { return *FProcessedLists; }

    // The run whose piece is running now, or nullptr.
    static TRouteRun* Current();

    struct TNextPath {
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> here) const noexcept;
        void await_resume() const noexcept {}
    };

private:
    // Whether the piece may route one more path (and counts it).
    bool TakePath();

    TRouteTask FTask;
    std::coroutine_handle<> FResumeAt;  // where the next piece goes on
    int FPiecePaths;
    int FPathsThisPiece = 0;
    std::chrono::steady_clock::time_point FPieceStart;
    int FPieces = 0;
    std::set<std::string> FOwnLists;
    std::set<std::string>* FProcessedLists;
};

// co_await at each forward path: a piece that has had its share ends here.
inline TRouteRun::TNextPath NextPath() { return {}; }

// Runs a step to its end at once (in the run that is running now, if any).
bool RunToEnd(TRouteTask task);

}  // namespace mailrouting
