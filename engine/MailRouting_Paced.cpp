#include "MailRouting_Paced.h"

#include <exception>
#include <unordered_map>

namespace {

// The routings that wait for their next piece, by key: the posted message
// carries the key, so one for a routing destroyed meanwhile finds nothing.
std::unordered_map<std::uint64_t, TPacedDelivery*>& waiting() {
    static std::unordered_map<std::uint64_t, TPacedDelivery*> routings;
    return routings;
}

std::uint64_t g_nextKey = 1;

}  // namespace

TPacedDelivery::TPacedDelivery(TSmtpMessageInformation& message, TServiceLogEvent log)
    : FDeliver(&message), FRun(FDeliver.DeliverSteps(), PiecePaths), FKey(g_nextKey++) {
    FDeliver.OnLog = std::move(log);
}

TPacedDelivery::~TPacedDelivery() { waiting().erase(FKey); }

bool TPacedDelivery::Start() {
    if (RunPiece()) return true;
    Next();
    return false;
}

bool TPacedDelivery::RunPiece() {
    bool done = false;
    {
        TDeliveryBatch::TCurrent current(FBatch);
        done = FRun.RunPiece();
    }
    if (!done) return false;
    try {
        FDelivered = FRun.Result();
    } catch (const std::exception& e) {
        FDeliver.ErrorText = e.what();
    } catch (...) {
        FDeliver.ErrorText = "unknown error";
    }
    return true;
}

void TPacedDelivery::Next() {
    static const platform::HWND window = platform::loop().createWindow([](platform::Message& m) {
        auto it = waiting().find(static_cast<std::uint64_t>(m.wParam));
        if (it == waiting().end()) return;
        TPacedDelivery* routing = it->second;
        waiting().erase(it);
        if (!routing->RunPiece()) {
            routing->Next();
            return;
        }
        // The owner may let the routing go from here.
        auto done = std::move(routing->OnDone);
        if (done) done();
    });
    waiting()[FKey] = this;
    platform::loop().post(window, platform::WM_USER, static_cast<std::intptr_t>(FKey), 0);
}
