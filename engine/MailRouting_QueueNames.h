// The queue folder's names, kept by the process.
//
// A new queue file takes a number (0..99998) that no entry of the folder
// uses, with any extension or none. Listing the folder for every routed
// message would make filling a queue cost the square of its size, so the
// numbers in use are held here: loaded from one listing, marked when handed
// out, freed when the agent removes a queue file, and brought back to the
// folder's truth by every listing the agent's scan makes (files added or
// removed from outside). The listing itself (ListQueueFolder) is for the
// platform's workers.
//
// Contract:
//  - Main thread only, but for ListQueueFolder.
//  - Take's cost does not grow with the queue: a bounded number of random
//    draws, then one sweep of the fixed range. A full range gives "" (the
//    caller refuses the message), never a spin; it lists the folder again at
//    most once a minute, in case files went from outside.
//  - The index only errs on the side of "taken" between listings, but for
//    a file that reaches the folder from outside after the last listing: its
//    number may be handed out, and the new file's commit then finds the name
//    taken and fails (a new file never replaces one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What one listing of the queue folder found.
struct TQueueListing {
    bool Exists = false;             // the folder exists
    std::vector<std::string> Names;  // queue names (file names without the extension), sorted
                                     // without regard to case, each once, the first found kept
    std::vector<std::int32_t> Taken;  // numbers used by an entry "n" or "n.<anything>"
    std::vector<std::int32_t> Other;  // those of them used by an entry other than "n.txt"
};

// Lists `folder` (for the workers: file system calls and the sort only).
// Names: with withNames only; folders give no queue name.
TQueueListing ListQueueFolder(const std::string& folder, bool withNames);

namespace queuenames {

// A free queue name for `folder`, marked taken; "" when every number is.
// Creates the folder when it is missing.
std::string Take(const std::string& folder);
// The queue file of `name` in `folder` was removed: its number is free
// again, unless another entry of that number was seen.
void Release(const std::string& folder, const std::string& name);
// Where a listing starts: hand it to Refresh with what the listing found
// (which also loads the index ahead of its first use).
std::uint64_t ListingStarts();
void Refresh(const std::string& folder, const TQueueListing& listing, std::uint64_t startedAt);
// How many times the folder was listed on the calling thread (the first
// use, a full range).
std::uint64_t FolderListings();
// Forgets everything (a test's fresh start).
void Reset();

}  // namespace queuenames
