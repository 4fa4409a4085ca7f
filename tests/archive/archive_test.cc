/*
 * Checks the tar and gzip readers and writers by round trips through memory. Helpers write entries
 * through TarWriter and GzipWriter into a string sink, and read them back through TarReader and
 * GzipReader from a string source. Round trips compare every header field and content, and fixed
 * writer bytes are checked at ustar offsets. The system tar and gzip, run through Shell, read what
 * is written here and write what is read here. Table tests feed crafted or cut archives to Untar
 * with TarReadOptions and expect exact error messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "testing/hostile_tar.h"
#include "testing/testing.h"

namespace kelto::archive {
namespace {

using ::testing::HasSubstr;

// One archive member: its header and the bytes written after it.
struct Entry {
  TarHeader h;
  std::string content;
};

// Each entry's content must be exactly h.size bytes, or Write or Close fails and the EXPECTs
// report it with the entry name.
std::string Tar(const std::vector<Entry>& entries) {
  base::StringSink sink;
  TarWriter w(sink);
  for (const auto& e : entries) {
    EXPECT_TRUE(w.WriteHeader(e.h).has_value()) << e.h.name;
    EXPECT_TRUE(w.Write(e.content).has_value()) << e.h.name;
  }
  // Close adds the two trailing zero blocks that WriterBytesAreExactAndRepeat counts.
  EXPECT_TRUE(w.Close().has_value());
  return sink.data();
}

std::string Gzip(std::string_view data) {
  base::StringSink sink;
  GzipWriter gz(sink);
  EXPECT_TRUE(gz.Write(data).has_value());
  EXPECT_TRUE(gz.Close().has_value());
  return sink.data();
}

// Copy drains the reader into the sink, and any gzip error passes through KELTO_TRY as the
// returned error.
base::Result<std::string> Gunzip(std::string data) {
  base::StringSource src(std::move(data));
  GzipReader gz(src);
  base::StringSink out;
  KELTO_TRY(base::Copy(gz, out));
  return out.data();
}

// Reads until Next yields no header, which is a clean end. An error from Next or ReadAll ends the
// loop with that error.
base::Result<std::vector<Entry>> Untar(std::string data, TarReadOptions opts = {}) {
  base::StringSource src(std::move(data));
  TarReader r(src, opts);
  std::vector<Entry> out;
  for (;;) {
    KELTO_TRY_ASSIGN(auto h, r.Next());
    if (!h) return out;
    // Each entry's content is read with a cap of 1 << 20, or 1048576 bytes, which every entry here
    // stays under.
    KELTO_TRY_ASSIGN(std::string content, r.ReadAll(1 << 20));
    out.push_back({*h, content});
  }
}

// Mode 0600 by default and a fixed mtime, so that two runs write identical bytes.
TarHeader File(std::string name, int64_t size, uint32_t mode = 0600) {
  TarHeader h;
  h.name = std::move(name);
  h.size = size;
  h.mode = mode;
  h.mtime = 1765647901;
  return h;
}

// Runs a shell command in `dir`; fails the test loudly when it cannot run.
std::string Shell(const std::string& cmd) {
  // A name of its own: test binaries of other checkouts may run at once.
  auto out_file = base::TempFile::Make("kelto-archive-test-out-");
  EXPECT_TRUE(out_file);
  const std::string& out_path = out_file->path();
  // Standard output and standard error both go to the file, so a failing command's message shows
  // in the failure report.
  int rc = std::system((cmd + " > " + out_path + " 2>&1").c_str());
  std::string out = testing::ReadTestFile(out_path);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

TEST(Tar, RoundTripKeepsHeadersAndContent) {
  // 120 d's plus /x.bin no longer fits the 100-byte name field. The directory goes to the 155-byte
  // prefix field instead, while 230 n's fit neither field.
  std::string long_dir(120, 'd');
  TarHeader dir;
  dir.name = "models";
  dir.type = EntryType::kDirectory;
  dir.mode = 02755;
  TarHeader link;
  link.name = "latest";
  link.type = EntryType::kSymlink;
  link.linkname = "models/w.gguf";
  TarHeader owner = File("owned.txt", 2);
  owner.uid = 1000;
  owner.gid = 5000000;  // beyond the ustar field
  owner.uname = "alice";
  owner.gname = std::string(40, 'g');
  std::vector<Entry> in = {
      {File("manifest.json", 2), "{}"},
      {dir, ""},
      {link, ""},
      {File(long_dir + "/x.bin", 5), "hello"},   // fits prefix + name
      {File(std::string(230, 'n'), 1), "n"},     // needs an extended header
      {File("model/Модель-q4.gguf", 3), "abc"},  // not ASCII
      {File("empty", 0), ""},
      {File("block", 512), std::string(512, 'b')},
      {owner, "hi"},
  };
  // refuse_links is off because the input holds a symbolic link entry.
  auto out = Untar(Tar(in), {.refuse_links = false});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const TarHeader& a = in[i].h;
    const TarHeader& b = (*out)[i].h;
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.type, a.type) << a.name;
    EXPECT_EQ(b.mode, a.mode) << a.name;
    EXPECT_EQ(b.uid, a.uid) << a.name;
    EXPECT_EQ(b.gid, a.gid) << a.name;
    EXPECT_EQ(b.uname, a.uname) << a.name;
    EXPECT_EQ(b.gname, a.gname) << a.name;
    EXPECT_EQ(b.mtime, a.mtime) << a.name;
    EXPECT_EQ(b.linkname, a.linkname) << a.name;
    EXPECT_EQ((*out)[i].content, in[i].content) << a.name;
  }
}

TEST(Tar, WriterBytesAreExactAndRepeat) {
  std::vector<Entry> in = {{File("manifest.json", 2), "{}"}};
  std::string a = Tar(in);
  EXPECT_EQ(a, Tar(in));
  ASSERT_EQ(a.size(), 512u * 4);  // header, content block, two zero blocks
  // Offsets follow the ustar layout. The mode field at 100 holds 0000600 and a NUL, and the size
  // field at 124 holds 2 in eleven octal digits and a NUL. At 257 come ustar, a NUL and version
  // 00.
  EXPECT_EQ(a.substr(100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(a.substr(124, 12), std::string("00000000002\0", 12));
  EXPECT_EQ(a.substr(257, 8), std::string("ustar\0"
                                          "00",
                                          8));
  EXPECT_EQ(a.substr(512, 2), "{}");
  // The two content bytes are padded with zeros to a whole block, so the end blocks start at 1024.
  EXPECT_EQ(a.substr(1024), std::string(1024, '\0'));

  std::string gz = Gzip(a);
  // The gzip bytes repeat as well, so the archive bytes repeat after compression too.
  EXPECT_EQ(gz, Gzip(a));
  // No name, no time, operating system "unknown".
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
}

TEST(Tar, SystemTarReadsWhatWeWrite) {
  testing::TempHome dir;
  TarHeader sub;
  sub.name = "sub";
  sub.type = EntryType::kDirectory;
  sub.mode = 0755;
  // sub/ plus 150 L's plus .txt is 158 bytes, too long for the name field alone.
  std::string long_name = "sub/" + std::string(150, 'L') + ".txt";
  std::string data = Gzip(Tar({{File("manifest.json", 2), "{}"},
                               {sub, ""},
                               {File(long_name, 4, 0644), "long"},
                               {File("model/Модель.gguf", 3), "abc"}}));
  std::string path = dir.Join("a.tar.gz");
  testing::WriteTestFile(path, data);
  std::string listing = Shell("tar --numeric-owner -tvzf " + path);
  // --numeric-owner prints the owner as 0/0, and mode 0600 shows as -rw-------.
  EXPECT_THAT(listing, HasSubstr("-rw------- 0/0               2 "));
  EXPECT_THAT(listing, HasSubstr(" manifest.json\n"));
  EXPECT_THAT(listing, HasSubstr("drwxr-xr-x 0/0               0 "));
  // Extracting shows that the long and non-ASCII names come out as paths; gzip -t then tests the
  // compressed stream.
  Shell("cd " + dir.path() + " && tar -xzf a.tar.gz");
  EXPECT_EQ(testing::ReadTestFile(dir.Join(long_name)), "long");
  EXPECT_EQ(testing::ReadTestFile(dir.Join("model/Модель.gguf")), "abc");
  Shell("gzip -t " + path);
}

TEST(Tar, ReadsWhatSystemTarWrites) {
  testing::TempHome dir;
  std::string long_name = std::string(130, 'g') + ".txt";
  testing::WriteTestFile(dir.Join("src/" + long_name), "gnu");
  testing::WriteTestFile(dir.Join("src/short"), "s");
  // The ustar archive holds only short, since the 134-byte name has no slash to split at; the
  // other formats carry the long name as the first entry.
  for (std::string format : {"gnu", "pax", "ustar"}) {
    std::string path = dir.Join(format + ".tar");
    Shell("cd " + dir.Join("src") + " && tar --format=" + format + " -cf " + path + " " +
          (format == "ustar" ? std::string("short") : long_name + " short"));
    auto out = Untar(testing::ReadTestFile(path));
    ASSERT_TRUE(out.has_value()) << format << ": " << out.error().message();
    const Entry& last = out->back();
    EXPECT_EQ(last.h.name, "short") << format;
    EXPECT_EQ(last.content, "s") << format;
    if (format != "ustar") {
      EXPECT_EQ((*out)[0].h.name, long_name) << format;
      EXPECT_EQ((*out)[0].content, "gnu") << format;
    }
  }
}

TEST(Tar, RefusesUnsafeNamesLinksAndSizes) {
  TarHeader link;
  link.name = "ln";
  link.type = EntryType::kSymlink;
  link.linkname = "/etc/passwd";
  // Each row pairs entries and options with the exact error, or with none when the read must
  // succeed.
  struct Case {
    std::vector<Entry> entries;
    TarReadOptions opts;
    std::string err;  // empty: reads fine
  } cases[] = {
      {{{File("../x", 1), "x"}}, {}, "tar: unsafe entry name \"../x\""},
      {{{File("/x", 1), "x"}}, {}, "tar: unsafe entry name \"/x\""},
      {{{File("a/../../x", 1), "x"}}, {}, "tar: unsafe entry name \"a/../../x\""},
      {{{File("a/../x", 1), "x"}}, {}, ""},
      {{{File("../x", 1), "x"}}, {.refuse_unsafe_names = false}, ""},
      {{{link, ""}}, {}, "tar: link entry \"ln\" is not allowed"},
      {{{link, ""}}, {.refuse_links = false}, ""},
      {{{File("big", 10), "0123456789"}},
       {.max_entry_size = 9},
       "tar: entry \"big\" is too large (10 bytes)"},
      {{{File("a", 0), ""}, {File("b", 0), ""}}, {.max_entries = 1}, "tar: too many entries"},
  };
  // a/../x stays inside and reads, while a/../../x climbs out and fails. Turning an option off
  // lets the same entry through.
  for (const auto& c : cases) {
    auto out = Untar(Tar(c.entries), c.opts);
    if (c.err.empty()) {
      EXPECT_TRUE(out.has_value()) << c.entries[0].h.name << ": " << out.error().message();
    } else {
      ASSERT_FALSE(out.has_value()) << c.err;
      EXPECT_EQ(out.error().message(), c.err);
    }
  }
}

// Chained extended headers in front of one entry: each is an entry to the
// limit, and together they hold at most 1 MiB, so that a long chain costs
// neither memory nor time without end.
TEST(Tar, ExtendedHeadersAreBoundedAndCounted) {
  using kelto::testing::Gzip;
  using kelto::testing::PaxChainTar;
  // 150 + 1 + 120 = 271 bytes, too long for the ustar fields, so the writer puts an extended
  // header in front.
  TarHeader long_name = File(std::string(150, 'n') + "/" + std::string(120, 'm'), 1);
  struct Case {
    std::string what;
    std::string tar;
    TarReadOptions opts;
    std::string err;  // empty: reads fine
  } cases[] = {
      {"600 headers of 64 KiB",
       PaxChainTar(600, 64 << 10, "f", Gzip::kNo),
       {},
       "tar: extended headers exceed 1048576 bytes"},
      {"16 headers of 64 KiB: exactly 1 MiB", PaxChainTar(16, 64 << 10, "f", Gzip::kNo), {}, ""},
      {"600 headers of 1 KiB", PaxChainTar(600, 1 << 10, "f", Gzip::kNo), {}, ""},
      {"600 headers of 1 KiB counted",
       PaxChainTar(600, 1 << 10, "f", Gzip::kNo),
       {.max_entries = 600},
       "tar: too many entries"},
      {"600 headers of 1 KiB within the limit",
       PaxChainTar(600, 1 << 10, "f", Gzip::kNo),
       {.max_entries = 601},
       ""},
      {"a long name's PAX header counts",
       Tar({{long_name, "x"}}),
       {.max_entries = 1},
       "tar: too many entries"},
      {"a long name's PAX header within the limit",
       Tar({{long_name, "x"}}),
       {.max_entries = 2},
       ""},
  };
  // Sixteen 64 KiB headers total 1048576 bytes and pass, so the byte limit includes its last byte.
  // 600 headers of 1 KiB plus the entry they precede make 601 entries, so max_entries 600 fails
  // and 601 passes.
  for (const auto& c : cases) {
    auto out = Untar(c.tar, c.opts);
    if (c.err.empty()) {
      ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().message();
      // However many headers come first, they fold into the one entry that follows.
      ASSERT_EQ(out->size(), 1u) << c.what;
      EXPECT_EQ(out->front().content, "x") << c.what;
    } else {
      ASSERT_FALSE(out.has_value()) << c.what;
      EXPECT_EQ(out.error().message(), c.err) << c.what;
    }
  }
}

TEST(Tar, KeepsTypeFlagsAndDeclaredSizesAsWritten) {
  // Casts a raw flag character to EntryType, so headers can carry flags the enum may not name.
  auto typed = [](std::string name, char flag, int64_t size) {
    TarHeader h = File(std::move(name), size);
    h.type = static_cast<EntryType>(flag);
    return h;
  };
  TarHeader dir = typed("d", '5', 0);
  dir.declared_size = int64_t{3} << 30;  // claimed, not carried
  TarHeader hard = typed("h", '1', 0);
  hard.linkname = "old";
  std::vector<Entry> in = {
      {typed("old", '\0', 3), "old"},    {typed("contig", '7', 2), "c7"}, {dir, ""}, {hard, ""},
      {typed("sparse", 'S', 4), "four"}, {File("last", 1), "!"},
  };
  std::string tar = Tar(in);

  // S is refused by default even with links allowed, since unknown types stay refused until
  // refuse_unknown_types is off.
  auto strict = Untar(tar, {.refuse_links = false});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "tar: unsupported entry type \"S\"");

  auto out = Untar(tar, {.refuse_links = false, .refuse_unknown_types = false});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), in.size());
  std::vector<int> flags;
  for (const auto& e : *out) flags.push_back(static_cast<unsigned char>(e.h.type));
  // Each flag comes back as written: 0 for the NUL flag, 49 for the hard link's '1', and '0' for
  // the last entry, whose type File left as it was.
  EXPECT_EQ(flags, (std::vector<int>{0, '7', '5', 49, 'S', '0'}));
  // Both the NUL flag and '7' count as regular files.
  EXPECT_TRUE((*out)[0].h.IsRegular());
  EXPECT_TRUE((*out)[1].h.IsRegular());
  EXPECT_EQ((*out)[0].content, "old");
  // size is what the entry carries, 0 for the directory, while declared_size keeps the 3 GiB
  // claim.
  EXPECT_EQ((*out)[2].h.size, 0);
  EXPECT_EQ((*out)[2].h.declared_size, int64_t{3} << 30);
  EXPECT_EQ((*out)[4].content, "four");  // an unknown type carries its content
  EXPECT_EQ((*out)[5].content, "!");
  EXPECT_EQ((*out)[5].h.declared_size, 1);
}

TEST(Tar, DamagedArchivesFail) {
  // 700 bytes of content fill two blocks, so the archive is a 512-byte header, 1024 bytes of
  // content and 1024 zero bytes, 2560 in all.
  std::string good = Tar({{File("a", 700), std::string(700, 'a')}});
  std::string bad_sum = good;
  // Changing the first name byte leaves the stored checksum wrong.
  bad_sum[0] = 'b';
  // Cuts at 300 and 900 fall inside the header and inside the content. A zero block followed by a
  // block of x's is not taken as the end and fails as a header.
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {good.substr(0, 300), "unexpected EOF"},  // inside a header
      {good.substr(0, 900), "unexpected EOF"},  // inside content
      {bad_sum, "tar: invalid header"},         // checksum
      {std::string(512, '\0') + std::string(512, 'x'), "tar: invalid header"},
  };
  for (const auto& c : cases) {
    auto out = Untar(c.data);
    ASSERT_FALSE(out.has_value()) << c.err;
    EXPECT_EQ(out.error().message(), c.err);
  }
  // An archive cut at a header boundary just ends there.
  auto cut = Untar(good.substr(0, 1536));
  // 1536 bytes end right after the padded content, before the zero blocks, and read as one entry
  // without error.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 1u);
}

TEST(Tar, WriterRefusesWrongContentLength) {
  base::StringSink sink;
  TarWriter w(sink);
  // The header promises 3 bytes: 4 are refused, 2 are taken, and Close reports the one still owed.
  ASSERT_TRUE(w.WriteHeader(File("a", 3)).has_value());
  EXPECT_EQ(w.Write("abcd").error().message(), "tar: write too long");
  ASSERT_TRUE(w.Write("ab").has_value());
  EXPECT_EQ(w.Close().error().message(), "tar: missed writing 1 bytes");
  base::StringSink sink2;
  TarWriter w2(sink2);
  // An entry with an empty name is refused at the header.
  EXPECT_FALSE(w2.WriteHeader(File("", 0)).has_value());
}

TEST(Gzip, ReadsSystemGzipAndConcatenatedMembers) {
  testing::TempHome dir;
  std::string text(300000, 'q');
  // Every seventh byte becomes a letter, so the text is not one repeated byte, yet it still
  // compresses.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  testing::WriteTestFile(dir.Join("t"), text);
  // -n leaves the name and time out of the header, and gzip replaces t with t.gz.
  Shell("gzip -n " + dir.Join("t"));
  auto plain = Gunzip(testing::ReadTestFile(dir.Join("t.gz")));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, text);

  // Two members written one after the other read as one stream.
  auto both = Gunzip(Gzip("one ") + Gzip("two"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, "one two");

  // Our output is read by the system's gzip too.
  testing::WriteTestFile(dir.Join("ours.gz"), Gzip(text));
  Shell("gzip -d " + dir.Join("ours.gz"));
  EXPECT_EQ(testing::ReadTestFile(dir.Join("ours")), text);
}

TEST(Gzip, DamagedStreamsFail) {
  std::string good = Gzip("some text that compresses");
  std::string bad_crc = good;
  // A gzip trailer ends with a 4-byte CRC-32 and a 4-byte length, so size - 6 falls inside the
  // CRC. Flipping one bit there leaves the data whole but makes the check fail.
  bad_crc[bad_crc.size() - 6] ^= 1;
  // An empty stream is plain EOF, while a single byte is unexpected EOF. Bytes after a member are
  // read as a new header, so junk fails there, and ten header bytes followed by 0xff fail in
  // deflate.
  struct Case {
    std::string data;
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {"\x1f", "unexpected EOF"},
      {"not gzip at all", "gzip: invalid header"},
      {good.substr(0, good.size() - 3), "unexpected EOF"},
      {bad_crc, "gzip: invalid checksum"},
      {good + "junk", "gzip: invalid header"},
      {good.substr(0, 10) + std::string(20, '\xff'), "gzip: corrupt deflate data"},
  };
  for (const auto& c : cases) {
    auto out = Gunzip(c.data);
    ASSERT_FALSE(out.has_value()) << c.err;
    EXPECT_EQ(out.error().message(), c.err);
  }
}

}  // namespace
}  // namespace kelto::archive
