/*
 * Checks the extractors end to end. Each test builds an archive with the archive_builders writers
 * in a fresh TempDir and runs extract_zip, extract_tar_gz or extract_archive on it. It compares
 * the resulting folder against a map from tree() and any error against an exact message.
 * Table-driven tests loop over cases under SCOPED_TRACE, each case in its own folder. The checks
 * cover path confinement, links from the archive and already on disk, mode bits, the expanded-size
 * ceiling, the disk's space and inode floors, choosing the reader by extension, and
 * link_stays_inside.
 */
#include "server/provisioning/archive_extract.hpp"
#include "server/provisioning/entry_names.hpp"
#include "server/provisioning/zip_reader.hpp"
#include "provisioning/archive_builders.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hq::server::download {
namespace {

namespace fs = std::filesystem;
using test::TarItem;
using test::TempDir;
using test::ZipItem;
using Kind = TarItem::Kind;
using core::Status;

// Every file below `root` (links shown as "-> target"), by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to root, with a trailing "/" for folders; links are read, not
  // followed. A missing root and an empty folder both give an empty map, so a case expecting {}
  // passes whether or not the target was made.
  std::map<std::string, std::string> found;
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      found[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      found[relative + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      found[relative] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return found;
}

using Tree = std::map<std::string, std::string>;

TEST(ZipExtraction, TableOfCases) {
  std::string big;
  // Numbers i × 7919 joined by spaces until the text reaches 200,000 bytes, so each compressor has
  // real work to do.
  for (int i = 0; big.size() < 200'000; ++i) big += std::to_string(i * 7919) + ' ';
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
    bool zip64 = false;
    std::string error;  // empty: success
    Tree expected;      // the target folder afterwards
  };
  // A dot-dot that stays inside is resolved. A bad CRC stops the extraction but keeps earlier
  // files, and so does a climbing name. Climbs, absolute, drive and share prefixes and NUL all
  // give kInvalidFilePath. Deflate64 is method 9, which zip_compress writes raw and the reader
  // refuses as unsupported.
  const std::vector<Case> cases = {
      {"stored", {{.name = "a.txt", .data = "stored", .method = 0}}, false, "", {{"a.txt", "stored"}}},
      {"deflate", {{.name = "a.txt", .data = big, .method = 8}}, false, "", {{"a.txt", big}}},
      {"bzip2", {{.name = "a.txt", .data = big, .method = 12}}, false, "", {{"a.txt", big}}},
      {"zstd", {{.name = "a.txt", .data = big, .method = 93}}, false, "", {{"a.txt", big}}},
      {"zip64", {{.name = "d/a.txt", .data = "wide", .method = 8}}, true, "", {{"d/", ""}, {"d/a.txt", "wide"}}},
      {"folder entries", {{.name = "top/", .data = ""}, {.name = "top/bin/java.exe", .data = "exe"}}, false, "",
       {{"top/", ""}, {"top/bin/", ""}, {"top/bin/java.exe", "exe"}}},
      {"dot-dot inside the name", {{.name = "a/../b.txt", .data = "b"}}, false, "", {{"b.txt", "b"}}},
      {"backslash separators", {{.name = "win\\dir\\f.txt", .data = "w"}}, false, "",
       {{"win/", ""}, {"win/dir/", ""}, {"win/dir/f.txt", "w"}}},
      {"bad crc", {{.name = "ok.txt", .data = "ok"}, {.name = "bad.txt", .data = "bad", .corrupt_crc = true}}, false,
       std::string(kInvalidChecksum), {{"ok.txt", "ok"}}},
      {"encrypted", {{.name = "secret.txt", .data = "x", .method = 0, .flags = 1}}, false,
       std::string(kPasswordRequired), {}},
      {"deflate64", {{.name = "d64.bin", .data = "raw", .method = 9}}, false, std::string(kUnsupportedMethod), {}},
      {"climbs out", {{.name = "first.txt", .data = "1"}, {.name = "../outside.txt", .data = "x"}}, false,
       std::string(kInvalidFilePath), {{"first.txt", "1"}}},
      {"climbs out later in the name", {{.name = "a/../../b.txt", .data = "x"}}, false,
       std::string(kInvalidFilePath), {}},
      {"backslash climb", {{.name = "..\\outside.txt", .data = "x"}}, false, std::string(kInvalidFilePath), {}},
      {"absolute", {{.name = "/abs.txt", .data = "x"}}, false, std::string(kInvalidFilePath), {}},
      {"drive prefix", {{.name = "C:/abs.txt", .data = "x"}}, false, std::string(kInvalidFilePath), {}},
      {"share prefix", {{.name = "\\\\server\\share\\x.txt", .data = "x"}}, false, std::string(kInvalidFilePath),
       {}},
      {"NUL in the name", {{.name = std::string("a\0b.txt", 7), .data = "x"}}, false,
       std::string(kInvalidFilePath), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto archive = dir / "case.zip";
    test::write_zip(archive, c.items, c.zip64);
    const Status status = extract_zip(archive, dir / "out" / "target");
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
    EXPECT_EQ(tree(dir / "out" / "target"), c.expected);
    // Nothing lands beside the target.
    EXPECT_EQ(tree(dir / "out").size(),
              tree(dir / "out" / "target").size() + (fs::exists(dir / "out" / "target") ? 1U : 0U));
  }
}

TEST(ZipExtraction, EmptyArchiveLeavesTheTargetUntouchedAndBadFilesAreReported) {
  TempDir dir;
  test::write_zip(dir / "empty.zip", {});
  // An empty archive succeeds without creating the target.
  ASSERT_TRUE(extract_zip(dir / "empty.zip", dir / "target").ok());
  EXPECT_FALSE(fs::exists(dir / "target"));

  dir.write("not.zip", std::string(100, 'n'));
  dir.write("short.zip", "PK");
  struct Case {
    const char* file;
    std::string error;
  };
  // The messages are compared word for word: a file of 100 'n' bytes, a 2-byte file and a missing
  // file each give their own.
  for (const auto& c : {Case{"not.zip", "invalid Zip archive: Could not find central directory end"},
                        Case{"short.zip", "invalid Zip archive: Invalid zip header"},
                        Case{"missing.zip", "No such file or directory (os error 2)"}}) {
    const Status status = extract_zip(dir / c.file, dir / "target");
    ASSERT_FALSE(status.ok()) << c.file;
    EXPECT_EQ(status.error().message, c.error);
  }
}

TEST(ZipExtraction, OverwritesFilesButNeverWritesThroughLinks) {
  TempDir dir;
  const auto target = dir / "target";
  dir.write("target/keep/old.txt", "old");
  dir.write("outside/victim.txt", "victim");
  // The target starts with a link to the outside folder, a link to the outside file and a hard
  // link to that same file.
  fs::create_directory_symlink(dir / "outside", target / "linked");
  fs::create_symlink(dir / "outside" / "victim.txt", target / "file-link");
  fs::create_hard_link(dir / "outside" / "victim.txt", target / "hard.txt");

  test::write_zip(dir / "a.zip", {{.name = "keep/old.txt", .data = "new"},
                                  {.name = "file-link", .data = "replaced the link"},
                                  {.name = "hard.txt", .data = "replaced the hard link"}});
  // The entries replace the file link and the hard link rather than writing through them, so the
  // outside file keeps its text.
  ASSERT_TRUE(extract_zip(dir / "a.zip", target).ok());
  EXPECT_EQ(dir.read("target/keep/old.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(target / "file-link"));
  EXPECT_EQ(dir.read("target/file-link"), "replaced the link");
  EXPECT_EQ(dir.read("target/hard.txt"), "replaced the hard link");
  EXPECT_EQ(dir.read("outside/victim.txt"), "victim");

  test::write_zip(dir / "b.zip", {{.name = "linked/planted.txt", .data = "x"}});
  // An entry below the linked folder is refused with a message naming the link, and nothing is
  // written into the outside folder.
  const Status through = extract_zip(dir / "b.zip", target);
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().message, "cannot extract linked/planted.txt: linked is a symbolic link");
  EXPECT_EQ(tree(dir / "outside"), (Tree{{"victim.txt", "victim"}}));
}

// lstat lets a link report its own mode; the mask keeps the permission, setuid, setgid and sticky
// bits. info starts zeroed, so a missing path gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(Extraction, ModeBitsAreAppliedOnlyWhenAskedAndNeverSetuid) {
  TempDir dir;
  // The recorded modes carry the file type above the permission bits: 0104755 is a regular file
  // with setuid, and 0120777 a symbolic link.
  test::write_zip(dir / "jre.zip", {{.name = "bin/java", .data = "#!", .unix_mode = 0104755},
                                    {.name = "lib/data", .data = "d", .unix_mode = 0100600},
                                    {.name = "link", .data = "bin/java", .unix_mode = 0120777}});
  test::write_tar_gz(dir / "bds.tar.gz", {{.name = "bedrock_server", .data = "elf", .mode = 06755}});
  ExtractOptions executable;
  executable.apply_unix_modes = true;

  ASSERT_TRUE(extract_zip(dir / "jre.zip", dir / "plain").ok());
  // Without apply_unix_modes no execute bit is set, whatever the archive records.
  EXPECT_EQ(mode_of(dir / "plain/bin/java") & 0111, 0U);

  ASSERT_TRUE(extract_zip(dir / "jre.zip", dir / "zip", executable).ok());
  // The setuid bit of 0104755 is dropped, leaving 0755.
  EXPECT_EQ(mode_of(dir / "zip/bin/java"), 0755U);
  EXPECT_EQ(mode_of(dir / "zip/lib/data"), 0600U);
  // An entry whose mode marks a link is written as a regular file holding the target text.
  EXPECT_FALSE(fs::is_symlink(dir / "zip/link"));
  EXPECT_EQ(dir.read("zip/link"), "bin/java");

  ASSERT_TRUE(extract_tar_gz(dir / "bds.tar.gz", dir / "tar", executable).ok());
  // 06755 loses both setuid and setgid.
  EXPECT_EQ(mode_of(dir / "tar/bedrock_server"), 0755U);
}

TEST(Extraction, RecordedModesAreMaskedSoNoOtherUserCanChangeAProgram) {
  TempDir dir;
  test::write_zip(dir / "jre.zip", {{.name = "bin/", .data = "", .unix_mode = 040777},
                                    {.name = "bin/java", .data = "#!", .unix_mode = 0104777},
                                    {.name = "lib/tool", .data = "t", .unix_mode = 0100777}});
  test::write_tar_gz(dir / "jre.tar.gz", {{.kind = Kind::folder, .name = "bin/", .mode = 0777},
                                          {.name = "bin/java", .data = "#!", .mode = 04777},
                                          {.kind = Kind::folder, .name = "lib/", .mode = 01777},
                                          {.name = "lib/tool", .data = "t", .mode = 0777}});
  ExtractOptions executable;
  executable.apply_unix_modes = true;
  ASSERT_TRUE(extract_zip(dir / "jre.zip", dir / "zip", executable).ok());
  ASSERT_TRUE(extract_tar_gz(dir / "jre.tar.gz", dir / "tar", executable).ok());
  for (const char* root : {"zip", "tar"}) {
    for (const char* place : {"bin", "bin/java", "lib/tool"}) {
      // Write access for group and others, setuid and sticky are all removed, so 0777, 04777 and
      // 01777 each end as 0755.
      EXPECT_EQ(mode_of(dir / root / place), 0755U) << root << "/" << place;
    }
  }
  EXPECT_EQ(mode_of(dir / "tar/lib"), 0755U);
}

// 1 << 20 = 1,048,576 bytes.
constexpr std::uint64_t kMiB = 1U << 20;

TEST(Extraction, AnArchivePastTheCeilingIsRefusedAndTakenBackOut) {
  const std::string zeros(3 * kMiB, '\0');  // deflates to a few KiB
  const std::string half(3 * kMiB / 2, '\0');
  struct Case {
    std::string name;
    std::vector<ZipItem> zip;
    std::vector<TarItem> tar;
  };
  // Each case passes 2 MiB a different way: one 3 MiB entry; 1.5 MiB plus 1.5 MiB and one byte; a
  // 1-byte entry declaring 3 MiB; and a sparse 3 MiB entry whose archive holds four bytes.
  const std::vector<Case> cases = {
      {"one large zip entry", {{.name = "a/big.bin", .data = zeros}}, {}},
      {"zip entries that add up", {{.name = "one.bin", .data = half}, {.name = "two.bin", .data = half + "x"}}, {}},
      {"a zip entry declaring more than it holds", {{.name = "small.txt", .data = "x", .declared_size = 3 * kMiB}},
       {}},
      {"one large tar entry", {}, {{.name = "a/big.bin", .data = zeros}}},
      {"a later tar entry passes", {}, {{.name = "first/one.bin", .data = half}, {.name = "first/two.bin", .data = half + "x"}}},
      {"a sparse tar entry", {}, {{.name = "sparse.bin", .data = "head", .sparse_size = 3 * kMiB}}},
  };
  ExtractOptions options;
  options.apply_unix_modes = true;
  options.expanded_limit = 2 * kMiB;
  const std::string refused =
      "the archive would unpack to more than 2 MiB, which no server package needs, so it was refused and nothing "
      "of it was kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path archive = dir / (c.zip.empty() ? "case.tar.gz" : "case.zip");
    if (c.zip.empty()) {
      test::write_tar_gz(archive, c.tar);
    } else {
      test::write_zip(archive, c.zip);
    }
    // Into a folder that holds something already, and into a new one.
    dir.write("target/keep.txt", "kept");
    // A refused archive leaves an existing target exactly as it was, holding only keep.txt.
    const Status into_existing = extract_archive(archive, dir / "target", options);
    ASSERT_FALSE(into_existing.ok());
    EXPECT_EQ(into_existing.error().message, refused);
    EXPECT_EQ(tree(dir / "target"), (Tree{{"keep.txt", "kept"}}));

    const Status into_new = extract_archive(archive, dir / "new" / "target", options);
    ASSERT_FALSE(into_new.ok());
    EXPECT_EQ(into_new.error().message, refused);
    // A target that the extraction would have created does not remain.
    EXPECT_FALSE(fs::exists(dir / "new" / "target"));
  }
}

TEST(Extraction, TheDefaultCeilingIsFourGiB) {
  TempDir dir;
  // (4 << 30) + 1 is 4,294,967,297 bytes, one past 4 GiB and past what a 32-bit field holds, hence
  // the ZIP64 layout.
  test::write_zip(dir / "declared.zip", {{.name = "huge.bin", .data = "x", .declared_size = (4ULL << 30) + 1}}, true);
  test::write_tar_gz(dir / "sparse.tar.gz", {{.name = "a/ok.txt", .data = "ok"},
                                             {.name = "a/sparse.bin", .data = "head", .sparse_size = 5ULL << 30}});
  for (const char* name : {"declared.zip", "sparse.tar.gz"}) {
    const Status status = extract_archive(dir / name, dir / "target");
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error().message,
              "the archive would unpack to more than 4 GiB, which no server package needs, so it was refused and "
              "nothing of it was kept");
    // The sparse archive's small first file does not remain either.
    EXPECT_FALSE(fs::exists(dir / "target")) << name;
  }
}

TEST(Extraction, TheDisksFloorsAreKeptAndARefusedArchiveTakenBackOut) {
  // On a 32 MiB disk with 1000 entries, 5 % of the bytes and 10 entries stay free.
  const std::string four(4 * kMiB, '\0');
  std::vector<TarItem> many_bytes;
  std::vector<ZipItem> many_bytes_zip;
  // 8 × 4 MiB = 32 MiB, the whole disk.
  for (int i = 0; i < 8; ++i) {
    many_bytes.push_back({.name = "data/" + std::to_string(i) + ".bin", .data = four});
    many_bytes_zip.push_back({.name = "data/" + std::to_string(i) + ".bin", .data = four});
  }
  std::vector<TarItem> many_files;
  std::vector<ZipItem> many_files_zip;
  // 1200 entries against 1000 inodes.
  for (int i = 0; i < 1200; ++i) {
    many_files.push_back({.name = "files/" + std::to_string(i), .data = ""});
    many_files_zip.push_back({.name = "files/" + std::to_string(i), .data = ""});
  }
  const std::string no_room =
      "there is not enough free disk space to unpack the archive: Hollowquill keeps the last 1 GiB (5 % of a small "
      "disk) free. Nothing of it was kept; free some space and try again";
  const std::string no_entries =
      "the disk has too few free file entries (inodes) left to unpack the archive. Nothing of it was kept; remove "
      "some files and try again";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tar of more bytes than the disk keeps", [&](const fs::path& p) { test::write_tar_gz(p, many_bytes); }, no_room},
      {"zip of more bytes than the disk keeps", [&](const fs::path& p) { test::write_zip(p, many_bytes_zip); }, no_room},
      {"tar of more files than the disk keeps", [&](const fs::path& p) { test::write_tar_gz(p, many_files); },
       no_entries},
      {"zip of more files than the disk keeps", [&](const fs::path& p) { test::write_zip(p, many_files_zip); },
       no_entries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Case names starting with "zip" get the .zip name.
    const fs::path archive = dir / (c.name.starts_with("zip") ? "case.zip" : "case.tar.gz");
    c.write(archive);
    fs::create_directories(dir / "disk");
    const auto ran = hq::test::on_small_disk(dir / "disk", "size=32m,nr_inodes=1000", [&] {
      const Status status = extract_archive(archive, dir / "disk" / "target");
      std::string left;
      for (const auto& entry : fs::recursive_directory_iterator(dir / "disk")) left += " " + entry.path().string();
      // The status and a listing of everything left on the disk are joined, so one comparison
      // demands both the exact error and an empty disk.
      EXPECT_EQ((status.ok() ? std::string("ok") : status.error().message) + "|" + left, c.error + "|");
    });
    // GTEST_SKIP returns from the whole test, so the remaining cases are skipped too when no small
    // disk can be made.
    if (ran == hq::test::SmallDiskRun::unavailable) GTEST_SKIP() << "no mount namespace for a small disk here";
    EXPECT_EQ(ran, hq::test::SmallDiskRun::passed);
  }
}

TEST(TarExtraction, TableOfCases) {
  struct Case {
    std::string name;
    std::vector<TarItem> items;
    std::string error;
    Tree expected;
  };
  // Unlike ZIP, tar entries with a dot-dot climb are skipped and extraction goes on. Absolute and
  // drive names are made relative. Links whose target leaves the folder are skipped. A hard link
  // inside becomes a second file with the same content.
  const std::vector<Case> cases = {
      {"files and folders",
       {{.kind = Kind::folder, .name = "jre/"}, {.name = "jre/bin/java", .data = "j"}},
       "",
       {{"jre/", ""}, {"jre/bin/", ""}, {"jre/bin/java", "j"}}},
      {"dot-dot entries are skipped",
       {{.name = "../x", .data = "x"}, {.name = "a/../../y", .data = "y"}, {.name = "ok.txt", .data = "ok"}},
       "",
       {{"ok.txt", "ok"}}},
      {"absolute and drive names stay inside",
       {{.name = "/etc/x", .data = "e"}, {.name = "C:\\win\\y", .data = "w"}, {.name = "./z", .data = "z"}},
       "",
       {{"etc/", ""}, {"etc/x", "e"}, {"win/", ""}, {"win/y", "w"}, {"z", "z"}}},
      {"links that stay inside are kept",
       {{.name = "real/f", .data = "f"},
        {.kind = Kind::symlink, .name = "up/link", .data = "../real/f"},
        {.kind = Kind::hardlink, .name = "hard", .data = "real/f"}},
       "",
       {{"real/", ""}, {"real/f", "f"}, {"up/", ""}, {"up/link", "-> ../real/f"}, {"hard", "f"}}},
      {"links that leave are skipped",
       {{.kind = Kind::symlink, .name = "abs", .data = "/etc/passwd"},
        {.kind = Kind::symlink, .name = "climb", .data = "../outside"},
        {.kind = Kind::symlink, .name = "a/b/tricky", .data = "x/../../../.."},
        {.kind = Kind::hardlink, .name = "hard", .data = "../outside/victim"},
        {.name = "after", .data = "a"}},
       "",
       {{"after", "a"}}},
      {"no write through a link from the same archive",
       {{.kind = Kind::folder, .name = "sub"},
        {.kind = Kind::symlink, .name = "link", .data = "sub"},
        {.name = "link/f", .data = "x"}},
       "cannot extract link/f: link is a symbolic link",
       {{"sub/", ""}, {"link", "-> sub"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A file outside the target checks after each case that nothing was written there.
    dir.write("outside/victim", "victim");
    test::write_tar_gz(dir / "case.tar.gz", c.items);
    const Status status = extract_tar_gz(dir / "case.tar.gz", dir / "target");
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
    EXPECT_EQ(tree(dir / "target"), c.expected);
    EXPECT_EQ(tree(dir / "outside"), (Tree{{"victim", "victim"}}));
  }
}

TEST(Extraction, TheExtensionChoosesTheReader) {
  TempDir dir;
  const auto zip_bytes = dir / "source.zip";
  test::write_zip(zip_bytes, {{.name = "z.txt", .data = "zip"}});
  const auto tar_bytes = dir / "source.tar.gz";
  test::write_tar_gz(tar_bytes, {{.name = "t.txt", .data = "tar"}});
  test::write_tar_gz(dir / "empty.tar.gz", {});

  struct Case {
    std::string archive_name;
    fs::path content;
    std::string error;
    Tree expected;
  };
  // Only a lowercase .zip ending picks the ZIP reader; .ZIP, no extension and .zip.tgz all go to
  // the tar reader, so ZIP bytes named .ZIP fail with the gzip error.
  const std::vector<Case> cases = {
      {"runtime.zip", zip_bytes, "", {{"z.txt", "zip"}}},
      {"runtime.ZIP", zip_bytes, "invalid gzip header", {}},
      {"runtime.tar.gz", tar_bytes, "", {{"t.txt", "tar"}}},
      {"runtime", tar_bytes, "", {{"t.txt", "tar"}}},
      {"runtime.zip.tgz", dir / "empty.tar.gz", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive_name);
    TempDir work;
    fs::copy_file(c.content, work / c.archive_name);
    const Status status = extract_archive(work / c.archive_name, work / "target");
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
      // The tar branch always makes the target folder, even for an empty archive.
      EXPECT_TRUE(fs::is_directory(work / "target"));
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
    EXPECT_EQ(tree(work / "target"), c.expected);
  }
}

TEST(EntryNames, LinkTargetsMustStayInsideWhateverOtherLinksPointTo) {
  struct Case {
    Components link;
    std::string target;
    bool inside;
  };
  // The target is resolved from the link's folder: from a/l, ../b reaches b inside, while ../../b
  // climbs out. From a/b/l, x/../y is refused although it names a place inside, since any
  // component could itself be a link. Backslashes count as separators, and an empty target, an
  // absolute path or a drive prefix is refused.
  const Case cases[] = {
      {{"a", "l"}, "b", true},          {{"a", "l"}, "../b", true},     {{"a", "l"}, "../../b", false},
      {{"l"}, "x/y", true},             {{"l"}, "/etc", false},         {{"a", "b", "l"}, "x/../y", false},
      {{"a", "l"}, "..\\..\\b", false}, {{"l"}, "C:/x", false},         {{"l"}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << join_components(c.link) << " -> " << c.target;
  }
}

}  // namespace
}  // namespace hq::server::download
