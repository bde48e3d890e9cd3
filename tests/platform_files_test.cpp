// Durable file writes, the base folder and case-insensitive name resolution.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/DurableFile.h"
#include "platform/GroupCommit.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::size_t entriesIn(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(DurableFile, ReplacesWholeFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.path() + "a.txt";
    writeFile(path, "old content that is longer");
    ::chmod(path.c_str(), 0640);
    platform::FileStamp stamp;
    ASSERT_TRUE(platform::writeFileDurably(path, "new", &stamp));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(stamp, platform::fileStamp(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only the file and the (empty) hidden temporary folder remain.
    EXPECT_EQ(entriesIn(dir.path()), 2u);
    EXPECT_EQ(entriesIn(dir.path() + ".tmp:"), 0u);
}

TEST(DurableFile, CommitNewNeverReplaces) {
    TempDir dir;
    writeFile(dir.path() + "taken.txt", "first");
    platform::DurableFile f(dir.path());
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.write("second"));
    EXPECT_FALSE(f.commitNew(dir.path() + "taken.txt"));
    EXPECT_EQ(f.error(), EEXIST);
    EXPECT_TRUE(f.ok());
    ASSERT_TRUE(f.commitNew(dir.path() + "free.txt"));
    EXPECT_EQ(readFile(dir.path() + "taken.txt"), "first");
    EXPECT_EQ(readFile(dir.path() + "free.txt"), "second");
    EXPECT_EQ(entriesIn(dir.path() + ".tmp:"), 0u);
}

// A removal goes with its set: when it fails, the set's new file is taken
// back; when it works, both are done.
TEST(DurableFile, RemovalInACommitSetIsAllOrNothing) {
    TempDir dir;
    writeFile(dir.path() + "old.txt", "x");
    fs::create_directories(dir.path() + "stuck.txt/inside");  // unlink refuses a folder
    for (const std::string gone : {"stuck.txt", "old.txt"}) {
        platform::CommitSet set;
        set.addNew(dir.path() + "new.txt", {std::make_shared<const std::string>("notice")});
        set.addRemoval(dir.path() + gone);
        const int error = platform::commitNow(std::move(set));
        EXPECT_EQ(error != 0, gone == "stuck.txt");
        EXPECT_EQ(fs::exists(dir.path() + "new.txt"), error == 0) << gone;
        EXPECT_EQ(fs::exists(dir.path() + gone), error != 0) << gone;
    }
}

TEST(DurableFile, AbandonedFileLeavesNothing) {
    TempDir dir;
    {
        platform::DurableFile f(dir.path());
        ASSERT_TRUE(f.write("never placed"));
    }
    EXPECT_EQ(entriesIn(dir.path() + ".tmp:"), 0u);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// An earlier run under this very pid (a restart as pid 1 in a container)
// left its file too: that one is no live writer's either.
TEST(DurableFile, TemporaryFilesOfDeadWritersAreRemoved) {
    TempDir dir;
    fs::create_directory(dir.path() + ".tmp:");
    writeFile(dir.path() + ".tmp:/t999999999-0-0", "left by a killed writer");
    const std::string samePid = dir.path() + ".tmp:/t" + std::to_string(::getpid()) + "-99999-0";
    writeFile(samePid, "left by an earlier run with this pid");
    const std::string live = dir.path() + ".tmp:/t" + std::to_string(::getppid()) + "-99999-0";
    writeFile(live, "a live writer's");
    writeFile(dir.path() + ".tmp:/other", "not ours");
    ASSERT_TRUE(platform::writeFileDurably(dir.path() + "f", "x"));
    EXPECT_FALSE(fs::exists(dir.path() + ".tmp:/t999999999-0-0"));
    EXPECT_FALSE(fs::exists(samePid));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(dir.path() + ".tmp:/other"));
}

TEST(DurableFile, MissingFolderFails) {
    TempDir dir;
    EXPECT_FALSE(platform::writeFileDurably(dir.path() + "no/such/file", "x"));
    platform::DurableFile f(dir.path() + "missing");
    EXPECT_FALSE(f.ok());
    EXPECT_FALSE(f.write("x"));
    EXPECT_FALSE(f.commit(dir.path() + "missing/x"));
}

// The temporary folder is made once per process: one removed by hand since
// is made again, and a folder gone altogether still fails.
TEST(DurableFile, TemporaryFolderRemovedSinceIsMadeAgain) {
    TempDir dir;
    const std::string folder = dir.path() + "box/";
    fs::create_directory(folder);
    for (int round = 0; round < 2; ++round) {
        platform::DurableFile f(folder);
        ASSERT_TRUE(f.write("x")) << round;
        ASSERT_TRUE(f.commitNew(folder + "m" + std::to_string(round) + ".txt")) << round;
        fs::remove_all(folder + ".tmp:");
    }
    fs::remove_all(folder);
    platform::DurableFile gone(folder);
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), ENOENT);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(DurableFile, StampSeesEveryNewVersion) {
    TempDir dir;
    const std::string path = dir.path() + "f";
    ASSERT_TRUE(platform::writeFileDurably(path, "same"));
    platform::FileStamp a = platform::fileStamp(path);
    ASSERT_TRUE(platform::writeFileDurably(path, "same"));
    platform::FileStamp b = platform::fileStamp(path);
    EXPECT_TRUE(a.exists);
    EXPECT_NE(a, b);  // a new inode, however fast the second write came
    EXPECT_FALSE(platform::fileStamp(dir.path() + "none").exists);
    EXPECT_FALSE(platform::fileStamp(dir.path()).exists);  // folders are no files
}

TEST(DurableFile, ReadWholeFile) {
    TempDir dir;
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    writeFile(dir.path() + "bin", data);
    std::string got;
    platform::FileStamp st;
    ASSERT_TRUE(platform::readWholeFile(dir.path() + "bin", got, &st));
    EXPECT_EQ(got, data);
    EXPECT_EQ(st, platform::fileStamp(dir.path() + "bin"));
    EXPECT_FALSE(platform::readWholeFile(dir.path() + "none", got));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(platform::readWholeFile(dir.path(), got));
}

class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) {
            had_ = true;
            old_ = v;
        }
    }
    ~EnvGuard() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(Paths, BasePathFollowsXdgDataHome) {
    EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
    ::setenv("XDG_DATA_HOME", "/data/x/", 1);
    EXPECT_EQ(platform::basePath(), "/data/x/Quentar/Tavrin/");
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(platform::basePath(), "/home/u/.local/share/Quentar/Tavrin/");
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(platform::basePath(), "/home/u/.local/share/Quentar/Tavrin/");
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(platform::basePath(), "/home/u/.local/share/Quentar/Tavrin/");
}

TEST(Paths, ResolveNameIgnoresCaseOnlyWhenTheExactNameIsMissing) {
    TempDir dir;
    fs::create_directory(dir.path() + "Bob");
    writeFile(dir.path() + "List.INI", "");
    fs::create_directory(dir.path() + ".tmp:");
    EXPECT_EQ(platform::resolveName(dir.path(), "bob"), "Bob");
    EXPECT_EQ(platform::resolveName(dir.path(), "BOB"), "Bob");
    EXPECT_EQ(platform::resolveName(dir.path(), "list.ini"), "List.INI");
    EXPECT_EQ(platform::resolveName(dir.path(), "amy"), "amy");  // new names stay as given
    EXPECT_EQ(platform::resolveName(dir.path(), ".TMP:"), ".TMP:");
    EXPECT_EQ(platform::resolvePath(dir.path(), "bOb"), dir.path() + "Bob");

    // Both spellings present: the exact one wins; otherwise the lowest.
    fs::create_directory(dir.path() + "bob");
    EXPECT_EQ(platform::resolveName(dir.path(), "bob"), "bob");
    EXPECT_EQ(platform::resolveName(dir.path(), "BOB"), "Bob");
    EXPECT_EQ(platform::resolveName(dir.path() + "missing/", "x"), "x");
}

// Once a folder of many names has stayed unchanged, look-ups of names missing
// as spelled no longer read it, and an entry made or removed by hand
// meanwhile is still found, or no longer found, at once.
TEST(Paths, CaseFreeLookUpsStopReadingAnUnchangedFolder) {
    TempDir dir;
    for (int i = 0; i < 200; ++i) fs::create_directory(dir.path() + "User" + std::to_string(i));
    // Wait (bounded) until the folder's last change lies far enough back for
    // what was read of it to be kept.
    std::uint64_t before = platform::caseFreeFolderReads();
    for (int i = 0; i < 100000; ++i) {
        EXPECT_EQ(platform::resolveName(dir.path(), "USER7"), "User7");
        const std::uint64_t now = platform::caseFreeFolderReads();
        if (now == before) break;
        before = now;
    }
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(platform::resolveName(dir.path(), "user" + std::to_string(i % 300)),
                  i % 300 < 200 ? "User" + std::to_string(i % 300) : "user" + std::to_string(i % 300));
    }
    EXPECT_EQ(platform::caseFreeFolderReads(), before);

    fs::create_directory(dir.path() + "Carol");
    EXPECT_EQ(platform::resolveName(dir.path(), "CAROL"), "Carol");
    fs::remove(dir.path() + "User7");
    EXPECT_EQ(platform::resolveName(dir.path(), "USER7"), "USER7");
    fs::create_directory(dir.path() + "USER8");
    EXPECT_EQ(platform::resolveName(dir.path(), "user8"), "USER8");  // the lowest in byte order
}

// A folder that changes between look-ups (a mailbox receiving mail, looked
// up for "BIG.ini") is not read again at each one, and what is made, renamed
// or removed in it by hand is still found at once, the lowest spelling first.
TEST(Paths, CaseFreeLookUpsKeepUpWithAChangingFolder) {
    TempDir dir;
    const std::string box = dir.path() + "box/";
    fs::create_directory(box);
    for (int i = 0; i < 100; ++i) writeFile(box + "m" + std::to_string(i) + ".txt", "");
    writeFile(box + "big.ini", "");
    const std::uint64_t before = platform::caseFreeFolderReads();
    for (int i = 0; i < 20; ++i) {
        writeFile(box + "new" + std::to_string(i) + ".txt", "");
        EXPECT_EQ(platform::resolveName(box, "BIG.ini"), "big.ini");
    }
    EXPECT_LE(platform::caseFreeFolderReads(), before + 2);

    writeFile(box + "BIG.INI", "");
    EXPECT_EQ(platform::resolveName(box, "BIG.ini"), "BIG.INI");
    fs::rename(box + "BIG.INI", box + "Big.ini");
    EXPECT_EQ(platform::resolveName(box, "BIG.ini"), "Big.ini");
    fs::remove(box + "Big.ini");
    EXPECT_EQ(platform::resolveName(box, "BIG.ini"), "big.ini");
    // Two names swapped in place both stay.
    ASSERT_EQ(::renameat2(AT_FDCWD, (box + "big.ini").c_str(), AT_FDCWD, (box + "m0.txt").c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(platform::resolveName(box, "BIG.ini"), "big.ini");
    EXPECT_EQ(platform::resolveName(box, "M0.TXT"), "m0.txt");
    fs::remove(box + "big.ini");
    EXPECT_EQ(platform::resolveName(box, "BIG.ini"), "BIG.ini");
    // Another folder put in its place is not taken for the one indexed.
    fs::rename(box, dir.path() + "old");
    fs::create_directory(box);
    writeFile(box + "bIG.ini", "");
    EXPECT_EQ(platform::resolveName(box, "BIG.ini"), "bIG.ini");
}

// The stat handed back with the name is what a later stat of that path
// would say: links followed, nothing for a dangling link or a missing name
// (the temporary folder is never matched, but still looked at as named).
TEST(Paths, ResolveNameReportsWhatItFound) {
    TempDir dir;
    fs::create_directory(dir.path() + "Bob");
    writeFile(dir.path() + "bob.ini", "x");
    fs::create_directory_symlink(dir.path() + "Bob", dir.path() + "link");
    fs::create_symlink(dir.path() + "gone", dir.path() + "Dangling");
    fs::create_directory(dir.path() + ".tmp:");
    const struct {
        const char* name;
        const char* resolved;
        mode_t type;
    } cases[] = {
        {"Bob", "Bob", S_IFDIR},  {"BOB", "Bob", S_IFDIR},    {"bob.ini", "bob.ini", S_IFREG},
        {"LINK", "link", S_IFDIR}, {"dangling", "Dangling", 0}, {"amy", "amy", 0},
        {".tmp:", ".tmp:", S_IFDIR},
    };
    for (const auto& c : cases) {
        struct stat found {};
        EXPECT_EQ(platform::resolveName(dir.path(), c.name, found), c.resolved) << c.name;
        EXPECT_EQ(found.st_mode & S_IFMT, c.type) << c.name;
    }
}

}  // namespace
