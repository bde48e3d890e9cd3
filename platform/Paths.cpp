#include "Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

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
// than a read of its 10,000 entries. Making the index costs more than one
// search of the folder, so a folder is indexed at its second look-up.
//
// An indexed folder is watched through inotify: every entry made, removed or
// renamed in it, by this process or by hand, is queued by the kernel before
// the call that made it returns, and each look-up first applies what is
// queued. So the index stays right while the folder changes (a mailbox
// receiving mail), and stands for the folder while the path still leads to
// the same one (device, inode, birth time). When no watch can be had, the
// index stands only while the folder's nanosecond modification and change
// times are unchanged: those come from a coarse clock, so a read within a
// tick or so of a change serves that one look-up only, and such a folder is
// indexed only at a second look-up without a change between.
constexpr std::int64_t kFineSlackNs = 50'000'000;
constexpr std::int64_t kCoarseSlackNs = 2'000'000'000;  // whole-second times
constexpr std::size_t kMaxFolders = 64;
constexpr std::size_t kMaxNames = 256 * 1024;

std::int64_t nsOf(const statx_timestamp& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

struct FolderVersion {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t bornNs = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FolderVersion&) const = default;
    bool sameFolder(const FolderVersion& o) const { return dev == o.dev && ino == o.ino && bornNs == o.bornNs; }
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

// The entries whose lower-cased name is one key. Any other spelling holds a
// capital where the key holds a small letter, so it sorts below the key.
struct Spellings {
    bool itself = false;              // the key is an entry
    std::vector<std::string> others;  // sorted
    const std::string& lowest(const std::string& key) const { return others.empty() ? key : others.front(); }
};

struct FolderNames {
    FolderVersion version;
    bool settled = false;  // read long enough after the folder's last change
    bool indexed = false;  // byLower holds the folder's names
    bool local = false;    // on a file system whose every change inotify hears
    int watch = -1;        // the inotify watch that keeps byLower current
    std::uint64_t lastUse = 0;
    std::unordered_map<std::string, Spellings> byLower;
};

struct NameIndex {
    std::mutex mu;
    std::unordered_map<std::string, FolderNames> folders;
    std::unordered_map<int, std::string> watched;  // watch -> folder
    int events = -1;                               // inotify descriptor
    bool eventsTried = false;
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
    return it->second.lowest(it->first);
}

// Adds or removes one entry; returns the change in the number of keys.
int noteEntry(FolderNames& f, std::string_view entry, bool present) {
    std::string key = lowerCase(entry);
    auto it = f.byLower.find(key);
    if (it == f.byLower.end()) {
        if (!present) return 0;
        it = f.byLower.emplace(std::move(key), Spellings {}).first;
    }
    Spellings& s = it->second;
    const bool existed = s.itself || !s.others.empty();
    if (entry == it->first) {
        s.itself = present;
    } else {
        auto at = std::lower_bound(s.others.begin(), s.others.end(), entry);
        const bool there = at != s.others.end() && *at == entry;
        if (present && !there) s.others.emplace(at, entry);
        if (!present && there) s.others.erase(at);
    }
    if (s.itself || !s.others.empty()) return existed ? 0 : 1;
    f.byLower.erase(it);
    return existed ? -1 : 0;
}

void forget(NameIndex& index, std::unordered_map<std::string, FolderNames>::iterator it) {
    index.names -= it->second.byLower.size();
    if (it->second.watch >= 0) {
        index.watched.erase(it->second.watch);
        ::inotify_rm_watch(index.events, it->second.watch);
    }
    index.folders.erase(it);
}

void forgetWatched(NameIndex& index, int watch) {
    auto w = index.watched.find(watch);
    if (w == index.watched.end()) return;
    auto it = index.folders.find(w->second);
    if (it != index.folders.end()) forget(index, it);
}

// Applies every change queued for the watched folders. The queue holds at
// most the kernel's limit of events; past that it says it overflowed, and
// every watched index is given up (each folder is read again when asked).
void applyEvents(NameIndex& index) {
    if (index.events < 0 || index.watched.empty()) return;
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(index.events, buf, sizeof buf);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                while (!index.watched.empty()) forgetWatched(index, index.watched.begin()->first);
                continue;
            }
            auto w = index.watched.find(e->wd);
            if (w == index.watched.end()) continue;
            if (e->mask & IN_IGNORED) {  // the folder is gone; the kernel dropped the watch
                auto it = index.folders.find(w->second);
                it->second.watch = -1;
                index.watched.erase(w);
                forget(index, it);
                continue;
            }
            const std::string_view entry = e->len ? std::string_view(e->name) : std::string_view();
            if (entry.empty() || entry == "." || entry == ".." || isTempFolderName(entry)) continue;
            // Two names swapped in place report each name moved away and then
            // moved in: a name moved away that is still there stays.
            struct stat st {};
            const bool present = (e->mask & (IN_CREATE | IN_MOVED_TO)) ||
                                 ((e->mask & IN_MOVED_FROM) && ::lstat((w->second + e->name).c_str(), &st) == 0);
            auto& f = index.folders.find(w->second)->second;
            index.names += noteEntry(f, entry, present);
        }
    }
}

// Whether inotify hears of every change to a folder of this file system:
// local ones only, since a network file system does not report what another
// machine changes.
bool heardInFull(int dirFd) {
    struct statfs fs {};
    if (::fstatfs(dirFd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC: case XFS_SUPER_MAGIC: case BTRFS_SUPER_MAGIC: case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC: case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// A watch on the open folder dirFd; -1 when none can be had (no inotify, a
// network file system, the user's watch limit reached, or the folder is
// watched already under another path).
int watchFolder(NameIndex& index, int dirFd) {
    if (!index.eventsTried) {
        index.eventsTried = true;
        index.events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (index.events < 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    const int watch = ::inotify_add_watch(index.events, self.c_str(),
                                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
    if (watch < 0 || index.watched.count(watch)) return -1;
    return watch;
}

// Reads the folder: into out.byLower when index, and the entry that matches
// name (or name itself) into found; false when it cannot be read as a folder.
bool readFolderNames(NameIndex& index, const std::string& folder, FolderNames& out, bool indexIt,
                     const std::string& name, std::string& found) {
    const std::int64_t readStart = realNowNs();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // The times are taken before the entries: a change during the read
    // moves them, and the next look-up reads again. A watch is set before
    // the entries are read too: what changes during the read is applied
    // afterwards, each name's last change deciding.
    DIR* dir = folderVersion(fd, "", AT_EMPTY_PATH, out.version) ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        ::close(fd);
        return false;
    }
    out.local = heardInFull(fd);
    if (indexIt && out.local) out.watch = watchFolder(index, fd);
    ++index.reads;
    while (dirent* e = ::readdir(dir)) {
        std::string_view entry(e->d_name);
        if (entry == "." || entry == ".." || isTempFolderName(entry)) continue;
        if (indexIt)
            noteEntry(out, entry, true);
        else if (equalsNoCase(entry, name) && (found.empty() || entry < found))
            found = entry;
    }
    ::closedir(dir);
    out.indexed = indexIt;
    if (indexIt) found = lookUp(out, name);
    if (found.empty()) found = name;
    const bool wholeSeconds = out.version.mtimeNs % 1'000'000'000 == 0 && out.version.ctimeNs % 1'000'000'000 == 0;
    out.settled = std::max(out.version.mtimeNs, out.version.ctimeNs) <
                  readStart - (wholeSeconds ? kCoarseSlackNs : kFineSlackNs);
    return true;
}

// Whether what the process keeps of a folder still stands for it.
bool stillStands(const FolderNames& f, const FolderVersion& now) {
    return f.watch >= 0 ? f.version.sameFolder(now) : f.settled && f.version == now;
}

void evictOldest(NameIndex& index) {
    while (index.folders.size() > kMaxFolders || index.names > kMaxNames) {
        auto oldest = index.folders.begin();
        for (auto i = index.folders.begin(); i != index.folders.end(); ++i)
            if (i->second.lastUse < oldest->second.lastUse) oldest = i;
        forget(index, oldest);
    }
}

// The entry of folder that equals name without regard to case (the lowest in
// byte order when several do); name itself when none does.
std::string matchNoCase(const std::string& folder, const std::string& name) {
    NameIndex& index = nameIndex();
    FolderVersion now;
    const bool isFolder = folderVersion(AT_FDCWD, folder.empty() ? "." : folder.c_str(), 0, now);
    std::lock_guard<std::mutex> lock(index.mu);
    if (!isFolder) return name;
    applyEvents(index);
    evictOldest(index);
    auto known = index.folders.find(folder);
    if (known != index.folders.end() && known->second.indexed && stillStands(known->second, now)) {
        known->second.lastUse = ++index.uses;
        return lookUp(known->second, name);
    }
    // A folder read once is indexed at its next look-up; without a watch,
    // only when it has not changed between.
    const bool indexIt =
        known != index.folders.end() &&
        ((known->second.local && (index.events >= 0 || !index.eventsTried)) || stillStands(known->second, now));
    if (known != index.folders.end()) forget(index, known);
    FolderNames fresh;
    std::string found;
    if (!readFolderNames(index, folder, fresh, indexIt, name, found)) return name;
    // A folder too large to keep is read at each look-up, as it was before.
    const bool keep = fresh.byLower.size() <= kMaxNames && (fresh.watch >= 0 || fresh.settled || !fresh.indexed);
    if (!keep) {
        if (fresh.watch >= 0) ::inotify_rm_watch(index.events, fresh.watch);
        return found;
    }
    fresh.lastUse = ++index.uses;
    index.names += fresh.byLower.size();
    if (fresh.watch >= 0) index.watched.emplace(fresh.watch, folder);
    index.folders.emplace(folder, std::move(fresh));
    evictOldest(index);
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
