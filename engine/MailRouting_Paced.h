// The routing of one message run in pieces between other events of the loop,
// so that a post to a list of any size, or a message to many recipients,
// never holds every other session for the whole of its fan-out. Each piece
// routes at most PiecePaths forward paths (TRouteRun); the next one runs from
// a posted message, behind the socket events and timers that are due.
//
// The files of the routing gather in a delivery batch of its own, current
// only while a piece runs; its owner hands them to a group commit once the
// routing is done (Done()), and answers the client only after that.
//
// Use: create for the message, Start(); when Start() gives false, the
// routing goes on in later events and OnDone is called after its last piece
// (it may destroy this object). The message and the log relay must stay
// until then. Destroying the object earlier stops the routing where it
// stands: nothing of it is ever committed.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "DeliveryBatch.h"
#include "MailRouting.h"
#include "MailRouting_Steps.h"

class TPacedDelivery {
public:
    static constexpr int PiecePaths = 64;

    TPacedDelivery(TSmtpMessageInformation& message, TServiceLogEvent log);
    ~TPacedDelivery();
    TPacedDelivery(const TPacedDelivery&) = delete;
    TPacedDelivery& operator=(const TPacedDelivery&) = delete;

    // Runs the first piece; true when the routing is done with it.
    bool Start();
    std::function<void()> OnDone;

    // Once done: as TDeliverMail::Deliver and its ErrorText.
    bool Delivered() const { return FDelivered; }
    const std::string& ErrorText() const { return FDeliver.ErrorText; }
    TDeliveryBatch& Batch() { return FBatch; }
    int Pieces() const { return FRun.Pieces(); }

private:
    // The next piece, with the batch current; true once the routing is done.
    bool RunPiece();
    void Next();

    TDeliveryBatch FBatch{false};
    TDeliverMail FDeliver;
    mailrouting::TRouteRun FRun;
    const std::uint64_t FKey;
    bool FDelivered = false;
};
