/*
 * Checks the saves against real directories: each test works in a temporary one and compares what
 * is left there, such as content, modes and entries. The listings matter as much as the content,
 * since a temporary file left behind would show up in them. Failures are brought about by the
 * content's own error, by a non-empty directory as destination or by a plain file where a parent
 * should be.
 */
#include "base/atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/path.h"
#include "fakes.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

TEST(AtomicSaveTest, ModeIsExactWhateverTheUmask) {
  struct Case {
    int mode;
    mode_t umask;
  };
  // Under 077 a mode given only at creation would come out as 0600 instead of 0644, and as 0700
  // instead of 0755.
  const Case cases[] = {
      {0644, 077}, {0644, 022}, {0600, 022}, {0600, 0}, {0755, 077}};
  for (const auto& c : cases) {
    TempDir dir;
    Umask mask(c.umask);
    // Missing parents are created.
    const std::string path = dir / "a/b/file";
    StringReader content("hello");
    ASSERT_FALSE(atomicSaveFrom(path, c.mode, content));
    EXPECT_EQ(readFile(path), "hello");
    EXPECT_EQ(modeOf(path), c.mode) << std::oct << c.mode << " " << c.umask;
    EXPECT_EQ(entries(dir / "a/b"), std::vector<std::string>{"file"});
  }
}

TEST(AtomicSaveTest, ReplacesFileAndEmptyDirectory) {
  TempDir dir;
  const std::string path = dir / "file";
  writeFile(path, "old");
  StringReader first("new");
  ASSERT_FALSE(atomicSaveFrom(path, 0644, first));
  EXPECT_EQ(readFile(path), "new");

  const std::string dirPath = dir / "was-a-dir";
  // rename(2) alone does not put a file over a directory, so this case needs more than the one
  // above.
  ASSERT_EQ(::mkdir(dirPath.c_str(), 0755), 0);
  StringReader second("content");
  Error err = atomicSaveFrom(dirPath, 0644, second);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fs::is_regular_file(dirPath));
  EXPECT_EQ(readFile(dirPath), "content");
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"file", "was-a-dir"}));
}

TEST(AtomicSaveTest, NonEmptyDirectoryStays) {
  TempDir dir;
  const std::string path = dir / "dest";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  // The entry inside is what keeps the directory from being replaced; the error must carry
  // ENOTEMPTY and the destination's path, not a temporary name.
  writeFile(path + "/inside", "x");
  StringReader content("new");
  Error err = atomicSaveFrom(path, 0644, content);
  ASSERT_TRUE(err);
  EXPECT_TRUE(hasErrno(err, ENOTEMPTY)) << err.message();
  const FileError* fe = as<FileError>(err);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->path(), path);
  EXPECT_NE(err.message().find("directory not empty"), std::string::npos);
  EXPECT_EQ(readFile(path + "/inside"), "x");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dest"});
}

// Failures of the content come back unchanged, the previous file stays and
// the temporary file is gone.
TEST(AtomicSaveTest, FailedWriteKeepsPreviousFile) {
  const Error failure = makeError("connection reset");
  TempDir dir;
  const std::string path = dir / "file";
  writeFile(path, "old");

  // The failure comes from each level in turn: the stream, the source, the write operation. The
  // last two write seven bytes first, so there is a partly filled file to discard.
  PieceReader halfway(std::string(100000, 'x'), 4096, failure);
  EXPECT_EQ(atomicSaveFrom(path, 0644, halfway), failure);

  EXPECT_EQ(atomicSaveWith(path, 0644,
                           [&](Writer& sink) -> Error {
                             sink.write("partial", 7);
                             return failure;
                           }),
            failure);

  EXPECT_EQ(atomicSave(path,
                       [&](NewFile& file) -> Error {
                         file.write("partial", 7);
                         return failure;
                       }),
            failure);

  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

// The new file is private while it is written, and the destination shows
// nothing of it until it is complete.
TEST(AtomicSaveTest, NewFileIsPrivateUntilPlaced) {
  TempDir dir;
  // With no umask, the 0600 expected below can come only from the creation of the file.
  Umask mask(0);
  const std::string path = dir / "file";
  // Both starting values fail the checks below if the operation never runs.
  int tempMode = -1;
  bool destSeen = true;
  Error err = atomicSave(path, [&](NewFile& file) -> Error {
    struct stat st;
    if (::fstat(file.fd(), &st) == 0) {
      tempMode = static_cast<int>(st.st_mode & 07777);
    }
    if (Error err = file.write("x", 1).err) return err;
    // Looks after a write but before the placing, which atomicSave does once this returns without
    // an error.
    destSeen = fs::exists(path);
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tempMode, 0600);
  EXPECT_FALSE(destSeen);
  EXPECT_EQ(readFile(path), "x");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

TEST(AtomicSaveTest, ParentCreationFailureReturned) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  StringReader content("new");
  // A plain file cannot hold sub, so the save ends before a new file is created.
  Error err = atomicSaveFrom(dir / "plain/sub/file", 0644, content);
  ASSERT_TRUE(err);
  EXPECT_TRUE(hasErrno(err, ENOTDIR)) << err.message();
  EXPECT_NE(as<FileError>(err), nullptr);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"plain"});
}

// Saved in a Dir, the file and its missing parents are made in the
// directory held, not at its path; messages show names below its path.
TEST(AtomicSaveTest, DirFormSavesInTheDirectoryHeld) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "held").c_str(), 0755), 0);
  auto dir = Dir::open(tmp / "held", O_PATH);
  ASSERT_TRUE(dir);
  // The descriptor follows the directory to its new name, while the empty one made at the old path
  // would catch a save that went by path.
  ASSERT_EQ(::rename((tmp / "held").c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "held").c_str(), 0755), 0);
  DirSyncs unsynced;
  StringReader content("hello");
  Error err = atomicSaveFrom(*dir, "a/b/file", 0640, content, &unsynced);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(tmp / "moved/a/b/file"), "hello");
  EXPECT_EQ(modeOf(tmp / "moved/a/b/file"), 0640);
  EXPECT_TRUE(entries(tmp / "held").empty());
  // Each directory that gained an entry: held got a, a got b, b got the file. The names keep the
  // path given at opening, though the directory is now at moved.
  EXPECT_EQ(unsynced.dirs(),
            (std::vector<std::string>{tmp / "held", tmp / "held/a",
                                      tmp / "held/a/b"}));
  // Nothing exists at held/a by now, yet the flush must succeed.
  EXPECT_FALSE(unsynced.flush());

  writeFile(tmp / "moved/plain", "x");
  StringReader more("more");
  err = atomicSaveFrom(*dir, "plain/file", 0644, more);
  EXPECT_EQ(err.message(),
            "mkdir " + (tmp / "held/plain") + ": not a directory");
}

}  // namespace
}  // namespace lumbrel
