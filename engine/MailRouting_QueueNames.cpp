#include "MailRouting_QueueNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "UtilU1.h"
#include "platform/Paths.h"

namespace {

constexpr std::int32_t kRange = 99999;  // names 0..99998
// Random draws before the sweep: with the range half full, 24 draws all
// miss once in 16 million messages.
constexpr int kDraws = 24;
// Hand-outs remembered for the listings under way: a listing that started
// before the oldest of them is not taken.
constexpr std::size_t kRecent = 8192;
constexpr auto kFullRelist = std::chrono::seconds(60);

// The number a name stands for: all digits, at most five, no leading zero;
// -1 otherwise.
std::int32_t NumberOf(std::string_view stem) {
    if (stem.empty() || stem.size() > 5 || (stem.size() > 1 && stem[0] == '0')) return -1;
    std::int32_t n = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n < kRange ? n : -1;
}

struct TIndex {
    std::string Folder;
    bool Loaded = false;
    std::vector<std::uint8_t> Taken = std::vector<std::uint8_t>(kRange, 0);
    std::vector<std::uint8_t> Other = std::vector<std::uint8_t>(kRange, 0);
    std::uint64_t Seq = 0;  // hand-outs so far
    std::deque<std::pair<std::uint64_t, std::int32_t>> Recent;
    std::uint64_t Listings = 0;
    std::chrono::steady_clock::time_point LastFullListing{};

    void Load(const TQueueListing& listing) {
        std::fill(Taken.begin(), Taken.end(), 0);
        std::fill(Other.begin(), Other.end(), 0);
        for (std::int32_t n : listing.Taken) Taken[static_cast<std::size_t>(n)] = 1;
        for (std::int32_t n : listing.Other) Other[static_cast<std::size_t>(n)] = 1;
        Loaded = true;
    }
    void ListHere(const std::string& folder) {
        ++Listings;
        Folder = folder;
        Load(ListQueueFolder(folder, false));
    }
    std::int32_t Free() const {
        for (int i = 0; i < kDraws; ++i) {
            const std::int32_t n = Random(kRange);
            if (!Taken[static_cast<std::size_t>(n)]) return n;
        }
        const std::int32_t start = Random(kRange);
        for (std::int32_t i = 0; i < kRange; ++i) {
            const std::int32_t n = (start + i) % kRange;
            if (!Taken[static_cast<std::size_t>(n)]) return n;
        }
        return -1;
    }
};

TIndex& Index() {
    static TIndex index;
    return index;
}

}  // namespace

TQueueListing ListQueueFolder(const std::string& folder, bool withNames) {
    TQueueListing out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    out.Exists = true;
    std::vector<std::pair<std::string, std::string>> names;  // (lower-cased, as found)
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view file(e->d_name);
        if (file.empty() || file == "." || file == "..") continue;
        const std::size_t first = file.find('.');
        const std::int32_t n = NumberOf(file.substr(0, first));
        if (n >= 0) {
            out.Taken.push_back(n);
            if (first == std::string_view::npos || file.substr(first) != ".txt") out.Other.push_back(n);
        }
        if (!withNames) continue;
        bool folderEntry = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st;
            folderEntry = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (folderEntry) continue;
        const std::size_t dot = file.rfind('.');
        const std::string_view name = dot == std::string_view::npos ? file : file.substr(0, dot);
        if (name.empty()) continue;  // ".txt" alone names no queue file we could have written
        names.emplace_back(platform::lowerCase(std::string(name)), std::string(name));
    }
    ::closedir(dir);
    // One sort rather than an insertion per name; of names equal but for
    // their case the first found stays.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    names.erase(std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                names.end());
    out.Names.reserve(names.size());
    for (auto& n : names) out.Names.push_back(std::move(n.second));
    return out;
}

namespace queuenames {

std::string Take(const std::string& folder) {
    TIndex& x = Index();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!x.Loaded || x.Folder != folder) {
        x.ListHere(folder);
        x.LastFullListing = std::chrono::steady_clock::now();
    }
    std::int32_t n = x.Free();
    if (n < 0) {
        // Files may have gone from outside since the last listing; the folder
        // is looked at again, but not for every message refused.
        const auto now = std::chrono::steady_clock::now();
        if (now - x.LastFullListing < kFullRelist) return std::string();
        x.LastFullListing = now;
        x.ListHere(folder);
        n = x.Free();
        if (n < 0) return std::string();
    }
    x.Taken[static_cast<std::size_t>(n)] = 1;
    x.Recent.emplace_back(++x.Seq, n);
    if (x.Recent.size() > kRecent) x.Recent.pop_front();
    return std::to_string(n);
}

void Release(const std::string& folder, const std::string& name) {
    TIndex& x = Index();
    const std::int32_t n = NumberOf(name);
    if (n < 0 || !x.Loaded || x.Folder != folder || x.Other[static_cast<std::size_t>(n)]) return;
    x.Taken[static_cast<std::size_t>(n)] = 0;
}

std::uint64_t ListingStarts() { return Index().Seq; }

void Refresh(const std::string& folder, const TQueueListing& listing, std::uint64_t startedAt) {
    TIndex& x = Index();
    if (!listing.Exists || (x.Loaded && x.Folder != folder)) return;
    if (!x.Loaded) {
        // No name was handed out yet (the first would have listed the folder).
        x.Folder = folder;
        x.Load(listing);
        x.LastFullListing = std::chrono::steady_clock::now();
        return;
    }
    // Names handed out since the listing started may not be in it: they are
    // added back, which needs every one of them still remembered.
    if (x.Seq > startedAt && (x.Recent.empty() || x.Recent.front().first > startedAt + 1)) return;
    x.Load(listing);
    for (const auto& [seq, n] : x.Recent)
        if (seq > startedAt) x.Taken[static_cast<std::size_t>(n)] = 1;
}

std::uint64_t FolderListings() { return Index().Listings; }

void Reset() {
    TIndex& x = Index();
    x.Folder.clear();
    x.Loaded = false;
    x.Recent.clear();
    x.LastFullListing = {};
}

}  // namespace queuenames
