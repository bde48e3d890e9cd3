/*
 * A fixed-size byte buffer for a send queue: Write appends at the write count, Peek shows the
 * bytes between the read and write counts, and Remove moves the read count on. Space freed by
 * Remove is reused only once everything written has been removed, when both counts go back to
 * zero. SetSize reallocates and reports each block's size to the heap's watch.
 */
#include "sockets/WSockBuf.h"

#include <algorithm>
#include <cstring>

#include "platform/Memory.h"

// The blocks of many sessions' send queues add up: the heap's watch counts
// them (platform/Memory.h).
TMemBuffer::TMemBuffer(int Size) { SetSize(Size); }

TMemBuffer::~TMemBuffer() { platform::memoryLetGo(static_cast<std::size_t>(FSize)); }

void TMemBuffer::SetSize(int NewSize) {
    if (NewSize <= 0) NewSize = DefaultSize;
    // Never shrinks below the written bytes, so no queued data is lost.
    NewSize = std::max(NewSize, FWrCount);
    if (NewSize == FSize) return;
    auto fresh = std::make_unique<char[]>(static_cast<std::size_t>(NewSize));
    // The already-read prefix is copied too, so FRdCount and FWrCount stay valid in the new block.
    if (FRdCount < FWrCount && FBuf) std::memcpy(fresh.get(), FBuf.get(), static_cast<std::size_t>(FWrCount));
    FBuf = std::move(fresh);
    platform::memoryTaken(static_cast<std::size_t>(NewSize));
    platform::memoryLetGo(static_cast<std::size_t>(FSize));
    FSize = NewSize;
}

int TMemBuffer::Write(const void* Data, int Len) {
    // A partial write is possible; the caller gets back how many bytes were taken, 0 when full.
    int take = std::min(Len, FSize - FWrCount);
    if (take <= 0 || Data == nullptr) return 0;
    std::memcpy(FBuf.get() + FWrCount, Data, static_cast<std::size_t>(take));
    FWrCount += take;
    return take;
}

const char* TMemBuffer::Peek(int& Len) const {
    Len = FWrCount - FRdCount;
    if (Len <= 0) {
        Len = 0;
        return nullptr;
    }
    return FBuf.get() + FRdCount;
}

int TMemBuffer::Remove(int Len) {
    int drop = std::min(Len, FWrCount - FRdCount);
    if (drop <= 0) return 0;
    FRdCount += drop;
    // Once the reader has caught up, the whole block is free for writing again.
    if (FRdCount >= FWrCount) FRdCount = FWrCount = 0;
    return drop;
}
