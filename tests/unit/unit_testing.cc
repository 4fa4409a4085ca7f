/*
 * Reads a gzip tar back into Entry values and runs outside programs for the unit tests. Failures
 * become gtest expectation failures rather than aborts, so callers receive empty or partial
 * results and the test carries on.
 */
#include "unit_testing.h"

#include <gtest/gtest.h>

#include "archive/gzip.h"
#include "base/context.h"
#include "base/env.h"
#include "base/strings.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace kelto::unit::testing {

std::vector<Entry> ReadTarGz(const std::string& bytes) {
  base::StringSource src(bytes);
  archive::GzipReader gz(src);
  archive::TarReadOptions opts;
  // Links must be accepted because source layers hold symlink entries.
  opts.refuse_links = false;
  archive::TarReader tar(gz, opts);
  std::vector<Entry> out;
  for (;;) {
    auto h = tar.Next();
    EXPECT_TRUE(h) << h.error().message();
    // The loop stops on a read error or on a null header, which marks the end of the archive.
    if (!h || !*h) break;
    Entry e{(*h)->name, (*h)->type, (*h)->mode,  (*h)->size,  (*h)->linkname,
            (*h)->uid,  (*h)->gid,  (*h)->mtime, (*h)->uname, (*h)->gname};
    // Each entry's content is read in full, up to 1 << 30 bytes (1 GiB).
    auto content = tar.ReadAll(1 << 30);
    EXPECT_TRUE(content);
    if (content) e.content = *content;
    out.push_back(std::move(e));
  }
  return out;
}

std::string Skopeo() {
  auto p = platform::LookPath("skopeo");
  EXPECT_TRUE(p) << "skopeo is needed to read unit stores independently";
  // Falls back to the bare name so that the later command fails visibly instead of running with an
  // empty program path.
  return p ? *p : "skopeo";
}

std::string MustRun(const std::vector<std::string>& argv, const std::string& dir,
                    const std::map<std::string, std::string>& env, bool want_stderr) {
  platform::SpawnOptions opts;
  opts.argv = argv;
  opts.dir = dir;
  // With no overrides, opts.env stays unset. Otherwise, variables named in env are removed from
  // the current environment and appended with their new values.
  if (!env.empty()) {
    std::vector<std::string> vars;
    for (const std::string& e : base::Environ()) {
      // The name is the text before the first '=', or the whole string when it has none.
      std::string name = e.substr(0, e.find('='));
      if (!env.count(name)) vars.push_back(e);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    opts.env = vars;
  }
  auto r = kelto::testing::RunCaptured(opts);
  EXPECT_TRUE(r) << argv[0] << ": " << (r ? "" : r.error().message());
  // Returns an empty string when the program could not start at all.
  if (!r) return "";
  EXPECT_TRUE(r->status.Success()) << base::Join(argv, " ") << ": " << r->err;
  return want_stderr ? r->err : r->out;
}

}  // namespace kelto::unit::testing
