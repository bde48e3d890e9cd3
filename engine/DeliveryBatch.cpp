/*
 * Keeps one global pointer to the current batch: the constructor and TCurrent set it, Close clears
 * it and TCurrent's destructor restores the former one. Only an open batch becomes current through
 * TCurrent.
 */
#include "DeliveryBatch.h"

namespace {
TDeliveryBatch* g_current = nullptr;
}

TDeliveryBatch::TDeliveryBatch(bool makeCurrent) {
    if (makeCurrent) g_current = this;
}

TDeliveryBatch::~TDeliveryBatch() { Close(); }

TDeliveryBatch* TDeliveryBatch::Current() { return g_current; }

void TDeliveryBatch::Close() {
    if (FOpen && g_current == this) g_current = nullptr;
    FOpen = false;
}

TDeliveryBatch::TCurrent::TCurrent(TDeliveryBatch& batch) : FFormer(g_current) {
    if (batch.FOpen) g_current = &batch;
}

TDeliveryBatch::TCurrent::~TCurrent() { g_current = FFormer; }
