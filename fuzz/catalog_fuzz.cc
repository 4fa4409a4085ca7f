// fuzz-deps: kelto_hub kelto_crypto kelto_base
// Feeds arbitrary bytes to the catalog reader and the signature check. The
// bytes up to the first 0xff (which no JSON text holds) are a catalog, the
// rest its signature file, checked against a fixed trusted key. A catalog
// that parses must read back unchanged from its own JSON form, and its
// lookups must hold their promises. The first two lines also go through
// the address rules and the version order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_fields.h"
#include "hub/catalog.h"
#include "hub/sign.h"
#include "hub/url.h"

namespace {

using namespace kelto;

const hub::TrustedKeyMap& Keys() {
  // A public key only: no signature here can verify, so every entry the
  // fuzzer names by this id is tried and fails.
  static const hub::TrustedKeyMap* keys = [] {
    auto* m = new hub::TrustedKeyMap;
    std::string key(32, '\x5a');
    (*m)[hub::KeyID(key)] = key;
    return m;
  }();
  return *keys;
}

void CheckCatalog(const hub::Catalog& c) {
  if (!c.Validate()) abort();
  auto again = hub::Parse(base::ToJSON(base::EncodeJson(c)));
  if (!again || !(*again == c)) abort();
  for (const hub::App& app : c.apps) {
    auto found = c.Find(app.id);
    if (!found || (*found)->id != app.id) abort();
    const hub::Release* latest = app.Latest();
    if (latest != nullptr && latest->status != "published") abort();
    for (const hub::Release& r : app.releases)
      if (latest != nullptr && r.status == "published" &&
          hub::CompareVersions(r.version, latest->version) > 0)
        abort();
  }
  auto all = c.Search("", "");
  for (size_t i = 1; i < all.size(); ++i)
    if (!(all[i - 1]->id < all[i]->id)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\xff');
  std::string_view catalog = in.substr(0, cut);
  std::string_view signature = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  if (auto c = hub::Parse(catalog)) CheckCatalog(*c);
  if (auto id = hub::Verify(catalog, signature, Keys())) abort();

  std::string_view first = in.substr(0, in.find('\n'));
  std::string_view rest = first.size() < in.size() ? in.substr(first.size() + 1) : "";
  std::string_view second = rest.substr(0, rest.find('\n'));
  (void)hub::SplitURL(first);
  (void)hub::CheckURL(first, hub::Mail::kAllowed);
  if (hub::CheckDownloadURL(first) && !hub::CheckURL(first, hub::Mail::kRefused)) abort();
  auto [id, version] = hub::SplitRef(first);
  if (id.size() + version.size() + (version.empty() ? 0 : 1) != first.size() &&
      !(version.empty() && first.ends_with("@")))
    abort();
  if (hub::CompareVersions(first, second) != -hub::CompareVersions(second, first)) abort();
  return 0;
}
