/*
 * Runs a routing coroutine in pieces: RunPiece makes its run current and resumes either the task's
 * start or the path where the last piece stopped. Each NextPath asks the current run's TakePath,
 * and a refused path stores its handle in FResumeAt and suspends, which hands control back to
 * RunPiece.
 */
#include "MailRouting_Steps.h"

namespace mailrouting {

namespace {
TRouteRun* g_current = nullptr;
}

// A run made while another runs a piece shares that run's processed lists.
TRouteRun::TRouteRun(TRouteTask task, int piecePaths)
    : FTask(std::move(task)),
      FPiecePaths(piecePaths),
      FProcessedLists(g_current ? &g_current->ProcessedLists() : &FOwnLists) {}

TRouteRun::~TRouteRun() {
    if (g_current == this) g_current = nullptr;
}

TRouteRun* TRouteRun::Current() { return g_current; }

bool TRouteRun::RunPiece() {
    if (Done()) return true;
    // The outer run is restored after the piece, so a run nested in a piece hands back to it.
    TRouteRun* const outer = g_current;
    g_current = this;
    ++FPieces;
    FPieceStart = std::chrono::steady_clock::now();
    // A piece that goes on at a path has routed that one.
    FPathsThisPiece = FResumeAt ? 1 : 0;
    const std::coroutine_handle<> at = FResumeAt ? FResumeAt : std::coroutine_handle<>(FTask.Handle());
    FResumeAt = {};
    at.resume();
    g_current = outer;
    return Done();
}

bool TRouteRun::TakePath() {
    // A piece always takes its first path, whatever the limits.
    if (FPiecePaths > 0 && FPathsThisPiece > 0) {
        if (FPathsThisPiece >= FPiecePaths) return false;
        const auto ran = std::chrono::steady_clock::now() - FPieceStart;
        if (ran >= std::chrono::microseconds(PieceMicros)) return false;
    }
    ++FPathsThisPiece;
    return true;
}

// Outside any run, a path never suspends.
bool TRouteRun::TNextPath::await_ready() const noexcept { return !g_current || g_current->TakePath(); }

void TRouteRun::TNextPath::await_suspend(std::coroutine_handle<> here) const noexcept { g_current->FResumeAt = here; }

bool RunToEnd(TRouteTask task) {
    TRouteRun run(std::move(task));
    run.RunPiece();
    return run.Result();
}

}  // namespace mailrouting
