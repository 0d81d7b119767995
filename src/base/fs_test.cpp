/*
 * Tests the file layer against real temporary directories: new files that stay private until
 * placed, calls made below an open directory descriptor, deferred directory syncs, and queries,
 * removal, offset reads and locks. Each test builds a fresh TempDir, makes its calls, then
 * compares contents and often the whole directory listing, so a leftover temporary name fails it.
 * An Error is true when something failed, so ASSERT_FALSE(err) means success, while a result that
 * carries a value is true on success and gives its error() otherwise. Tests of the Dir forms open
 * the directory first and then swap what its path leads to, which tells work through the
 * descriptor from work through the path.
 */
#include "base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"

namespace lumbrel {
namespace {

namespace fs = std::filesystem;

using Naming = NewFile::Naming;
using Placing = NewFile::Placing;

// A body looped over these has to end in the same state for both; only what can be seen before
// placing or discarding differs.
constexpr Naming kNamings[] = {Naming::kUnnamedWhereSupported, Naming::kNamed};

const char* namingName(Naming n) {
  return n == Naming::kNamed ? "named" : "unnamed";
}

// While written, an unnamed file is nowhere to be seen and a named one
// has a fresh temporary name; both are private. Placed, the destination
// holds the content and nothing else is left.
TEST(NewFileTest, WrittenThenPlaced) {
  for (Naming naming : kNamings) {
    SCOPED_TRACE(namingName(naming));
    TempDir dir;
    // With the umask cleared, the mode read below is the one create asked for; a umask of 077
    // would turn a mistaken 0644 into 0600 and hide it. The umask belongs to the whole process, so
    // it is put back before an assertion can leave the test.
    mode_t old = ::umask(0);
    auto file =
        NewFile::create(dir.path(), "dest-", dir / "label", 0600, naming);
    ::umask(old);
    ASSERT_TRUE(file) << file.error().message();
    struct stat st;
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The descriptor must not leak into programs the process executes.
    EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
    if (naming == Naming::kNamed) {
      EXPECT_FALSE(file->unnamed());
      // regex_match has to cover the whole path, so the prefix may be followed by digits and
      // nothing else.
      EXPECT_TRUE(std::regex_match(file->path(), std::regex(".*/dest-[0-9]+")))
          << file->path();
      EXPECT_EQ(entries(dir.path()).size(), 1u);
    } else {
      // The test directory is on a file system with unnamed files.
      EXPECT_TRUE(file->unnamed());
      // With no name on disk, path() gives the label handed to create, which is what messages can
      // show.
      EXPECT_EQ(file->path(), dir / "label");
      EXPECT_TRUE(entries(dir.path()).empty());
    }
    ASSERT_FALSE(file->write("content", 7).err);
    Error err = file->place(dir / "dest", Placing::kReplace);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readFile(dir / "dest"), "content");
    // Comparing the whole listing also proves that the temporary name is gone.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dest"});
    // Placed: writing, placing again and discarding change nothing.
    EXPECT_TRUE(hasErrno(file->write("x", 1).err, EINVAL));
    EXPECT_TRUE(
        hasErrno(file->place(dir / "other", Placing::kReplace), EINVAL));
    // Discarding after placing must not remove the destination. The listing that follows also
    // shows that the refused second place made no "other".
    file->discard();
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dest"});
  }
}

TEST(NewFileTest, PlacingRules) {
  struct Case {
    const char* what;
    const char* existing;  // null: nothing; "/": an empty directory
    Placing how;
    // Content of the destination afterwards; "old" means the new file was dropped.
    const char* want;
  };
  const Case cases[] = {
      {"replace a file", "old", Placing::kReplace, "new"},
      {"replace an empty directory", "/", Placing::kReplace, "new"},
      {"if absent, absent", nullptr, Placing::kIfAbsent, "new"},
      {"if absent, present", "old", Placing::kIfAbsent, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string dest = dir / "dest";
    // The null check comes first because building a std::string from a null pointer is undefined.
    if (c.existing != nullptr && std::string(c.existing) == "/") {
      ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    } else if (c.existing != nullptr) {
      writeFile(dest, c.existing);
    }
    auto file = NewFile::create(dir.path(), "dest-", dest);
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->write("new", 3).err);
    // Finding the destination taken under kIfAbsent is not an error: the call succeeds, the old
    // content stays and the new file goes away. A caller learns of it only by other means than
    // this Error.
    Error err = file->place(dest, c.how);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readFile(dest), c.want);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"dest"});
  }
}

TEST(NewFileTest, DiscardLeavesNothing) {
  for (Naming naming : kNamings) {
    SCOPED_TRACE(namingName(naming));
    TempDir dir;
    {
      auto file = NewFile::create(dir.path(), "t", "t", 0600, naming);
      ASSERT_TRUE(file);
      file->write("partial", 7);
      file->discard();
      EXPECT_TRUE(entries(dir.path()).empty());
      // A discarded file is as finished as a placed one: placing it gives EINVAL and makes no
      // name.
      EXPECT_TRUE(
          hasErrno(file->place(dir / "dest", Placing::kReplace), EINVAL));
    }
    {
      auto file = NewFile::create(dir.path(), "t", "t", 0600, naming);
      ASSERT_TRUE(file);
      // The move hands the file over while the first object lives on to the same closing brace, so
      // two destructors run and the directory still has to end up empty.
      NewFile moved(std::move(*file));
      moved.write("partial", 7);
    }  // the destructors discard
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

// Large files go through the write-back started along the way.
TEST(NewFileTest, LargeFileComplete) {
  TempDir dir;
  auto file = NewFile::create(dir.path(), "big-", dir / "big");
  ASSERT_TRUE(file);
  // Twelve chunks of 1 MiB, filled with 'a' to 'l' in turn, make 12 MiB. A different letter for
  // each chunk lets a lost, repeated or swapped one show in the comparison.
  std::string chunk(1 << 20, '\0');
  std::string want;
  for (int i = 0; i < 12; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<char>('a' + i));
    ASSERT_FALSE(file->write(chunk.data(), chunk.size()).err);
    want += chunk;
  }
  ASSERT_FALSE(file->place(dir / "big", Placing::kReplace));
  EXPECT_EQ(readFile(dir / "big"), want);
}

TEST(NewFileTest, Failures) {
  TempDir dir;
  // No such directory.
  auto missing = NewFile::create(dir / "none", "t", "t");
  // Must stop the test here if it fails, since error() is read next and is there only for a failed
  // result.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hasErrno(missing.error(), ENOENT)) << missing.error().message();
  // A prefix that leads elsewhere.
  EXPECT_TRUE(
      hasErrno(NewFile::create(dir.path(), "../t", "t").error(), EINVAL));
  // A destination whose directory is missing: the file can still be
  // discarded, and nothing is left.
  for (Naming naming : kNamings) {
    SCOPED_TRACE(namingName(naming));
    auto file = NewFile::create(dir.path(), "t", "t", 0600, naming);
    ASSERT_TRUE(file);
    // A failed place leaves the file open and still owned, so a named one keeps its temporary name
    // until the discard below.
    Error err = file->place(dir / "none/dest", Placing::kReplace);
    EXPECT_TRUE(hasErrno(err, ENOENT)) << err.message();
    file->discard();
    EXPECT_TRUE(entries(dir.path()).empty());
  }
}

// Every call reaches the directory that was opened, even once its path
// leads to another directory, and a failure shows the name below the path
// the directory is known by.
TEST(DirTest, CallsWorkBelowTheDescriptorAndShowThePath) {
  TempDir tmp;
  const std::string known = tmp / "d", moved = tmp / "moved";
  ASSERT_TRUE(fs::create_directory(known));
  // O_PATH gives a descriptor that only locates the directory and cannot be read or fsynced
  // itself; O_NOFOLLOW refuses a symbolic link as the last component. It must be opened before the
  // rename below, so that it stays with the directory that moves.
  auto opened = Dir::open(known, O_PATH | O_NOFOLLOW);
  ASSERT_TRUE(opened) << opened.error().message();
  const Dir& dir = *opened;
  EXPECT_EQ(dir.path(), known);
  // An empty name stands for the directory itself and adds no slash.
  EXPECT_EQ(dir.shown(""), known);
  EXPECT_EQ(dir.shown("a/b"), known + "/a/b");
  // Another directory is put at the path.
  ASSERT_EQ(::rename(known.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(fs::create_directory(known));
  // Five bytes, written into the directory that moved; the size check further down relies on the
  // length.
  writeFile(moved + "/f", "bytes");

  struct Case {
    const char* what;
    std::function<Error()> call;
    std::string made;  // below `moved` afterwards
  };
  // The rows run in order and build on each other: link makes g, rename takes it into the sub that
  // mkdir made, and openDir+rename brings new there before unlink removes sub/g. Unlink makes
  // nothing, so its row checks that sub/new survived.
  const Case made[] = {
      {"mkdir", [&] { return dir.mkdir("sub", 0755); }, "sub"},
      {"openFile",
       [&] {
         auto f = dir.openFile("new", O_WRONLY | O_CREAT | O_EXCL, 0600);
         return f ? Error() : f.error();
       },
       "new"},
      {"link", [&] { return dir.link("f", "g"); }, "g"},
      {"symlink", [&] { return dir.symlink("f", "s"); }, "s"},
      {"rename", [&] { return dir.rename("g", "sub/g"); }, "sub/g"},
      {"openDir+rename",
       [&] {
         // The rename goes from one held directory to another. The nested one takes its path from
         // the known path, although it really lies below the moved directory.
         auto sub = dir.openDir("sub", O_PATH);
         if (!sub) return sub.error();
         EXPECT_EQ(sub->path(), known + "/sub");
         return dir.rename("new", *sub, "new");
       },
       "sub/new"},
      {"unlink", [&] { return dir.unlink("sub/g"); }, "sub/new"},
      {"sync", [&] { return dir.sync("sub"); }, "sub"},
  };
  for (const Case& c : made) {
    SCOPED_TRACE(c.what);
    Error err = c.call();
    EXPECT_FALSE(err) << err.message();
    // symlink_status looks at the name itself, so the link s is checked without following it to f.
    EXPECT_TRUE(fs::exists(fs::symlink_status(moved + "/" + c.made)));
  }
  // The table can only say what exists, so the effect of unlink is checked here.
  EXPECT_FALSE(fs::exists(moved + "/sub/g"));
  // The directory now at the path stayed empty, so no call above created anything through the
  // path.
  EXPECT_TRUE(entries(known).empty());
  auto text = dir.readlink("s");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "f");
  // By default stat describes the link itself; passing flags of 0, as below, follows it to f and
  // its 5 bytes.
  auto st = dir.stat("s");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  st = dir.stat("s", 0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->st_size, 5);
  // Equal inode numbers show that the descriptor and the new path lead to the same directory; both
  // lie in one temporary tree, so the device need not be compared.
  auto self = dir.stat(""), real = Dir::open(moved)->stat("");
  ASSERT_TRUE(self && real);
  EXPECT_EQ(self->st_ino, real->st_ino);
  EXPECT_TRUE(dir.accessible("f", R_OK));
  // This holds for root too, who passes read checks anyway but needs at least one execute bit to
  // be set.
  EXPECT_FALSE(dir.accessible("f", X_OK));

  const std::string none = sysErrorText(ENOENT), there = sysErrorText(EEXIST);
  // Messages give the operation, the path or paths below the known path, and the system's text.
  // Some verbs differ from the method: unlink says "remove", and sync says "open" because opening
  // the directory is what fails. A symlink's target is shown as given, with no directory in front.
  const struct {
    const char* what;
    std::function<Error()> call;
    std::string message;
  } failed[] = {
      {"openFile",
       [&] {
         auto f = dir.openFile("missing", O_RDONLY);
         return f ? Error() : f.error();
       },
       "open " + known + "/missing: " + none},
      {"openDir",
       [&] {
         auto d = dir.openDir("f");
         return d ? Error() : d.error();
       },
       "open " + known + "/f: " + sysErrorText(ENOTDIR)},
      {"stat",
       [&] {
         auto s = dir.stat("missing");
         return s ? Error() : s.error();
       },
       "stat " + known + "/missing: " + none},
      {"readlink",
       [&] {
         // The name exists but is no link, which readlink reports as EINVAL rather than ENOENT.
         auto l = dir.readlink("f");
         return l ? Error() : l.error();
       },
       "readlink " + known + "/f: " + sysErrorText(EINVAL)},
      {"mkdir", [&] { return dir.mkdir("f", 0755); },
       "mkdir " + known + "/f: " + there},
      {"unlink", [&] { return dir.unlink("missing"); },
       "remove " + known + "/missing: " + none},
      {"rename", [&] { return dir.rename("missing", "x"); },
       "rename " + known + "/missing " + known + "/x: " + none},
      {"link", [&] { return dir.link("missing", "x"); },
       "link " + known + "/missing " + known + "/x: " + none},
      {"symlink", [&] { return dir.symlink("t", "f"); },
       "symlink t " + known + "/f: " + there},
      {"sync", [&] { return dir.sync("missing"); },
       "open " + known + "/missing: " + none},
  };
  for (const auto& c : failed) {
    SCOPED_TRACE(c.what);
    Error err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    // The concrete error type can be recovered as well, so callers need not parse the text.
    EXPECT_TRUE(as<FileError>(err));
  }
  auto missing = Dir::open(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp / "missing") + ": " + none);
}

TEST(SyncDirectoryTest, FlushesOrFails) {
  TempDir dir;
  EXPECT_FALSE(syncDirectory(dir.path()));
  Error err = syncDirectory(dir / "none");
  EXPECT_TRUE(hasErrno(err, ENOENT)) << err.message();
  writeFile(dir / "file", "x");
  // A regular file is refused rather than synced in place of a directory.
  EXPECT_TRUE(hasErrno(syncDirectory(dir / "file"), ENOTDIR));
}

TEST(DirSyncsTest, HoldsEachChangedDirectoryOnceUntilFlushed) {
  TempDir dir;
  DirSyncs unsynced;
  // Nothing made, nothing to flush.
  ASSERT_FALSE(mkdirAll(dir.path(), 0755, false, &unsynced));
  EXPECT_TRUE(unsynced.empty());
  // Making a directory changes its parent, and the parent is what gets recorded: a adds the top
  // directory and a/b adds a. The next call adds a again for a/c, but it is held once.
  ASSERT_FALSE(mkdirAll(dir / "a/b", 0755, false, &unsynced));
  ASSERT_FALSE(mkdirAll(dir / "a/c", 0755, false, &unsynced));
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  auto file = NewFile::create(dir / "a/b", "f-", "f");
  ASSERT_TRUE(file);
  // Nothing was written, so this also places an empty file. It changes a/b, which joins the list.
  ASSERT_FALSE(file->place(dir / "a/b/f", Placing::kReplace, &unsynced));
  EXPECT_EQ(readFile(dir / "a/b/f"), "");
  // In the order first recorded. a/c is not listed, since nothing was put into it.
  EXPECT_EQ(unsynced.dirs(),
            (std::vector<std::string>{dir.path(), dir / "a", dir / "a/b"}));
  EXPECT_FALSE(unsynced.flush());
  EXPECT_TRUE(unsynced.empty());

  // A failure is told, and the others are flushed all the same.
  unsynced.add(dir / "gone");
  // The failing directory comes first, so the flush has to get past it to reach this one. The
  // repeated "gone" below is dropped, which leaves two.
  unsynced.add(dir.path());
  unsynced.add(dir / "gone");
  EXPECT_EQ(unsynced.dirs().size(), 2u);
  EXPECT_TRUE(hasErrno(unsynced.flush(), ENOENT));
  // The list is emptied even after a failure, so a later flush would not try "gone" again.
  EXPECT_TRUE(unsynced.empty());
}

// A file made in a Dir is made, named and placed in the directory held,
// whatever its path leads to by then; its names are shown below the
// directory's path as the user knows it.
TEST(NewFileTest, DirFormsWorkInTheDirectoryHeld) {
  for (Naming naming : kNamings) {
    for (Placing how : {Placing::kReplace, Placing::kIfAbsent}) {
      SCOPED_TRACE(namingName(naming));
      TempDir tmp;
      ASSERT_EQ(::mkdir((tmp / "held").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((tmp / "held/sub").c_str(), 0755), 0);
      auto dir = Dir::open(tmp / "held", O_PATH);
      ASSERT_TRUE(dir);
      // "sub" is looked up below the descriptor, while the label is only text to show.
      auto file = NewFile::create(*dir, "sub", "f-", dir->shown("sub/label"),
                                  0600, naming);
      ASSERT_TRUE(file) << file.error().message();
      // Holds for both ways: an unnamed file shows its label and a named one its temporary name,
      // each below held/sub.
      EXPECT_TRUE(file->path().starts_with(tmp / "held/sub/")) << file->path();
      // Another directory at the path meanwhile.
      ASSERT_EQ(::rename((tmp / "held").c_str(), (tmp / "moved").c_str()), 0);
      ASSERT_EQ(::mkdir((tmp / "held").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((tmp / "held/sub").c_str(), 0755), 0);
      DirSyncs unsynced;
      ASSERT_EQ(file->write("new", 3).count, 3u);
      // The destination is absent from the held directory, so both placings end with the new
      // content.
      Error err = file->place(*dir, "sub/dest", how, &unsynced);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(readFile(tmp / "moved/sub/dest"), "new");
      EXPECT_EQ(entries(tmp / "moved/sub"), std::vector<std::string>{"dest"});
      EXPECT_TRUE(entries(tmp / "held/sub").empty());
      // Recorded under the path the user knows, although the file landed in moved/sub.
      EXPECT_EQ(unsynced.dirs(), std::vector<std::string>{tmp / "held/sub"});
      // Flushed through the descriptor held, with no directory at the path.
      ASSERT_EQ(::rename((tmp / "held").c_str(), (tmp / "other").c_str()), 0);
      EXPECT_FALSE(unsynced.flush());
    }
  }
}

TEST(NewFileTest, NamedInADirAndResumed) {
  TempDir tmp;
  auto dir = Dir::open(tmp.path(), O_PATH);
  ASSERT_TRUE(dir);
  // The name is used exactly as given, with no digits added as create does with its prefix.
  auto file = NewFile::createNamed(*dir, "part");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->path(), tmp / "part");
  ASSERT_EQ(file->write("abcdef", 6).count, 6u);
  // Leaves "part" on disk, so that it can be opened again and taken over by another NewFile.
  file->keep();
  auto reopened = dir->openFile("part", O_RDWR);
  ASSERT_TRUE(reopened);
  // Writing goes on at offset 3: "abc" is kept, "xy" follows, and the result is "abcxy" in 5
  // bytes, with nothing left of the old tail "def".
  auto resumed = NewFile::resume(std::move(*reopened), 3, *dir, "part");
  ASSERT_TRUE(resumed) << resumed.error().message();
  ASSERT_EQ(resumed->write("xy", 2).count, 2u);
  // Changes the temporary name while the file is still unplaced; path() follows, and place then
  // starts from the new name.
  ASSERT_FALSE(resumed->nameAs("named"));
  EXPECT_EQ(resumed->path(), tmp / "named");
  ASSERT_FALSE(resumed->place(*dir, "dest", Placing::kReplace));
  EXPECT_EQ(readFile(tmp / "dest"), "abcxy");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"dest"});
}

// What each kind of entry is taken for: a symbolic link counts as what it
// leads to, but for isRegularFile, which asks about the name itself.
TEST(FileQueryTest, KindsAndSizes) {
  TempDir dir;
  writeFile(dir / "file", "four");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "sub", dir / "to-sub");
  fs::create_symlink(dir / "none", dir / "dangling");
  // A size of -1 stands for whatever has no file at the end: directories, a dangling link and a
  // missing name. A link to a file gives the target's 4 bytes, yet is not regular itself.
  const struct {
    const char* name;
    bool directory, regular;
    int64_t size;
  } cases[] = {
      {"file", false, true, 4},       {"sub", true, false, -1},
      {"to-file", false, false, 4},   {"to-sub", true, false, -1},
      {"dangling", false, false, -1}, {"missing", false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDirectory(dir / c.name), c.directory);
    EXPECT_EQ(isRegularFile(dir / c.name), c.regular);
    EXPECT_EQ(fileSize(dir / c.name), c.size);
  }
}

// A file that is not there is no failure, but told apart from one removed;
// a directory that is not empty stays, without an error.
TEST(RemoveTest, FilesAndEmptyDirectories) {
  TempDir dir;
  writeFile(dir / "f", "x");
  // Two answers in one: the result is true when nothing went wrong, and the value inside says
  // whether a file was there to remove.
  auto removed = removeFile(dir / "f");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(dir / "f"));
  removed = removeFile(dir / "f");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  fs::create_directory(dir / "d");
  removed = removeFile(dir / "d");
  ASSERT_FALSE(removed);
  // Position 0 means the message starts with this text. The reason after it is left open, as
  // systems differ in the errno for unlinking a directory.
  EXPECT_EQ(removed.error().message().find("remove " + dir / "d" + ": "), 0u)
      << removed.error().message();

  writeFile(dir / "d/f", "x");
  // False means no error here, not that the directory was removed; the file inside shows that it
  // stayed.
  EXPECT_FALSE(removeEmptyDirectory(dir / "d"));
  EXPECT_TRUE(fs::exists(dir / "d/f"));
  ASSERT_TRUE(*removeFile(dir / "d/f"));
  EXPECT_FALSE(removeEmptyDirectory(dir / "d"));
  EXPECT_FALSE(fs::exists(dir / "d"));
  // Unlike removeFile, a missing directory is reported as a failure.
  EXPECT_TRUE(hasErrno(removeEmptyDirectory(dir / "d"), ENOENT));
}

// The forms that take a Dir list and remove below the directory held,
// whatever its path leads to by then, and show the path in messages.
TEST(RemoveTest, ListAndRemoveBelowTheDescriptor) {
  TempDir tmp;
  const std::string known = tmp / "d", moved = tmp / "moved";
  ASSERT_TRUE(fs::create_directories(known + "/sub"));
  // b is written before a, while the listing below must come back sorted by name.
  writeFile(known + "/sub/b", "x");
  writeFile(known + "/sub/a", "x");
  auto dir = Dir::open(known, O_PATH | O_NOFOLLOW);
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_EQ(::rename(known.c_str(), moved.c_str()), 0);
  // A decoy at the old path: a call that went by the path would list c instead of a and b.
  ASSERT_TRUE(fs::create_directories(known + "/sub"));
  writeFile(known + "/sub/c", "x");

  auto names = listDirectory(*dir, "sub");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  // The empty name lists the held directory itself.
  names = listDirectory(*dir, "");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"sub"}));
  // A missing directory lists as empty, with no error, whereas a file in its place is one.
  names = listDirectory(*dir, "missing");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_TRUE(names->empty());
  names = listDirectory(*dir, "sub/a");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(),
            "open " + known + "/sub/a: not a directory");

  auto removed = removeFile(*dir, "sub/a");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(moved + "/sub/a"));
  removed = removeFile(*dir, "sub/a");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  removed = removeFile(*dir, "sub");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message().find("remove " + known + "/sub: "), 0u)
      << removed.error().message();
  EXPECT_TRUE(fs::exists(known + "/sub/c"));
}

TEST(PreadFileTest, ReadsAtAnOffsetUpToTheEnd) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  auto file = File::open(dir / "f", O_RDONLY);
  ASSERT_TRUE(file);
  // Smaller than the file's 10 bytes but larger than what follows offset 6, so the first read
  // comes back short with 4 bytes. The count sets the length, since no terminator is written.
  char buf[8];
  auto n = preadFile(*file, 6, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "6789");
  // Starting exactly at the end is a successful read of 0 bytes.
  n = preadFile(*file, 10, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// The lock is exclusive while its File is open, and free once it closes.
TEST(LockDirectoryTest, ExclusiveWhileHeld) {
  TempDir dir;
  // flock ties a lock to the open file description, so a separate open conflicts even within one
  // process, and no second process is needed. LOCK_NB makes it fail at once instead of waiting
  // forever, and closing the descriptor gives up a lock that was won.
  auto tryLock = [&] {
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    auto held = lockDirectory(dir.path());
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(tryLock());
  }
  EXPECT_TRUE(tryLock());
  EXPECT_FALSE(lockDirectory(dir / "missing"));
}

}  // namespace
}  // namespace lumbrel
