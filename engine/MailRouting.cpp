/*
 * Routes each forward path of one message. DeliverSteps walks the paths in order as a step that
 * can pause at each one, and Deliver runs it to the end. Local paths end in a user's mailbox, at a
 * forward address, in a mailing list, or in an undeliverable notice, and they leave the message.
 * Foreign paths are kept in place and then saved together as one queue file. Mailing lists already
 * handled are recorded in a set that the current route run shares with nested TDeliverMail and
 * TListServer routings.
 */
#include "MailRouting.h"

#include <exception>
#include <set>
#include <utility>

#include "DeliveryBatch.h"
#include "MailRouting_ListServer.h"
#include "UtilU1.h"
#include "platform/Paths.h"

namespace {

// Shared by every TDeliverMail and changed only through SetServiceQueueWindow.
platform::HWND g_serviceQueueWindow = platform::NullWindow;

// Dereferences ServerInformation unchecked, so callers must make sure it is non-null; DeliverSteps
// checks this before it routes anything.
TServerInformation& settings() { return *ServerInformation; }

}  // namespace

void SetServiceQueueWindow(platform::HWND wnd) { g_serviceQueueWindow = wnd; }

platform::HWND ServiceQueueWindow() { return g_serviceQueueWindow; }

void PostServiceQueueNow() {
    // A queue file of a delivery still being committed is not there yet.
    if (TDeliveryBatch* batch = TDeliveryBatch::Current()) {
        // Inside a delivery batch the request is only marked on the batch, and nothing is posted
        // now.
        batch->QueueRunWanted = true;
        return;
    }
    if (g_serviceQueueWindow != platform::NullWindow)
        platform::loop().post(g_serviceQueueWindow, WM_SERVICE_QUEUE, 0, 0);
}

TDeliverMail::TDeliverMail(TSmtpMessageInformation* message) : ID(NewObjectIdentity()), Message(message) {}

void TDeliverMail::Log(const std::string& text, int level) {
    if (OnLog) OnLog(this, text, level);
}

void TDeliverMail::ResolveAlias(std::string& mailbox, const std::string& domain) {
    for (const std::string& key : {mailbox + "@" + domain, mailbox}) {
        if (!settings().AliasExists(key)) continue;
        std::string entry, aliasID, user;
        settings().FindAlias(key, entry);
        TServerInformation::SplitAlias(entry, aliasID, user);
        mailbox = user;
        Log("Destination (" + key + ") is Alias for " + mailbox, 8);
        return;
    }
}

void TDeliverMail::DeliverToUser(TPop3UserInformation* user) {
    if (!user) return;
    Log("Adding Return Path to Message Header", 8);
    // The same text for every local recipient of this routing: made once, and
    // shared by their files rather than copied for each.
    if (FStoredText.empty()) FStoredText = Message->TextBlocks("Return-Path: " + Message->ReversePath.GetPath() + "\r\n");
    Log("Saving Message to User", 8);
    user->StoreMessageText(Message->ReversePath.LocalPart, FStoredText);
}

bool TDeliverMail::SendUndeliverableNotice(const std::string& path) {
    TSmtpMessageInformation notice;
    notice.ReversePath.Parse("<>");
    const std::string sender = Message->ReversePath.GetPath();
    notice.AddForwardPath(sender);
    notice.AddLine("From: Tavrin Server " + settings().ServerName);
    notice.AddLine("Subject: Undeliverable Mail");
    notice.AddLine("");
    notice.AddLine("The following recepients were not reached:");
    notice.AddLine("");
    notice.AddLine(path);
    notice.AddLine("");
    notice.AddLine("so the following message could not be delivered.");
    notice.AddLine("");
    notice.AddLine("");
    // The original goes in as the pieces it is made of, never copied.
    notice.Text.AppendContent(Message->TextBlocks(std::string()));
    // With no forward path, or a null "<>" sender, nothing is written and the call still counts as
    // success.
    if (notice.ForwardPathCount() == 0 || notice.ForwardPath(0)->GetPath() == "<>") return true;
    return notice.SaveToQueue();
}

bool TDeliverMail::Deliver() { return mailrouting::RunToEnd(DeliverSteps()); }

mailrouting::TRouteTask TDeliverMail::DeliverSteps() {
    ErrorText.clear();
    if (!ServerInformation || !Message) {
        ErrorText = "no settings or no message to route";
        Log("Delivery stopped: " + ErrorText, 1);
        co_return false;
    }
    // A list met again within this routing (it contains itself, directly or
    // through other lists) is not processed again, which also spares
    // members reached twice a second copy.
    std::set<std::string> ownLists;
    // Under a TRouteRun the set belongs to the run and is seen by nested routings; without one,
    // the local set covers only this call.
    mailrouting::TRouteRun* run = mailrouting::TRouteRun::Current();
    std::set<std::string>& processedLists = run ? run->ProcessedLists() : ownLists;

    // A handled path leaves the message, and the kept ones close up behind
    // one another, in one pass: erasing each handled path where it stands
    // would cost a message to many recipients the square of their number.
    // [0, kept) are the kept paths, [kept, next) handled ones, the rest not
    // routed yet; closeUp leaves the message as the kept paths followed by
    // those not routed.
    auto& paths = Message->ForwardPaths;
    std::size_t next = 0, kept = 0;
    const auto keep = [&] {
        if (kept != next) {
            paths[kept] = std::move(paths[next]);
            TSmtpMessageInformation::CountPathsMoved(1);
        }
        ++kept;
        ++next;
    };
    const auto closeUp = [&] {
        // Erasing the gap shifts every path not yet routed down by one slot; this counts those
        // moves, but only when a gap exists.
        if (kept != next) TSmtpMessageInformation::CountPathsMoved(paths.size() - next);
        paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(kept), paths.begin() + static_cast<std::ptrdiff_t>(next));
        // Leaves the gap empty, so a second closeUp erases nothing. This happens when SaveToQueue
        // throws after the first closeUp and the catch path runs closeUp again.
        next = kept;
    };
    try {
        Log("Processing Destination Route(s)", 8);
        while (next < paths.size()) {
            // The point where a paced routing may stop before each path and resume later.
            co_await mailrouting::NextPath();
            TMessageRouteInformation* path = paths[next].get();
            if (!settings().IsLocalDomain(path->Domain)) {
                Log("Destination Route Not Local... queueing for Agent...", 8);
                keep();
                continue;
            }
            Log("Destination Route is Local", 8);
            std::string name = path->LocalPart;
            ResolveAlias(name, path->Domain);

            // A user folder without its information file is delivered to with
            // the defaults.
            TPop3UserInformation user;
            // Set false when no user of that name exists; the path then goes on to the
            // mailing-list check.
            bool isUser = false;
            user.LoadUser(name, &isUser);
            if (isUser) {
                Log("Destination is User", 8);
                if (user.ForwardToAddress.empty()) {
                    DeliverToUser(&user);
                    Log("Removing Destination Route. Delivered.", 8);
                    ++next;
                    continue;
                }
                Log("Forwarding...", 8);
                if (path->Parse(user.ForwardToAddress) != rpOK) {
                    Log("Unable to understand forward address... Delivered Locally.", 7);
                    DeliverToUser(&user);
                    Log("Removing Destination Route. Delivered.", 8);
                    ++next;
                    continue;
                }
                if (!settings().IsLocalDomain(path->Domain)) {
                    Log("Destination Route Not Local... Queueing for Agent...", 8);
                    keep();
                    continue;
                }
                Log("Destination Route is Local", 8);
                std::string target = path->LocalPart;
                // Forwarding is followed one step only: the target user's own ForwardToAddress is
                // not consulted, and the mail goes straight to its mailbox.
                ResolveAlias(target, path->Domain);
                TPop3UserInformation forwardUser;
                bool targetIsUser = false;
                forwardUser.LoadUser(target, &targetIsUser);
                if (targetIsUser) {
                    Log("Destination is User", 8);
                    DeliverToUser(&forwardUser);
                    Log("Removing Destination Route. Delivered.", 8);
                } else {
                    Log("Destination Route Local, but no user available... Deleting " + path->GetPath(), 7);
                }
                // A local forward target that is no user is dropped without an undeliverable
                // notice, unlike an unknown address itself.
                ++next;
                continue;
            }

            const std::string listName = path->LocalPart;
            if (settings().MailListExists(listName)) {
                Log("Destination Route is a Mailing List", 8);
                // Lowercased, so "News" and "news" are the same list. A false insert means the
                // list was already processed in this routing.
                if (!processedLists.insert(platform::lowerCase(listName)).second) {
                    Log("Mailing List " + listName + " already processed for this message... Skipping", 7);
                } else {
                    TListServer list(listName, Message->ReversePath.GetPath(), *Message);
                    list.OnLog = OnLog;
                    mailrouting::TRouteTask steps = list.ProcessMessageSteps();
                    if (!co_await steps) {
                        ErrorText = "Mailing List " + listName + " could not deliver the message";
                        Log("Delivery stopped: " + ErrorText, 1);
                        // The failing list's path was not passed by next, so it stays in the
                        // message along with the kept paths and every unrouted one. No queue file
                        // is written.
                        closeUp();
                        co_return false;
                    }
                }
                Log("Removing Destination Route. Delivered.", 8);
                ++next;
                continue;
            }

            // A notice that cannot be queued is only logged; the path still counts as handled and
            // leaves the message.
            if (!SendUndeliverableNotice(path->GetPath()))
                Log("Unable to write the Queue File of the \"Undeliverable\" Notification", 1);
            Log("Destination Route Local, but no user available... Generating \"Undeliverable\" Notification", 7);
            ++next;
        }
        closeUp();

        // After closeUp the message holds exactly the foreign paths, and one queue file carries
        // all of them.
        if (Message->ForwardPathCount() > 0) {
            if (!Message->SaveToQueue()) {
                ErrorText = "Unable to write the Queue File in " + settings().QueuePath;
                Log("Delivery stopped: " + ErrorText, 1);
                co_return false;
            }
            if (settings().FireQueueImmediately) PostServiceQueueNow();
            Log(std::to_string(Message->ForwardPathCount()) + " Destination Route(s) Queued for Agent Processing", 8);
        }
        Log("Incoming Mail Processed", 8);
        co_return true;
    } catch (const std::exception& e) {
        ErrorText = e.what();
    } catch (...) {
        ErrorText = "unknown error";
    }
    closeUp();
    Log("Delivery stopped: " + ErrorText, 1);
    co_return false;
}
