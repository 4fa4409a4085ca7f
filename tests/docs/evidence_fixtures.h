#pragma once

// Collection generations built passage by passage, so that tests of
// retrieval and answering choose exactly which passages exist, where they
// lie and what they say.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "crypto/crypto.h"
#include "docs/chunk.h"
#include "docs/index.h"
#include "docs/snapshot.h"

namespace kelto::docs::fixtures {

// One passage of a fixture document.
struct Passage {
  std::string text;
  Locator locator;
  int unit = 0;
  int first = 0;  // piece range within the unit
  int last = 0;
};

// One fixture document: its record's ID, display name and title, and its
// passages in order.
struct FixtureDoc {
  std::string id;
  std::string name;
  std::string title;
  std::vector<Passage> passages;
};

// Lines `first` to `last` of a text file.
inline Locator Lines(int first, int last) { return Locator{0, first, last, ""}; }
// A PDF page.
inline Locator Page(int page) { return Locator{page, 0, 0, ""}; }

// A generation (number 3) holding the documents. The index covers the
// passage texts only.
// `edit`, when given, changes the encoded bytes before they are read back.
inline Snapshot MakeSnapshot(const std::vector<FixtureDoc>& docs,
                             const std::function<void(std::string&)>& edit = {}) {
  SnapshotData data;
  data.meta.id = "col_0123456789abcdef";
  data.meta.name = "Fixture";
  data.meta.generation = 3;
  std::vector<std::string> texts;
  int serial = 0;
  auto add_passages = [&](const FixtureDoc& d) {
    for (const Passage& p : d.passages) {
      Chunk c;
      c.id = fmt::format("c_{:024x}", 0xc000 + serial++);
      c.unit = p.unit;
      c.locator = p.locator;
      c.text = p.text;
      c.first = p.first;
      c.last = p.last;
      texts.push_back(p.text);
      data.chunks.push_back({d.id, std::move(c)});
    }
  };
  for (const FixtureDoc& d : docs) {
    StoredDocument sd;
    sd.record.id = d.id;
    sd.record.name = d.name;
    sd.record.title = d.title;
    sd.record.format = "text";
    sd.record.digest = crypto::DigestOf(d.name)->str();
    sd.record.parser_version = 1;
    data.docs.push_back(std::move(sd));
    add_passages(d);
  }
  data.meta.documents = static_cast<int>(data.docs.size());
  data.meta.chunks = static_cast<int>(data.chunks.size());
  data.index = BuildIndex(texts);
  base::StringSink out;
  auto st = EncodeSnapshot(data, out);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto owner = std::make_shared<std::string>(out.data());
  if (edit) edit(*owner);
  std::string_view view = *owner;
  auto snap = Snapshot::Decode(owner, view);
  EXPECT_TRUE(snap.has_value()) << snap.error().message();
  return snap ? std::move(*snap) : Snapshot{};
}

}  // namespace kelto::docs::fixtures
