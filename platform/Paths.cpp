#include "Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "DurableFile.h"

namespace platform {

std::string basePath() {
    std::string data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string h = (home && home[0]) ? home : "";
        if (h.empty()) {
            if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
        }
        data = h + "/.local/share";
    }
    while (data.size() > 1 && data.back() == '/') data.pop_back();
    return data + "/Quentar/Tavrin/";
}

std::string lowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string upperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// Case-free look-ups go through an index of each folder's entries by their
// lower-cased name, so that a name missing as spelled (an unknown
// recipient, a list, a name in capitals) costs one stat of the folder rather
// than a read of its 10,000 entries. The index stands for the folder while
// the folder is the same one (device, inode, birth time) with the same
// nanosecond modification and change times: every entry made, removed or
// renamed in it, by this process or by hand, moves them. Those times come
// from a coarse clock, so a read within a tick or so of a change serves that
// one look-up only, and the next reads the folder again. Making the index
// costs more than one search of the folder, so a folder is indexed at its
// second look-up without a change between: a folder that changes between
// most look-ups (a mailbox receiving mail) is searched as it always was.
constexpr std::int64_t kFineSlackNs = 50'000'000;
constexpr std::int64_t kCoarseSlackNs = 2'000'000'000;  // whole-second times
constexpr std::size_t kMaxFolders = 64;
constexpr std::size_t kMaxNames = 256 * 1024;

std::int64_t nsOf(const statx_timestamp& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

struct FolderVersion {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t bornNs = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FolderVersion&) const = default;
};

bool folderVersion(int dirFd, const char* path, int flags, FolderVersion& v) {
    struct statx sx {};
    if (::statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 || !S_ISDIR(sx.stx_mode)) return false;
    v.dev = static_cast<std::uint64_t>(sx.stx_dev_major) << 32 | sx.stx_dev_minor;
    v.ino = sx.stx_ino;
    v.bornNs = (sx.stx_mask & STATX_BTIME) ? nsOf(sx.stx_btime) : 0;
    v.mtimeNs = nsOf(sx.stx_mtime);
    v.ctimeNs = nsOf(sx.stx_ctime);
    return true;
}

struct FolderNames {
    FolderVersion version;
    bool settled = false;  // read long enough after the folder's last change
    bool indexed = false;  // byLower holds the folder's names
    std::uint64_t lastUse = 0;
    // Lower-cased name -> the entry that matches it, the lowest in byte
    // order when several do; empty when that entry is the key itself.
    std::unordered_map<std::string, std::string> byLower;
};

struct NameIndex {
    std::mutex mu;
    std::unordered_map<std::string, FolderNames> folders;
    std::size_t names = 0;
    std::uint64_t uses = 0;
    std::atomic<std::uint64_t> reads{0};
};

NameIndex& nameIndex() {
    static NameIndex index;
    return index;
}

std::int64_t realNowNs() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string lookUp(const FolderNames& f, const std::string& name) {
    auto it = f.byLower.find(lowerCase(name));
    if (it == f.byLower.end()) return name;
    return it->second.empty() ? it->first : it->second;
}

// Reads the folder: into out.byLower when index, and the entry that matches
// name (or name itself) into found; false when it cannot be read as a folder.
bool readFolderNames(const std::string& folder, FolderNames& out, bool index, const std::string& name,
                     std::string& found) {
    const std::int64_t readStart = realNowNs();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // The times are taken before the entries: a change during the read
    // moves them, and the next look-up reads again.
    DIR* dir = folderVersion(fd, "", AT_EMPTY_PATH, out.version) ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        ::close(fd);
        return false;
    }
    ++nameIndex().reads;
    while (dirent* e = ::readdir(dir)) {
        std::string_view entry(e->d_name);
        if (entry == "." || entry == ".." || isTempFolderName(entry)) continue;
        if (!index) {
            if (equalsNoCase(entry, name) && (found.empty() || entry < found)) found = entry;
            continue;
        }
        std::string key = lowerCase(entry);
        auto [it, added] = out.byLower.try_emplace(std::move(key));
        const std::string_view best = it->second.empty() ? std::string_view(it->first) : it->second;
        if (added) {
            if (it->first != entry) it->second = entry;
        } else if (entry < best) {
            it->second = entry == it->first ? std::string() : std::string(entry);
        }
    }
    ::closedir(dir);
    out.indexed = index;
    if (index) found = lookUp(out, name);
    if (found.empty()) found = name;
    const bool wholeSeconds = out.version.mtimeNs % 1'000'000'000 == 0 && out.version.ctimeNs % 1'000'000'000 == 0;
    out.settled = std::max(out.version.mtimeNs, out.version.ctimeNs) <
                  readStart - (wholeSeconds ? kCoarseSlackNs : kFineSlackNs);
    return true;
}

// The entry of folder that equals name without regard to case (the lowest in
// byte order when several do); name itself when none does.
std::string matchNoCase(const std::string& folder, const std::string& name) {
    NameIndex& index = nameIndex();
    FolderVersion now;
    const bool isFolder = folderVersion(AT_FDCWD, folder.empty() ? "." : folder.c_str(), 0, now);
    std::lock_guard<std::mutex> lock(index.mu);
    if (!isFolder) return name;
    auto known = index.folders.find(folder);
    const bool unchanged =
        known != index.folders.end() && known->second.settled && known->second.version == now;
    if (unchanged && known->second.indexed) {
        known->second.lastUse = ++index.uses;
        return lookUp(known->second, name);
    }
    if (known != index.folders.end()) {
        index.names -= known->second.byLower.size();
        index.folders.erase(known);
    }
    FolderNames fresh;
    std::string found;
    if (!readFolderNames(folder, fresh, unchanged, name, found)) return name;
    // A folder too large to keep is read at each look-up, as it was before.
    if (fresh.settled && fresh.byLower.size() <= kMaxNames) {
        fresh.lastUse = ++index.uses;
        index.names += fresh.byLower.size();
        index.folders.emplace(folder, std::move(fresh));
        while (index.folders.size() > kMaxFolders || index.names > kMaxNames) {
            auto oldest = index.folders.begin();
            for (auto i = index.folders.begin(); i != index.folders.end(); ++i)
                if (i->second.lastUse < oldest->second.lastUse) oldest = i;
            index.names -= oldest->second.byLower.size();
            index.folders.erase(oldest);
        }
    }
    return found;
}

}  // namespace

std::uint64_t caseFreeFolderReads() { return nameIndex().reads.load(); }

std::string resolveName(const std::string& folder, const std::string& name, struct stat& found) {
    found = {};
    if (name.empty() || isTempFolderName(name)) {
        if (::stat((folder + name).c_str(), &found) != 0) found = {};
        return name;
    }
    // The lstat answers both questions when the entry is no link: whether the
    // exact name exists, and what a stat of it would say.
    if (::lstat((folder + name).c_str(), &found) == 0) {
        if (S_ISLNK(found.st_mode) && ::stat((folder + name).c_str(), &found) != 0) found = {};
        return name;
    }
    found = {};
    std::string resolved = matchNoCase(folder, name);
    if (resolved != name && ::stat((folder + resolved).c_str(), &found) != 0) found = {};
    return resolved;
}

std::string resolveName(const std::string& folder, const std::string& name) {
    if (name.empty() || isTempFolderName(name)) return name;
    struct stat st {};
    if (::lstat((folder + name).c_str(), &st) == 0) return name;
    return matchNoCase(folder, name);
}

}  // namespace platform
