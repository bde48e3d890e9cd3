#include "SmtpAgent.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "DataU1.h"
#include "UtilU1.h"
#include "platform/Clock.h"
#include "platform/Descriptors.h"
#include "platform/FileWork.h"

namespace {

std::string Lower(std::string S) {
    for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return S;
}

// Connections at once: each holds two or three descriptors (its socket, its
// queue file, its DNS query's while it asks), so a quarter of the number
// the listeners keep free leaves the agent well inside that reserve; and at
// most 250. Every message waits its pacing pause before its text, so a
// connection lives some 50-70 ms even to a next hop that answers at once:
// 100 at once held a 1,000-message queue below what the next hop takes,
// while 250 still sent every file of a 50,000-file burst to one aiosmtpd
// sink (a backlog of 100 connects) in the scan's first pass.
int DefaultConnectionLimit() {
    const std::size_t Reserve = platform::descriptorReserve(platform::descriptorLimit());
    return static_cast<int>(std::clamp<std::size_t>(Reserve / 4, 8, 250));
}

}  // namespace

TSmtpAgent::TSmtpAgent(void* AOwner)
    : TWHComponent(AOwner), FPollTimer(std::make_unique<platform::Timer>()), FConnectionLimit(DefaultConnectionLimit()) {
    OnMessage = [this](TWHComponent* Sender, TMessage& Msg) { WndProc(Sender, Msg); };
    FPollTimer->setEnabled(false);
    ApplyPollInterval();
    FPollTimer->OnTimer = [this] { ServiceQueue(); };
    // The queue names are known before the first message is routed, so that
    // it need not list the folder.
    const std::string Folder = ServerInformation ? ServerInformation->QueuePath : std::string();
    if (!Folder.empty()) {
        auto Listing = std::make_shared<TQueueListing>();
        const std::uint64_t Start = queuenames::ListingStarts();
        FPrimeTicket = platform::startFileWork(
            [Listing, Folder]() -> std::intptr_t {
                *Listing = ListQueueFolder(Folder, false);
                return 0;
            },
            Handle, WM_QUEUE_LISTED);
        FPrime = [Listing, Folder, Start] { queuenames::Refresh(Folder, *Listing, Start); };
    }
}

TSmtpAgent::~TSmtpAgent() {
    // The owner may be half gone by now (it calls Shutdown first when it
    // wants the status of each removal): no events from the destructor.
    OnStatus = nullptr;
    OnLog = nullptr;
    FPollTimer->setEnabled(false);
    RemoveAllConnections();
    FPollTimer.reset();
}

void TSmtpAgent::ApplyPollInterval() {
    std::int32_t Seconds = ServerInformation ? ServerInformation->PollingInterval : 300;
    if (Seconds <= 0) Seconds = 300;  // never a timer that fires without pause
    FPollTimer->setInterval(static_cast<unsigned>(Seconds) * 1000u);
}

void TSmtpAgent::FireStatus(bool Active) {
    if (OnStatus) OnStatus(this, Active, ConnectionCount());
}

void TSmtpAgent::Start() {
    ApplyPollInterval();
    FPollTimer->setEnabled(true);
    FireStatus(true);
}

void TSmtpAgent::Stop() {
    FPollTimer->setEnabled(false);
    FireStatus(false);
}

void TSmtpAgent::Shutdown() {
    Stop();
    FWaiting = {};
    RemoveAllConnections();
}

bool TSmtpAgent::StopWaitsFor(TSmtpAgentStage Stage) {
    switch (Stage) {
    case TSmtpAgentStage::TextSent:
    case TSmtpAgentStage::Rewriting:
    case TSmtpAgentStage::NoticeCommitting:
    case TSmtpAgentStage::Deleting: return true;
    case TSmtpAgentStage::Reading:
    case TSmtpAgentStage::Relaying:
    case TSmtpAgentStage::Released: return false;
    }
    return false;
}

bool TSmtpAgent::BeginShutdown() {
    FStopping = true;
    FWaiting = {};
    FScanAgain = false;
    Stop();
    for (std::size_t I = FConnections.size(); I-- > 0;) {
        if (I >= FConnections.size()) continue;
        TSmtpAgentConnection* C = FConnections[I].get();
        if (StopWaitsFor(C->Stage())) {
            C->Log(std::string("Stopping... Finishing (") + toString(C->Stage()) + ")", 8);
            continue;
        }
        C->QuitForStop();
        RemoveConnection(C);
    }
    return FConnections.empty();
}

bool TSmtpAgent::IsActive() const { return FPollTimer->enabled(); }

void TSmtpAgent::ServiceQueueNow() { ServiceQueue(); }

void TSmtpAgent::ServiceQueue() {
    // The listing runs on a worker; the timer is left as it was found, and
    // restarts its interval, as a scan that ran to its end at once would.
    const bool WasEnabled = FPollTimer->enabled();
    FPollTimer->setEnabled(false);
    if (!FStopping) {
        // A scan asked for while one lists the folder runs once more after
        // it, so that a file queued meanwhile is not left to the next poll.
        if (FBusy)
            FScanAgain = true;
        else
            StartListing();
    }
    if (WasEnabled) FPollTimer->setEnabled(true);
}

void TSmtpAgent::StartListing() {
    const std::string Folder = ServerInformation ? ServerInformation->QueuePath : std::string();
    if (Folder.empty()) return;
    FBusy = true;
    FEndedDuringListing.clear();
    auto Listing = std::make_shared<TQueueListing>();
    FListing = Listing;
    FListingFolder = Folder;
    FListingStart = queuenames::ListingStarts();
    FListingTicket = platform::startFileWork(
        [Listing, Folder]() -> std::intptr_t {
            *Listing = ListQueueFolder(Folder, true);
            return 0;
        },
        Handle, WM_QUEUE_LISTED);
}

void TSmtpAgent::QueueListed(std::uint64_t Ticket) {
    if (FPrime && Ticket == FPrimeTicket) {
        auto Prime = std::move(FPrime);
        FPrime = nullptr;
        Prime();
        return;
    }
    if (!FBusy || Ticket != FListingTicket) return;
    FBusy = false;
    std::shared_ptr<const TQueueListing> Listing = std::move(FListing);
    queuenames::Refresh(FListingFolder, *Listing, FListingStart);
    if (!FStopping) {
        // A scan that comes while the last one's names still wait goes on
        // after the last name looked at, so that the names at the start of
        // the order do not take every free place at every scan.
        std::string ResumeAt;
        if (FWaiting.Listing && FWaiting.Next < FWaiting.Listing->Names.size())
            ResumeAt = Lower(FWaiting.Listing->Names[FWaiting.At(FWaiting.Next)]);
        FWaiting = {};
        if (!Listing->Names.empty()) {
            Log("Servicing " + std::to_string(Listing->Names.size()) + " queued messages...", 8);
            if (!ResumeAt.empty()) {
                const auto& N = Listing->Names;
                const auto It = std::lower_bound(N.begin(), N.end(), ResumeAt,
                                                 [](const std::string& A, const std::string& B) { return Lower(A) < B; });
                FWaiting.Start = static_cast<std::size_t>(It - N.begin()) % N.size();
            }
            // A name serviced at any moment of the listing counts as in
            // service for this scan, as it would in a scan made at once:
            // one pass per scan, never a second one right after the first.
            FWaiting.Listing = Listing;
            for (const auto& [Name, Count] : FInService) FWaiting.InServiceAtScan.insert(Name);
            FWaiting.InServiceAtScan.insert(FEndedDuringListing.begin(), FEndedDuringListing.end());
            StartWaiting();
        }
    }
    FEndedDuringListing.clear();
    if (FScanAgain && !FStopping) {
        FScanAgain = false;
        StartListing();
    }
}

void TSmtpAgent::ConnectionFinishing() {
    ++FFinishing;
    if (FWaiting.Listing && Handle != platform::NullWindow) platform::loop().post(Handle, WM_START_WAITING);
}

bool TSmtpAgent::HasFreePlace() const {
    return ConnectionCount() - FFinishing < FConnectionLimit &&
           ConnectionCount() < FConnectionLimit * (1 + FinishingPerConnection);
}

void TSmtpAgent::StartWaiting() {
    while (FWaiting.Listing && !FStopping && HasFreePlace()) {
        const std::vector<std::string>& Names = FWaiting.Listing->Names;
        if (FWaiting.Next >= Names.size()) {
            FWaiting = {};
            return;
        }
        const std::size_t I = FWaiting.At(FWaiting.Next++);
        const std::string Position = std::to_string(I + 1);
        const std::string Key = Lower(Names[I]);
        if (FWaiting.InServiceAtScan.count(Key) || FInService.count(Key)) {
            Log("Message " + Position + " already in service.", 8);
            continue;
        }
        Log("Servicing message " + Position, 8);
        auto Owned = std::make_unique<TSmtpAgentConnection>(this);
        TSmtpAgentConnection* C = Owned.get();
        C->OnLog = [this, C](void* Sender, const std::string& Text, int Level) { ConnectionLog(Sender, Text, Level, C); };
        FConnections.push_back(std::move(Owned));
        ++FInService[Key];
        FireStatus(true);
        C->ServiceMessage(Names[I]);
    }
    if (FWaiting.Listing && !FWaiting.WaitLogged && FWaiting.Next < FWaiting.Listing->Names.size()) {
        FWaiting.WaitLogged = true;
        Log(std::to_string(FWaiting.Listing->Names.size() - FWaiting.Next) +
                " queued messages wait for a free connection (" + std::to_string(FConnectionLimit) + " at once).",
            8);
    }
}

void TSmtpAgent::SetConnectionLimit(int Limit) { FConnectionLimit = std::max(1, Limit); }

bool TSmtpAgent::IsMessageInService(const TSmtpAgentConnection* Connection, const std::string& QueueName) const {
    const std::string Name = Lower(QueueName);
    const auto It = FInService.find(Name);
    if (It == FInService.end()) return false;
    return It->second > (Connection && Lower(Connection->QueueName()) == Name ? 1 : 0);
}

void TSmtpAgent::RemoveConnection(TSmtpAgentConnection* Connection) {
    for (std::size_t I = FConnections.size(); I-- > 0;) {
        if (I >= FConnections.size() || FConnections[I].get() != Connection) continue;
        std::unique_ptr<TSmtpAgentConnection> Gone = std::move(FConnections[I]);
        FConnections.erase(FConnections.begin() + static_cast<std::ptrdiff_t>(I));
        if (Gone->FFinishing) --FFinishing;
        const std::string Key = Lower(Gone->QueueName());
        const auto It = FInService.find(Key);
        if (It != FInService.end() && --It->second <= 0) FInService.erase(It);
        if (FBusy) FEndedDuringListing.insert(Key);
        Gone.reset();
        FireStatus(FPollTimer->enabled());
    }
}

void TSmtpAgent::RemoveAllConnections() {
    while (!FConnections.empty()) RemoveConnection(FConnections.back().get());
}

void TSmtpAgent::CloseIdleConnections(int Minutes) {
    if (Minutes <= 0) return;
    const double Limit = Minutes * 0.00069;
    for (std::size_t I = FConnections.size(); I-- > 0;) {
        if (I >= FConnections.size()) continue;
        TSmtpAgentConnection* C = FConnections[I].get();
        if (!C->ChangingFiles() && platform::Now() - C->LastActivity > Limit) {
            Log("<Smtp Agent ID " + std::to_string(C->ID) + "> " + "Closing due to inactivity (" +
                    std::to_string(Minutes) + " minutes).",
                1);
            RemoveConnection(C);
        }
    }
    StartWaiting();
}

void TSmtpAgent::Log(const std::string& Text, int Level) {
    if (OnLog) OnLog(this, Text, Level);
}

void TSmtpAgent::ConnectionLog(void* Sender, const std::string& Text, int Level, const TSmtpAgentConnection* Via) {
    if (!OnLog) return;
    std::int32_t Identity = 0;
    // The connection whose OnLog this came through answers first, so that a
    // line costs no walk over every connection.
    bool Found = Via && Via->IdentityOf(Sender, Identity);
    for (std::size_t I = 0; !Found && I < FConnections.size(); ++I) Found = FConnections[I]->IdentityOf(Sender, Identity);
    // Objects that the notice's routing makes in turn (a list processor) log
    // under the routing object's number.
    if (!Found)
        for (const auto& C : FConnections)
            if (C->FNoticeRouter) {
                Identity = C->FNoticeRouterID;
                break;
            }
    OnLog(this, "<Smtp Agent ID " + std::to_string(Identity) + "> " + Printable(Text), Level);
}

TSmtpAgentConnection* TSmtpAgent::GetConnection(int Index) const {
    if (Index < 0 || Index >= ConnectionCount()) return nullptr;
    return FConnections[static_cast<std::size_t>(Index)].get();
}

void TSmtpAgent::ReleaseConnection(std::intptr_t Pointer, std::intptr_t Identity) {
    // The pointer alone could name a newer connection that took the memory of
    // one the sweep already freed; the identity tells them apart.
    for (const auto& C : FConnections) {
        if (reinterpret_cast<std::intptr_t>(C.get()) == Pointer && C->ID == Identity) {
            RemoveConnection(C.get());
            // A file that waits takes the freed place.
            StartWaiting();
            return;
        }
    }
}

void TSmtpAgent::WndProc(TWHComponent* /*Sender*/, TMessage& Msg) {
    if (Msg.Msg == WM_RELEASE_CONNECTION) ReleaseConnection(Msg.WParam, Msg.LParam);
    else if (Msg.Msg == WM_QUEUE_LISTED)
        QueueListed(static_cast<std::uint64_t>(Msg.WParam));
    else if (Msg.Msg == WM_START_WAITING)
        StartWaiting();
}
